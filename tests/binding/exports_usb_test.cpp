// A host driving the shipped library over USB: inside a private mount namespace a fresh /sys
// says that /dev/ttyUSB0 is a supported USB serial device, and /dev/ttyUSB0 is the line of the
// simulated terminal, a separate process. Discovery and the port run on the real paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "host.h"
#include "support/child_process.h"
#include "support/usb_namespace.h"

using namespace std::chrono_literals;
using qov_test::ChildProcess;
using qov_test::Error;
using qov_test::last_error;
using qov_test::wait_reply;
using qov_test::wide;
namespace fs = std::filesystem;

namespace {

const std::string KEY = "usb-host-key";
const std::string APPROVED = "{\"result\":\"APPROVED\"}";

std::string g_namespace_problem;

class HostOverUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_namespace_problem.empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << g_namespace_problem;
      GTEST_SKIP() << g_namespace_problem;
    }
    char pattern[] = "/tmp/qov-usb-host-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    ASSERT_EQ(QOV_InitUsbConnection(wide(KEY).c_str()), 0);
  }
  void TearDown() override {
    QOV_ReleaseUsbConnection();
    qov_test::unplug_usb_terminal();
    terminal.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Starts the simulated terminal on a pseudo-terminal and plugs it in at /dev/ttyUSB0.
  void plug_terminal(const std::string& script) {
    const std::string path = dir + "/script.txt";
    std::ofstream(path) << script;
    terminal = std::make_unique<ChildProcess>(
        std::vector<std::string>{QOV_TERMINAL_SIM, "serial", "--script", path}, KEY);
    const auto line = terminal->wait_for("serial line: ", 5s);
    ASSERT_TRUE(line) << "the terminal did not start";
    const std::string slave = line->substr(line->find(": ") + 2);
    ASSERT_EQ(qov_test::plug_usb_terminal(slave), "");
  }

  int send(const std::string& data, int timeout = 3000) {
    return QOV_SendDataByUsb(wide(data).c_str(), timeout);
  }

  std::string dir;
  std::unique_ptr<ChildProcess> terminal;
};

TEST_F(HostOverUsb, OutcomesOfOneTransaction) {
  const std::vector<qov_test::OutcomeCase> cases = {
      {"approve {\"result\":\"APPROVED\"}", APPROVED, {0, ""}},
      {"chunks=3 gap=50 approve {\"result\":\"APPROVED\"}", APPROVED, {0, ""}},
      {"xml <?xml version=\"1.0\"?><ok/>", "<?xml version=\"1.0\"?><ok/>", {0, ""}},
      {"bad-hash", "", {8, "Invalid hash."}},
      {"never", "", {0, ""}},  // time-out
  };
  plug_terminal(qov_test::script_of(cases));
  qov_test::expect_outcomes(
      cases, 700, [this](const std::string& data, int timeout) { return send(data, timeout); });
}

TEST_F(HostOverUsb, UnknownReplyFormStaysAwaitedUntilACancel) {
  plug_terminal("plain hello\napprove\n");
  ASSERT_EQ(send("first"), 0);
  EXPECT_EQ(wait_reply(), "");
  EXPECT_EQ(last_error(), (Error{0, ""}));
  EXPECT_EQ(send("dropped"), 0);
  EXPECT_EQ(QOV_CancelWaitingPosTerminal(), 0);
  ASSERT_EQ(send("second"), 0);
  EXPECT_NE(wait_reply(), "");
}

TEST_F(HostOverUsb, SendAfterATimeOutIsNeverDropped) {
  plug_terminal("never\napprove\n");
  ASSERT_EQ(send("first", 200), 0);
  EXPECT_EQ(wait_reply(), "");
  EXPECT_EQ(last_error(), (Error{0, ""}));
  ASSERT_EQ(send("second"), 0);  // straight after the time-out
  EXPECT_NE(wait_reply(), "");
}

TEST_F(HostOverUsb, NoDeviceShowsAtTheWait) {
  ASSERT_EQ(send("data"), 0);
  EXPECT_EQ(wait_reply(), "");
  EXPECT_EQ(last_error(), (Error{9, "No USB device found."}));
}

TEST_F(HostOverUsb, CancelFromASecondThreadEndsTheWait) {
  plug_terminal("never\n");
  ASSERT_EQ(send("data", 60000), 0);
  std::thread canceller([] {
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(QOV_CancelWaitingPosTerminal(), 0);
  });
  EXPECT_EQ(wait_reply(), "");
  canceller.join();
  EXPECT_EQ(last_error(), (Error{0, ""}));
}

TEST_F(HostOverUsb, LogsTheTransaction) {
  plug_terminal("approve {\"result\":\"APPROVED\"}\n");
  const std::string logs = dir + "/logs";
  ASSERT_EQ(QOV_SetLogDirectoryPath(wide(logs).c_str()), 0);
  ASSERT_EQ(send("{\"amount\":1}", 2000), 0);
  EXPECT_EQ(wait_reply(), APPROVED);
  std::ifstream in(fs::directory_iterator(logs)->path());
  std::vector<std::string> messages;
  for (std::string line; std::getline(in, line);) messages.push_back(line.substr(21));
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], std::string(40, '='));
  EXPECT_EQ(messages[1].rfind("Write data: @", 0), 0u);
  EXPECT_EQ(messages[2], "Waiting data from USB: /dev/ttyUSB0 (timeout: 2000 ms).");
  EXPECT_EQ(messages[3].rfind("Received data: @", 0), 0u);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists: a process with threads cannot enter a mount namespace.
  g_namespace_problem = qov_test::enter_usb_namespace();
  return RUN_ALL_TESTS();
}
