// A host driving the shipped library over IP against the simulated terminal, a separate
// process on the same (private) network.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "host.h"
#include "support/child_process.h"
#include "support/full_listener.h"

using namespace std::chrono_literals;
using qov_test::bytes;
using qov_test::ChildProcess;
using qov_test::Error;
using qov_test::last_error;
using qov_test::wait_reply;
using qov_test::wide;
namespace fs = std::filesystem;

namespace {

const std::string KEY = "0123456789ABCDEF";
const std::wstring ADDRESS = L"127.0.0.1";
const std::string APPROVED = "{\"result\":\"APPROVED\"}";

class HostOverIp : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qov-host-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    ASSERT_EQ(QOV_InitIpConnection(ADDRESS.c_str(), wide(KEY).c_str()), 0);
  }
  void TearDown() override {
    QOV_ReleaseIpConnection();
    QOV_ReleaseUsbConnection();
    terminal.reset();
    std::error_code ignored;
    fs::permissions(dir, fs::perms::owner_all, ignored);
    fs::remove_all(dir, ignored);
  }

  // Starts the simulated terminal answering with the script's lines in order.
  void start_terminal(const std::string& script, const std::string& key = KEY,
                      const std::vector<std::string>& extra = {}) {
    const std::string path = dir + "/script.txt";
    std::ofstream(path) << script;
    std::vector<std::string> argv{QOV_TERMINAL_SIM, "ip", "--script", path};
    argv.insert(argv.end(), extra.begin(), extra.end());
    terminal = std::make_unique<ChildProcess>(argv, key);
    ASSERT_TRUE(terminal->wait_for("listening", 5s)) << "the terminal did not start";
  }

  // The requests the terminal has reported within budget.
  std::vector<std::string> requests(std::chrono::milliseconds budget) {
    std::vector<std::string> found;
    while (auto line = terminal->read_line(budget)) {
      if (line->rfind("request", 0) == 0) found.push_back(line->substr(line->find(": ") + 2));
    }
    return found;
  }

  int send(const std::string& data, int timeout = 5000) {
    return QOV_SendDataByIp(wide(data).c_str(), timeout);
  }

  std::string read_log() {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(dir + "/logs")) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path());
      all += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  static struct stat status_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
  }

  static std::string contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string dir;
  std::unique_ptr<ChildProcess> terminal;
};

// The name of the log file for the hour that moment falls in.
std::string log_file_name_at(time_t moment) {
  tm local{};
  localtime_r(&moment, &local);
  char name[64] = {};
  strftime(name, sizeof name, "QOV-POS-LOG-%Y-%m-%d-%HH.txt", &local);
  return name;
}

TEST_F(HostOverIp, OutcomesOfOneTransaction) {
  const std::vector<qov_test::OutcomeCase> cases = {
      {"approve {\"result\":\"APPROVED\"}", APPROVED, {0, ""}},
      {"ok", "OK", {0, ""}},
      {"bad-hash {\"result\":\"APPROVED\"}", "", {8, "Invalid hash."}},
      {"never", "", {0, ""}},  // time-out
  };
  start_terminal(qov_test::script_of(cases));
  qov_test::expect_outcomes(
      cases, 600, [this](const std::string& data, int timeout) { return send(data, timeout); });
}

TEST_F(HostOverIp, SignedRequestReachesTheTerminal) {
  start_terminal("approve\n");
  ASSERT_EQ(send("{\"amount\":100}"), 0);
  EXPECT_NE(wait_reply(), "");
  ASSERT_TRUE(terminal->wait_for("signature: valid", 2s));
}

TEST_F(HostOverIp, SendAfterATimeOutIsNeverDropped) {
  start_terminal("never\napprove\n");
  ASSERT_EQ(send("first", 300), 0);
  EXPECT_EQ(wait_reply(), "");
  EXPECT_EQ(last_error(), (Error{0, ""}));
  ASSERT_EQ(send("second", 3000), 0);  // straight after the time-out
  EXPECT_NE(wait_reply(), "");
  EXPECT_EQ(requests(1s).size(), 2u);
}

TEST_F(HostOverIp, UnknownReplyFormKeepsTheOutcomeAwaitedUntilACancel) {
  start_terminal("plain hello\napprove\n");
  ASSERT_EQ(send("first"), 0);
  EXPECT_EQ(wait_reply(), "");
  EXPECT_EQ(last_error(), (Error{0, ""}));
  // Still awaited: arguments are checked first, then a valid send is dropped.
  EXPECT_EQ(send(""), -1);
  EXPECT_EQ(last_error(), (Error{-10001, "The data or timeout has invalid value"}));
  EXPECT_EQ(send("dropped"), 0);
  EXPECT_EQ(QOV_CancelWaitingPosTerminal(), 0);
  EXPECT_EQ(last_error(), (Error{0, ""}));
  ASSERT_EQ(send("third"), 0);
  EXPECT_NE(wait_reply(), "");
  const auto seen = requests(1s);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].find("third"), std::string::npos);
}

TEST_F(HostOverIp, FailureWhileSendingShowsAtTheWait) {
  // no terminal listening
  ASSERT_EQ(send("data"), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_reply(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the wait must not block";
  EXPECT_EQ(last_error(),
            (Error{4, "Connection error. Target device cannot be reached. [connect() = -1]"}));
}

// A terminal that calls back once, at once, and never again: the host's listener must already be
// up, however long the host takes to start waiting.
TEST_F(HostOverIp, ATerminalThatCallsBackOnceNeverLosesItsReply) {
  start_terminal("approve {\"n\":0}\napprove {\"n\":50}\napprove {\"n\":300}\n", KEY,
                 {"--no-retry"});
  ASSERT_EQ(QOV_SetLogDirectoryPath(wide(dir + "/logs").c_str()), 0);
  for (int pause_ms : {0, 50, 300}) {
    SCOPED_TRACE(pause_ms);
    ASSERT_EQ(send("pay", 3000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));  // the host's own work
    EXPECT_EQ(wait_reply(), "{\"n\":" + std::to_string(pause_ms) + "}") << read_log();
    EXPECT_EQ(last_error(), (Error{0, ""}));
  }
  EXPECT_EQ(requests(1s).size(), 3u);
}

// A request the host is told has failed must not reach the terminal: it would be a charge the
// cashier repeats.
TEST_F(HostOverIp, ReplyPortHeldIsReportedAndNothingIsSent) {
  start_terminal("approve\n");
  ASSERT_EQ(QOV_SetLogDirectoryPath(wide(dir + "/logs").c_str()), 0);
  {
    const qov_sys::UniqueFd holder = qov_test::listen_on("0.0.0.0", 9005, 1);
    ASSERT_TRUE(holder);
    ASSERT_EQ(send("pay"), 0);
    EXPECT_EQ(wait_reply(), "");
    EXPECT_EQ(last_error(), (Error{4,
                                   "Connection error. The required host IP & port are being used "
                                   "by other service. [bind() = -1]"}));
    EXPECT_TRUE(requests(300ms).empty()) << "the request went out";
  }
  EXPECT_NE(read_log().find("Cause: bind 0.0.0.0 port 9005: Address already in use\n"),
            std::string::npos);
  ASSERT_EQ(send("pay"), 0);
  EXPECT_NE(wait_reply(), "");
}

// A terminal whose accept queue is full drops connection attempts: connect would wait for the
// system's limit (minutes). The host's cancel ends it, and the next transaction goes through.
TEST_F(HostOverIp, CancelEndsASendStuckInConnect) {
  auto stuck = std::make_unique<qov_test::FullListener>(9002);
  ASSERT_TRUE(stuck->ok());
  std::thread canceller([] {
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(QOV_CancelWaitingPosTerminal(), 0);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send("pay", 3000), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_LT(took, 20s) << "the send stayed in connect";
  EXPECT_GE(took, 250ms) << "the connect did not block: the queue was not full";
  EXPECT_EQ(last_error(), (Error{0, ""})) << "a cancel is reported by nobody";
  EXPECT_EQ(wait_reply(), "") << "nothing is awaited after a cancel";

  stuck.reset();
  start_terminal("approve {\"result\":\"APPROVED\"}\n");
  ASSERT_EQ(send("pay"), 0);
  EXPECT_EQ(wait_reply(), APPROVED);
}

// Each failure line is followed by the system's account of it; the host's code and message
// stay as they were.
TEST_F(HostOverIp, FailuresLogTheirCause) {
  struct Case {
    const char* address;
    Error error;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1",
       {4, "Connection error. Target device cannot be reached. [connect() = -1]"},
       "Cause: connect 127.0.0.1 port 9002: Connection refused"},
      {"010.1.1.1",
       {4, "Connection error. Please check your IP address again. [inet_pton() = 0]"},
       "Cause: inet_pton 010.1.1.1: not an address of its family in standard form"},
  };
  ASSERT_EQ(QOV_SetLogDirectoryPath(wide(dir + "/logs").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ASSERT_EQ(QOV_UpdateIpAddress(wide(c.address).c_str()), 0);
    ASSERT_EQ(send("pay"), 0);
    EXPECT_EQ(wait_reply(), "");
    EXPECT_EQ(last_error(), c.error);
    const std::string failure_line = c.error.message + " (Error Code: 4)\n";
    const std::string log = read_log();
    const size_t at = log.find(failure_line);
    ASSERT_NE(at, std::string::npos) << log;
    const size_t next = at + failure_line.size();
    EXPECT_EQ(log.substr(log.find(": ", next) + 2, c.cause.size() + 1), c.cause + "\n") << log;
  }
}

TEST_F(HostOverIp, InvalidAddressIsReportedByTheSend) {
  ASSERT_EQ(QOV_InitIpConnection(L"abc", wide(KEY).c_str()), 0);
  ASSERT_EQ(send("data"), 0);
  EXPECT_EQ(wait_reply(), "");
  EXPECT_EQ(last_error(), (Error{7, "Invalid IP address: abc"}));
}

TEST_F(HostOverIp, ArgumentAndOrderChecks) {
  EXPECT_EQ(wait_reply(), "") << "wait before any send";
  for (int timeout : {0, -5}) {
    EXPECT_EQ(send("data", timeout), -1);
    EXPECT_EQ(last_error(), (Error{-10001, "The data or timeout has invalid value"}));
  }
  EXPECT_EQ(QOV_SendDataByIp(nullptr, 100), -1);
  EXPECT_EQ(QOV_SendDataByUsb(L"data", 100), -1);
  EXPECT_EQ(last_error(), (Error{-10004, "The PosUsbConnector object is NULL"}));
  EXPECT_EQ(QOV_UpdateIpAddress(L""), -1);
  EXPECT_EQ(last_error(), (Error{-10001, "IP address must be a valid value"}));
  EXPECT_EQ(QOV_UpdateKey(nullptr), -1);
  EXPECT_EQ(last_error(), (Error{-10001, "Key must be a valid value"}));
  QOV_ReleaseIpConnection();
  QOV_ReleaseIpConnection();  // twice is harmless
  EXPECT_EQ(QOV_UpdateIpAddress(L"127.0.0.1"), -1);
  EXPECT_EQ(last_error(), (Error{-10004, "The PosIpConnector object is NULL"}));
  EXPECT_EQ(QOV_UpdateKey(L"k"), -1);
  EXPECT_EQ(last_error(), (Error{-10004, "The PosUsbConnector or PosIpConnector object is NULL"}));
  EXPECT_EQ(send("data"), -1);
  EXPECT_EQ(last_error(), (Error{-10004, "The PosIpConnector object is NULL"}));
  EXPECT_EQ(QOV_CancelWaitingPosTerminal(), 0);
  EXPECT_EQ(last_error(), (Error{0, ""}));
}

TEST_F(HostOverIp, FailedInitialisationLeavesNoConnector) {
  EXPECT_EQ(QOV_InitIpConnection(L"127.0.0.1", L""), -1);
  EXPECT_EQ(last_error(), (Error{-10001, "Key must be a valid value"}));
  EXPECT_EQ(send("data"), -1);
  EXPECT_EQ(last_error(), (Error{-10004, "The PosIpConnector object is NULL"}));
  EXPECT_EQ(QOV_InitIpConnection(L"", L"key"), -1);
  EXPECT_EQ(last_error(), (Error{-10001, "IP address must be a valid value"}));
}

TEST_F(HostOverIp, CancelFromASecondThreadEndsTheWait) {
  start_terminal("never\n");
  ASSERT_EQ(send("data", 60000), 0);
  std::thread canceller([] {
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(QOV_CancelWaitingPosTerminal(), 0);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_reply(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  canceller.join();
  EXPECT_EQ(last_error(), (Error{0, ""}));
  EXPECT_EQ(wait_reply(), "") << "nothing is awaited after a cancel";
}

TEST_F(HostOverIp, KeyAndAddressUpdatesReachTheConnector) {
  start_terminal("approve\napprove\n", "new-key");
  ASSERT_EQ(send("signed with the old key"), 0);
  EXPECT_EQ(wait_reply(), "") << "the terminal signs with another key";
  EXPECT_EQ(last_error().code, 8);
  ASSERT_EQ(QOV_UpdateKey(L"new-key"), 0);
  ASSERT_EQ(QOV_UpdateIpAddress(L"127.0.0.1"), 0);
  ASSERT_EQ(send("signed with the new key"), 0);
  EXPECT_NE(wait_reply(), "");
}

TEST_F(HostOverIp, ReinitialisingReplacesTheConnector) {
  start_terminal("approve\n");
  ASSERT_EQ(QOV_InitIpConnection(L"127.0.0.2", wide(KEY).c_str()), 0);
  ASSERT_EQ(QOV_InitIpConnection(ADDRESS.c_str(), wide(KEY).c_str()), 0);
  ASSERT_EQ(send("data"), 0);
  EXPECT_NE(wait_reply(), "");
}

TEST_F(HostOverIp, WithBothConnectorsTheWaitReadsTheUsbOne) {
  start_terminal("approve\n");
  ASSERT_EQ(QOV_InitUsbConnection(wide(KEY).c_str()), 0);
  // InitUsb cleared the shared state, the IP connector keeps its own key and address.
  ASSERT_EQ(send("data"), 0);
  EXPECT_EQ(wait_reply(), "") << "the USB connector, which sent nothing, is asked to read";
  EXPECT_EQ(QOV_CancelWaitingPosTerminal(), 0);
  EXPECT_EQ(last_error(), (Error{0, ""}));
  EXPECT_EQ(QOV_UpdateIpAddress(L"127.0.0.1"), 0) << "the IP connector is still there";
}

TEST_F(HostOverIp, ReleasingTheUsbConnectionLeavesIpUsable) {
  start_terminal("approve\n");
  ASSERT_EQ(QOV_InitUsbConnection(wide(KEY).c_str()), 0);
  QOV_ReleaseUsbConnection();
  ASSERT_EQ(send("data"), 0);
  EXPECT_NE(wait_reply(), "");
}

TEST_F(HostOverIp, LogsEveryLineOfATransactionInOrder) {
  start_terminal("approve {\"result\":\"APPROVED\"}\nbad-hash\n");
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
    messages.push_back(match[2]);
  }
  ASSERT_GE(messages.size(), 10u);
  EXPECT_EQ(messages[0], std::string(40, '='));
  EXPECT_EQ(messages[1], "Connecting to 127.0.0.1");
  EXPECT_EQ(messages[2].rfind("Write data: @", 0), 0u);
  EXPECT_EQ(messages[2].substr(std::string("Write data: @").size() + 32), "{\"amount\":1}");
  EXPECT_EQ(messages[3], "Waiting data from IP: 127.0.0.1 (timeout: 3000 ms).");
  EXPECT_EQ(messages[4].rfind("Received data: @", 0), 0u);
  EXPECT_EQ(messages.back(), "Invalid hash. (Error Code: 8)");
  EXPECT_EQ(read_log().find(KEY), std::string::npos) << "the key is never logged";
}

TEST_F(HostOverIp, LogDirectoryRules) {
  const std::string file = dir + "/plain-file";
  std::ofstream(file) << "x";
  for (const std::string& bad : {std::string(), file}) {
    EXPECT_EQ(QOV_SetLogDirectoryPath(wide(bad).c_str()), -1);
    EXPECT_EQ(last_error(), (Error{-10002, "Invalid log directory path"}));
  }
  EXPECT_EQ(QOV_SetLogDirectoryPath(nullptr), -1);

  const std::string logs = dir + "/logs";
  ASSERT_EQ(QOV_SetLogDirectoryPath(wide(logs).c_str()), 0);
  ASSERT_EQ(send("with a terminal nowhere"), 0);  // logs the connect failure
  EXPECT_EQ(wait_reply(), "");
  EXPECT_NE(read_log().find("[connect() = -1] (Error Code: 4)"), std::string::npos);

  fs::remove_all(logs);  // deleted while logging is on: the next line re-creates it
  ASSERT_EQ(send("again"), 0);
  EXPECT_TRUE(fs::is_directory(logs));

  EXPECT_EQ(QOV_RemoveLogDirectoryPath(), 0);
  fs::remove_all(logs);
  ASSERT_EQ(send("after removal"), 0);
  EXPECT_FALSE(fs::exists(logs)) << "removal stops logging";

  ASSERT_EQ(QOV_SetLogDirectoryPath(wide(logs).c_str()), 0);
  ASSERT_EQ(QOV_InitIpConnection(ADDRESS.c_str(), wide(KEY).c_str()), 0);
  fs::remove_all(logs);
  ASSERT_EQ(send("after re-initialising"), 0);
  EXPECT_FALSE(fs::exists(logs)) << "initialising turns logging off";
}

// A host that lets its support staff read the logs pre-creates a directory owned by their
// group with the setgid bit; what the library makes below it is closed to every other account.
TEST_F(HostOverIp, LogFilesAndTheDirectoriesMadeForThemAreClosedToOthers) {
  const std::string shared = dir + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 02770), 0);
  const gid_t staff = 4321;  // a group of no account: only root can hand a directory to it
  const bool as_root = geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(chown(shared.c_str(), static_cast<uid_t>(-1), staff), 0);
  }

  const mode_t saved_umask = umask(022);
  const std::string logs = shared + "/pos/hourly";
  ASSERT_EQ(QOV_SetLogDirectoryPath(wide(logs).c_str()), 0);
  start_terminal("approve\n");
  ASSERT_EQ(send("{\"amount\":1}"), 0);
  EXPECT_NE(wait_reply(), "");
  umask(saved_umask);

  EXPECT_EQ(status_of(shared).st_mode & 07777, 02770u) << "an existing directory keeps its mode";
  const std::string file = logs + "/" + fs::directory_iterator(logs)->path().filename().string();
  const struct {
    std::string path;
    mode_t mode;
  } made[] = {{shared + "/pos", 02750}, {logs, 02750}, {file, 0640}};
  for (const auto& m : made) {
    SCOPED_TRACE(m.path);
    const struct stat status = status_of(m.path);
    EXPECT_EQ(status.st_mode & 07777, m.mode) << "the setgid bit is the parent's, passed on";
    if (as_root) {
      EXPECT_EQ(status.st_gid, staff);
    }
  }
}

TEST_F(HostOverIp, ALinkPlantedAtTheHoursLogFileIsNeverFollowed) {
  const std::string logs = dir + "/logs";
  ASSERT_TRUE(fs::create_directory(logs));
  const std::string target = dir + "/target";
  std::ofstream(target) << "untouched\n";
  const time_t now = time(nullptr);
  for (const time_t moment : {now, now + 60}) {  // the hour may turn while the test runs
    const std::string at = logs + "/" + log_file_name_at(moment);
    if (!fs::is_symlink(at)) fs::create_symlink(target, at);
  }
  ASSERT_EQ(QOV_SetLogDirectoryPath(wide(logs).c_str()), 0);
  start_terminal("approve {\"result\":\"APPROVED\"}\n");
  ASSERT_EQ(send("{\"amount\":1}"), 0);
  EXPECT_EQ(wait_reply(), APPROVED) << "the transaction completes, its lines dropped";
  EXPECT_EQ(last_error(), (Error{0, ""}));
  EXPECT_EQ(contents(target), "untouched\n");
}

TEST_F(HostOverIp, LogDirectoryBeforeAnyConnection) {
  QOV_ReleaseIpConnection();
  const std::string logs = dir + "/early";
  EXPECT_EQ(QOV_SetLogDirectoryPath(wide(logs).c_str()), -1);
  EXPECT_EQ(last_error(), (Error{-10004, "The PosUsbConnector or PosIpConnector object is NULL"}));
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_EQ(QOV_RemoveLogDirectoryPath(), 0);
}

}  // namespace
