// What a host sees through the exports whichever transport it drives: replies and their
// failures, time-outs, cancels, argument and order checks, key updates, and the log. Each test
// program instantiates these cases for its own transport.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "exports_fixture.h"
#include "script.h"

namespace qov_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A transport that cannot run on this machine skips the test, except where CI is set: there it
// fails, so that a build cannot pass by skipping. Both macros return from here, leaving dir empty
// for TearDown to notice.
void HostFixture::SetUp() {
  if (const std::string problem = transport->problem(); !problem.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << problem;
    GTEST_SKIP() << problem;
  }
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
  char pattern[] = "/tmp/qov-host-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  dir = pattern;
  ASSERT_EQ(transport->own.init(wide(KEY).c_str()), 0);
}

// Also runs when SetUp gave up early, so it must cope with a connection that was never made and
// with an empty dir. The connectors are released before the terminal they talk to is stopped.
void HostFixture::TearDown() {
  QOV_ReleaseIpConnection();
  QOV_ReleaseUsbConnection();
  transport->stop_terminal();
  if (dir.empty()) return;
  // The error_code overloads keep a failed clean-up from throwing. Owner rights are restored
  // first, since a directory without them could not be emptied.
  std::error_code ignored;
  fs::permissions(dir, fs::perms::owner_all, ignored);
  fs::remove_all(dir, ignored);
}

// A failed assertion returns from this helper only; the calling test goes on to its next
// statement.
void HostFixture::start_terminal(const std::string& key) {
  ASSERT_EQ(transport->start_terminal(key), "") << "the terminal did not start";
}

// Queues the replies in the order given and stops at the first line that does not parse. A test
// whose terminal uses another key must pass that key here too, as KeyUpdatesReachTheConnector
// does.
void HostFixture::queue(const std::vector<std::string>& lines, const std::string& key) {
  for (const std::string& line : lines) {
    std::string error;
    const auto reply = qov_sim::parse_reply(line, key, error);
    ASSERT_TRUE(reply) << line << ": " << error;
    terminal().queue_reply(*reply);
  }
}

int HostFixture::send(const std::string& data, int timeout) {
  return transport->own.send(wide(data).c_str(), timeout);
}

// Joins the contents of all regular files below logs, at any depth. The iteration order is
// unspecified, so the result suits a search for a text but not a check of line order.
std::string HostFixture::read_log() const {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(dir + "/logs")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    all += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

namespace {

const std::string APPROVED = "{\"result\":\"APPROVED\"}";
const Error NONE{0, ""};
const Error INVALID_ARGUMENTS{-10001, "The data or timeout has invalid value"};

// A reply scripted as qov-terminal-sim's line, and what the host must see for it.
struct OutcomeCase {
  std::string script_line;
  std::string reply;
  Error error;
};

TEST_P(HostExports, OutcomesOfOneTransaction) {
  const std::vector<OutcomeCase> cases = {
      {"approve " + APPROVED, APPROVED, NONE},
      {"chunks=3 gap=50 approve " + APPROVED, APPROVED, NONE},
      {"ok", "OK", NONE},
      {"xml <?xml version=\"1.0\"?><ok/>", "<?xml version=\"1.0\"?><ok/>", NONE},
      {"bad-hash " + APPROVED, "", {8, "Invalid hash."}},
      {"never", "", NONE},  // time-out
  };
  start_terminal();
  // The whole script is queued before the first send and used up one reply per send, so both loops
  // must go through the cases in the same order.
  for (const auto& c : cases) queue({c.script_line});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script_line);
    // The "never" case has to run this time-out to its end, which is why it is kept short.
    ASSERT_EQ(send("{\"amount\":100}", 700), 0);
    EXPECT_EQ(wait_reply(), c.reply);
    EXPECT_EQ(last_error(), c.error);
    EXPECT_EQ(wait_reply(), "") << "a second wait returns nothing";
  }
}

TEST_P(HostExports, SignedRequestReachesTheTerminal) {
  start_terminal();
  queue({"approve"});
  ASSERT_EQ(send("{\"amount\":100}"), 0);
  EXPECT_NE(wait_reply(), "");
  // The host may have its reply before the terminal has recorded the exchange. The assertion also
  // keeps front() from being called on an empty list.
  ASSERT_TRUE(terminal().wait_for_exchanges(1, 2s));
  const auto seen = terminal().exchanges().front();
  EXPECT_TRUE(seen.signature_valid);
  EXPECT_EQ(seen.data, "{\"amount\":100}");
}

TEST_P(HostExports, SendAfterATimeOutIsNeverDropped) {
  start_terminal();
  queue({"never", "approve"});
  ASSERT_EQ(send("first", 300), 0);
  EXPECT_EQ(wait_reply(), "");
  EXPECT_EQ(last_error(), NONE);
  ASSERT_EQ(send("second"), 0);  // straight after the time-out
  EXPECT_NE(wait_reply(), "");
  // A dropped send returns 0 as well, so the terminal's own count is what shows that the second
  // request went out.
  EXPECT_EQ(terminal().requests(), 2u);
}

// An unknown reply looks like a time-out to the host, with an empty text and no error, but differs
// in what follows: after a time-out the next send goes out, while here it is dropped until a
// cancel.
TEST_P(HostExports, UnknownReplyFormKeepsTheOutcomeAwaitedUntilACancel) {
  start_terminal();
  queue({"plain hello", "approve"});
  ASSERT_EQ(send("first"), 0);
  EXPECT_EQ(wait_reply(), "");
  EXPECT_EQ(last_error(), NONE);
  // Still awaited: arguments are checked first, then a valid send is dropped.
  EXPECT_EQ(send(""), -1);
  EXPECT_EQ(last_error(), INVALID_ARGUMENTS);
  EXPECT_EQ(send("dropped"), 0);
  EXPECT_EQ(QOV_CancelWaitingPosTerminal(), 0);
  EXPECT_EQ(last_error(), NONE);
  ASSERT_EQ(send("third"), 0);
  EXPECT_NE(wait_reply(), "");
  ASSERT_TRUE(terminal().wait_for_exchanges(2, 1s));
  const auto seen = terminal().exchanges();
  // Three valid sends leave two exchanges, "first" and "third": the 0 returned for "dropped" did
  // not mean that it was sent.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].data, "third");
}

TEST_P(HostExports, WithNoTerminalTheFailureShowsAtTheWait) {
  ASSERT_EQ(send("data"), 0);
  // The clock starts after the send, so the bound covers the wait alone. The send itself reports
  // success even though nobody is there to receive it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_reply(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the wait must not block";
  EXPECT_EQ(last_error(), transport->absent);
}

TEST_P(HostExports, CancelFromASecondThreadEndsTheWait) {
  start_terminal();
  queue({"never"});
  // With a time-out of 60 s, only the cancel after 300 ms can end the wait within the 10 s allowed
  // below.
  ASSERT_EQ(send("data", 60000), 0);
  std::thread canceller([] {
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(QOV_CancelWaitingPosTerminal(), 0);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_reply(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Joined before the error is read, so the cancel has returned by then and its effect on the
  // error state is settled.
  canceller.join();
  EXPECT_EQ(last_error(), NONE);
  EXPECT_EQ(wait_reply(), "") << "nothing is awaited after a cancel";
}

// No terminal is started, so these checks rest on the arguments and on which connectors exist. The
// order matters: the argument errors are provoked while this transport's connector is alive, the
// missing-connector errors after its release.
TEST_P(HostExports, ArgumentAndOrderChecks) {
  const Connection& own = transport->own;
  const Connection& other = transport->other;
  EXPECT_EQ(wait_reply(), "") << "wait before any send";
  for (int timeout : {0, -5}) {
    EXPECT_EQ(send("data", timeout), -1);
    EXPECT_EQ(last_error(), INVALID_ARGUMENTS);
  }
  // Calls the export directly, because the send helper takes a std::string and cannot pass a null
  // pointer.
  EXPECT_EQ(own.send(nullptr, 100), -1);
  EXPECT_EQ(last_error(), INVALID_ARGUMENTS);
  // SetUp initialises only the transport under test, so the other one has no connector yet.
  EXPECT_EQ(other.send(L"data", 100), -1);
  EXPECT_EQ(last_error(),
            (Error{-10004, std::string("The ") + other.connector + " object is NULL"}));
  EXPECT_EQ(QOV_UpdateKey(nullptr), -1);
  EXPECT_EQ(last_error(), (Error{-10001, "Key must be a valid value"}));
  own.release();
  own.release();  // twice is harmless
  EXPECT_EQ(QOV_UpdateKey(L"k"), -1);
  EXPECT_EQ(last_error(), (Error{-10004, "The PosUsbConnector or PosIpConnector object is NULL"}));
  EXPECT_EQ(send("data"), -1);
  EXPECT_EQ(last_error(), (Error{-10004, std::string("The ") + own.connector + " object is NULL"}));
  // A cancel succeeds even without a connector, and it clears the error left by the failed send
  // above.
  EXPECT_EQ(QOV_CancelWaitingPosTerminal(), 0);
  EXPECT_EQ(last_error(), NONE);
}

TEST_P(HostExports, FailedInitialisationLeavesNoConnector) {
  // SetUp has already made a working connector, so this also checks that a failed initialisation
  // drops the earlier one instead of leaving it in use.
  EXPECT_EQ(transport->own.init(L""), -1);
  EXPECT_EQ(last_error(), (Error{-10001, "Key must be a valid value"}));
  EXPECT_EQ(send("data"), -1);
  EXPECT_EQ(last_error(),
            (Error{-10004, std::string("The ") + transport->own.connector + " object is NULL"}));
}

// The connector starts with KEY while the terminal and both scripted replies use "new-key". The
// first reply therefore fails its hash check with code 8, and the second passes only if the update
// reached the existing connector.
TEST_P(HostExports, KeyUpdatesReachTheConnector) {
  start_terminal("new-key");
  queue({"approve", "approve"}, "new-key");
  ASSERT_EQ(send("signed with the old key"), 0);
  EXPECT_EQ(wait_reply(), "") << "the terminal signs with another key";
  EXPECT_EQ(last_error().code, 8);
  ASSERT_EQ(QOV_UpdateKey(L"new-key"), 0);
  ASSERT_EQ(send("signed with the new key"), 0);
  EXPECT_NE(wait_reply(), "");
  ASSERT_TRUE(terminal().wait_for_exchanges(2, 1s));
  EXPECT_TRUE(terminal().exchanges().back().signature_valid) << "the request is signed anew";
}

TEST_P(HostExports, ReinitialisingReplacesTheConnector) {
  start_terminal();
  queue({"approve"});
  // The last initialisation must win: a connector still holding "another key" would reject the
  // reply as an invalid hash.
  ASSERT_EQ(transport->own.init(L"another key"), 0);
  ASSERT_EQ(transport->own.init(wide(KEY).c_str()), 0);
  ASSERT_EQ(send("data"), 0);
  EXPECT_NE(wait_reply(), "");
  EXPECT_EQ(last_error(), NONE);
}

TEST_P(HostExports, ReleasingTheOtherConnectionLeavesThisOneUsable) {
  start_terminal();
  queue({"approve"});
  ASSERT_EQ(transport->other.init(wide(KEY).c_str()), 0);
  transport->other.release();
  ASSERT_EQ(send("data"), 0);
  EXPECT_NE(wait_reply(), "");
}

TEST_P(HostExports, LogsEveryLineOfATransactionInOrder) {
  start_terminal();
  queue({"approve " + APPROVED, "bad-hash"});
  const std::string logs = dir + "/logs/deeper/still";
  ASSERT_EQ(QOV_SetLogDirectoryPath(wide(logs).c_str()), 0);
  ASSERT_TRUE(fs::is_directory(logs)) << "created with its parents";
  ASSERT_EQ(send("{\"amount\":1}", 3000), 0);
  EXPECT_EQ(wait_reply(), APPROVED);
  ASSERT_EQ(send("{\"amount\":2}", 3000), 0);
  EXPECT_EQ(wait_reply(), "");

  const std::string file_name = fs::directory_iterator(logs)->path().filename().string();
  EXPECT_TRUE(std::regex_match(file_name, std::regex(R"(QOV-POS-LOG-\d{4}-\d\d-\d\d-\d\dH\.txt)")))
      << file_name;
  std::ifstream in(logs + "/" + file_name);
  std::vector<std::string> messages;
  const std::regex stamped(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d): (.*))");
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, stamped)) << line;
    // Keeps the message without its stamp, so the comparisons below do not depend on the time of
    // the run.
    messages.push_back(match[2]);
  }
  // The log opens with a line of 40 equals signs, followed by the lines this transport writes
  // before its first request.
  std::vector<std::string> opening{std::string(40, '=')};
  opening.insert(opening.end(), transport->before_write.begin(), transport->before_write.end());
  // The three lines after the opening are read by index below, so their presence is asserted
  // first.
  ASSERT_GE(messages.size(), opening.size() + 3);
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + opening.size()), opening);
  const std::string& write = messages[opening.size()];
  EXPECT_EQ(write.rfind("Write data: @", 0), 0u) << write;
  // Skips the 13 characters of the prefix and the 32 after it, 45 in all; those 32 are left
  // unchecked, and the rest must be the request exactly as sent.
  EXPECT_EQ(write.substr(std::string("Write data: @").size() + 32), "{\"amount\":1}");
  EXPECT_EQ(messages[opening.size() + 1],
            "Waiting data from " + transport->waited_on + " (timeout: 3000 ms).");
  EXPECT_EQ(messages[opening.size() + 2].rfind("Received data: @", 0), 0u);
  EXPECT_EQ(messages.back(), "Invalid hash. (Error Code: 8)");
  EXPECT_EQ(read_log().find(KEY), std::string::npos) << "the key is never logged";
}

// No terminal runs here, so each send ends in the transport's absent error, and the line logged
// for that failure shows whether logging is on.
TEST_P(HostExports, LogDirectoryRules) {
  const std::string file = dir + "/plain-file";
  std::ofstream(file) << "x";
  for (const std::string& bad : {std::string(), file}) {
    EXPECT_EQ(QOV_SetLogDirectoryPath(wide(bad).c_str()), -1);
    EXPECT_EQ(last_error(), (Error{-10002, "Invalid log directory path"}));
  }
  EXPECT_EQ(QOV_SetLogDirectoryPath(nullptr), -1);

  const std::string logs = dir + "/logs";
  ASSERT_EQ(QOV_SetLogDirectoryPath(wide(logs).c_str()), 0);
  ASSERT_EQ(send("with a terminal nowhere"), 0);
  EXPECT_EQ(wait_reply(), "");
  const Error& absent = transport->absent;
  EXPECT_NE(read_log().find(absent.message + " (Error Code: " + std::to_string(absent.code) + ")"),
            std::string::npos);

  fs::remove_all(logs);  // deleted while logging is on: the next line re-creates it
  ASSERT_EQ(send("again"), 0);
  EXPECT_EQ(wait_reply(), "");
  EXPECT_TRUE(fs::is_directory(logs));

  EXPECT_EQ(QOV_RemoveLogDirectoryPath(), 0);
  // The directory is deleted once logging is off, so if it exists after the next send, a line was
  // still being written.
  fs::remove_all(logs);
  ASSERT_EQ(send("after removal"), 0);
  EXPECT_EQ(wait_reply(), "");
  EXPECT_FALSE(fs::exists(logs)) << "removal stops logging";

  ASSERT_EQ(QOV_SetLogDirectoryPath(wide(logs).c_str()), 0);
  // Logging was switched on just above, so only the new initialisation can account for the
  // directory staying away after its deletion.
  ASSERT_EQ(transport->own.init(wide(KEY).c_str()), 0);
  fs::remove_all(logs);
  ASSERT_EQ(send("after re-initialising"), 0);
  EXPECT_EQ(wait_reply(), "");
  EXPECT_FALSE(fs::exists(logs)) << "initialising turns logging off";
}

// A host thread waits while another thread's send of a long request is still being written to
// a terminal that reads slowly: the wait waits for the send to end, then receives the reply, and
// the terminal has received the whole request.
TEST_P(HostExports, AWaitDuringALongSendReceivesTheReply) {
  std::promise<void> reading;
  std::atomic<bool> told{false};
  transport->reading.on_request_read = [&](size_t) {
    if (!told.exchange(true)) reading.set_value();
  };
  transport->reading.read_pause = 2ms;
  start_terminal();
  queue({"approve " + APPROVED});
  // Beyond what the socket or line buffers hold, so the send is still writing when the wait comes.
  const bool ip = std::string(transport->own.connector) == "PosIpConnector";
  const std::string data = "{\"blob\":\"" + std::string(ip ? 16 << 20 : 256 << 10, 'x') + "\"}";
  int32_t sent = -1;
  std::thread sender([&] { sent = send(data, 5000); });
  ASSERT_EQ(reading.get_future().wait_for(20s), std::future_status::ready);
  const std::string reply = wait_reply();
  sender.join();
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(reply, APPROVED);
  EXPECT_EQ(last_error(), NONE);
  ASSERT_TRUE(terminal().wait_for_exchanges(1, 20s));
  const qov_sim::Exchange seen = terminal().exchanges().at(0);
  EXPECT_EQ(seen.request.size(), 1 + 32 + data.size()) << "\"@\", the checksum, the data";
  EXPECT_TRUE(seen.signature_valid);
}

}  // namespace
}  // namespace qov_test
