/*
 * Drives the connector base class through FakeConnector, which adds little beyond recording, to
 * pin its starting state, its logging rules and its use of the key. Log text goes in through
 * on_logging or log_cause and comes out as one string per call to whichever callback is held at
 * that moment; with none held it is dropped. The key is observed both directly and through the
 * checksum it changes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/fake_connector.h"

using namespace std::string_literals;

namespace {

using qov_test::FakeConnector;

TEST(BasePosConnector, FreshConnectorSignsAndLogsNowhere) {
  FakeConnector connector("key");
  EXPECT_TRUE(connector.checksum_on());
  connector.on_logging("dropped");  // no callback: silent
  EXPECT_EQ(connector.get_key(), "key");
  connector.set_checksum_enabled(false);
  EXPECT_FALSE(connector.checksum_on());
}

TEST(BasePosConnector, LogCallbackRules) {
  FakeConnector connector("key");
  std::vector<std::string> lines;
  EXPECT_FALSE(connector.is_logging());
  connector.set_log_callback([&](std::string line) { lines.push_back(line); });
  EXPECT_TRUE(connector.is_logging());
  connector.on_logging("one");
  connector.set_log_callback(nullptr);  // empty: the held callback stays
  EXPECT_TRUE(connector.is_logging());
  connector.on_logging("two");
  connector.on_logging("Write data: ", "t\0o"s);  // the two parts joined, every byte kept
  connector.log_cause("open /dev/ttyUSB0: Permission denied");
  // The errno value ends the line as its system text: ECONNREFUSED becomes "Connection refused"
  // after the step and its target.
  connector.log_cause("connect", "192.0.2.7 port 9002", ECONNREFUSED);
  connector.remove_log_callback();
  connector.remove_log_callback();  // harmless when none is held
  EXPECT_FALSE(connector.is_logging());
  connector.on_logging("three");
  connector.on_logging("four: ", "dropped");
  connector.log_cause("bind", "port 9005", EADDRINUSE);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"one", "two", "Write data: t\0o"s,
                                      "Cause: open /dev/ttyUSB0: Permission denied",
                                      "Cause: connect 192.0.2.7 port 9002: Connection refused"}));
}

TEST(BasePosConnector, CallbackMayReplaceItselfWhileRunning) {
  FakeConnector connector("key");
  int calls = 0;
  // The first line raises calls to 1 and removes the callback, so "b" finds none and the count
  // stays at 1.
  connector.set_log_callback([&](std::string) {
    ++calls;
    connector.remove_log_callback();  // runs on a copy, so this is safe
  });
  connector.on_logging("a");
  connector.on_logging("b");
  EXPECT_EQ(calls, 1);
}

TEST(BasePosConnector, DestructionDropsTheLogCallbackUncalled) {
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  {
    FakeConnector connector("key");
    connector.set_log_callback([owned](std::string) { ++*owned; });
    // From here the captured copy inside the connector is the sole owner, so watch expires exactly
    // when the connector lets its callback go.
    owned.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(BasePosConnector, UpdateKeyReplacesTheKey) {
  FakeConnector connector("old");
  const std::string before = connector.create_checksum("data");
  connector.update_key("new");
  EXPECT_EQ(connector.get_key(), "new");
  EXPECT_NE(connector.create_checksum("data"), before);
}

}  // namespace
