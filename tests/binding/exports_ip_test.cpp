// A host driving the shipped library over IP against the simulated network terminal on the
// same (private) network: the cases both transports share, and those of IP alone (addresses,
// the reply port, call-backs, connects that hang, the failures' causes in the log, the log
// files' own rules).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "exports_fixture.h"
#include "ip_terminal.h"
#include "support/full_listener.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace qov_test {
namespace {

const std::string APPROVED = "{\"result\":\"APPROVED\"}";

// IP with the network terminal on the loopback, calling back on the reply port.
class IpTransport : public Transport {
 public:
  IpTransport() : Transport(IP, USB) {
    absent = {4, "Connection error. Target device cannot be reached. [connect() = -1]"};
    before_write = {"Connecting to 127.0.0.1"};
    waited_on = "IP: 127.0.0.1";
  }

  std::string start_terminal(const std::string& key) override {
    qov_sim::Options options;
    static_cast<qov_sim::PeerOptions&>(options) = reading;
    options.key = key;
    options.retry_refused = retry_refused;
    peer = std::make_unique<qov_sim::IpTerminal>(options);
    return peer->start();
  }
  qov_sim::ScriptedPeer& terminal() override { return *peer; }
  void stop_terminal() override { peer.reset(); }

  bool retry_refused = true;  // false: the next terminal calls back once and never again

 private:
  std::unique_ptr<qov_sim::IpTerminal> peer;
};

INSTANTIATE_TEST_SUITE_P(Ip, HostExports,
                         ::testing::Values(TransportKind{
                             "ip", [] { return std::make_unique<IpTransport>(); }}),
                         name_of);

class HostOverIp : public HostFixture {
 protected:
  HostOverIp() : HostFixture(std::make_unique<IpTransport>()) {}

  IpTransport& ip() { return static_cast<IpTransport&>(*transport); }

  static struct stat status_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
  }

  static std::string contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// The name of the log file for the hour that moment falls in.
std::string log_file_name_at(time_t moment) {
  tm local{};
  localtime_r(&moment, &local);
  char name[64] = {};
  strftime(name, sizeof name, "QOV-POS-LOG-%Y-%m-%d-%HH.txt", &local);
  return name;
}

// A terminal that calls back once, at once, and never again: the host's listener must already be
// up, however long the host takes to start waiting.
TEST_F(HostOverIp, ATerminalThatCallsBackOnceNeverLosesItsReply) {
  ip().retry_refused = false;
  start_terminal();
  queue({"approve {\"n\":0}", "approve {\"n\":50}", "approve {\"n\":300}"});
  ASSERT_EQ(QOV_SetLogDirectoryPath(wide(dir + "/logs").c_str()), 0);
  for (int pause_ms : {0, 50, 300}) {
    SCOPED_TRACE(pause_ms);
    ASSERT_EQ(send("pay"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));  // the host's own work
    EXPECT_EQ(wait_reply(), "{\"n\":" + std::to_string(pause_ms) + "}") << read_log();
    EXPECT_EQ(last_error(), (Error{0, ""}));
  }
  EXPECT_EQ(terminal().requests(), 3u);
}

// A request the host is told has failed must not reach the terminal: it would be a charge the
// cashier repeats.
TEST_F(HostOverIp, ReplyPortHeldIsReportedAndNothingIsSent) {
  start_terminal();
  queue({"approve"});
  ASSERT_EQ(QOV_SetLogDirectoryPath(wide(dir + "/logs").c_str()), 0);
  {
    const qov_sys::UniqueFd holder = listen_on("0.0.0.0", 9005, 1);
    ASSERT_TRUE(holder);
    ASSERT_EQ(send("pay"), 0);
    EXPECT_EQ(wait_reply(), "");
    EXPECT_EQ(last_error(), (Error{4,
                                   "Connection error. The required host IP & port are being used "
                                   "by other service. [bind() = -1]"}));
    EXPECT_FALSE(terminal().wait_for_requests(1, 300ms)) << "the request went out";
  }
  EXPECT_NE(read_log().find("Cause: bind 0.0.0.0 port 9005: Address already in use\n"),
            std::string::npos);
  ASSERT_EQ(send("pay"), 0);
  EXPECT_NE(wait_reply(), "");
}

// A terminal whose accept queue is full drops connection attempts: connect would wait for the
// system's limit (minutes). The host's cancel ends it, and the next transaction goes through.
TEST_F(HostOverIp, CancelEndsASendStuckInConnect) {
  auto stuck = std::make_unique<FullListener>(9002);
  ASSERT_TRUE(stuck->ok());
  std::thread canceller([] {
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(QOV_CancelWaitingPosTerminal(), 0);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send("pay"), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_LT(took, 20s) << "the send stayed in connect";
  EXPECT_GE(took, 250ms) << "the connect did not block: the queue was not full";
  EXPECT_EQ(last_error(), (Error{0, ""})) << "a cancel is reported by nobody";
  EXPECT_EQ(wait_reply(), "") << "nothing is awaited after a cancel";

  stuck.reset();
  start_terminal();
  queue({"approve " + APPROVED});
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

// A terminal that stops writing and holds the connection open (a hung terminal, or a cable
// pulled mid-reply with no reset ever coming): the wait ends about the time-out after the last
// byte and verifies what has arrived. A reply known whole (signed with a checksum that holds, or
// an exact plain text) is the reply; anything else is code 6, handed nothing out, with a cause
// line that tells the silence. The sockets are closed and the next transaction goes through.
TEST_F(HostOverIp, AReplyHeldOpenIsVerifiedTheTimeOutAfterItsLastByte) {
  constexpr int TIMEOUT_MS = 600;
  const std::string whole = qov_sim::sign(APPROVED, KEY);
  struct Case {
    const char* name;
    std::string text;
    std::string reply;  // empty: code 6
  };
  const Case cases[] = {
      {"a whole signed reply", whole, APPROVED},
      {"a plain OK", "OK", "OK"},
      {"half a signed reply", whole.substr(0, whole.size() / 2), ""},
      {"a checksum that fails", "@" + std::string(32, '0') + APPROVED, ""},
      {"no brace", "@0123", ""},
      {"an xml text, never known whole", "<?xml version=\"1.0\"?><r>{1}</r>", ""},
  };
  start_terminal();
  ASSERT_EQ(QOV_SetLogDirectoryPath(wide(dir + "/logs").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qov_sim::Reply held;
    held.chunks = {c.text};
    held.ending = qov_sim::Ending::hold;
    terminal().queue_reply(held);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(send("pay", TIMEOUT_MS), 0);
    EXPECT_EQ(wait_reply(), c.reply);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(TIMEOUT_MS)) << "ended before the silence did";
    EXPECT_LT(took, 20s) << "the wait lasted until the terminal gave up";
    if (c.reply.empty()) {
      EXPECT_EQ(last_error(), (Error{6, "Unable to read data."}));
      const std::string cause = "Cause: recv 127.0.0.1: no data for " + std::to_string(TIMEOUT_MS) +
                                " ms after " + std::to_string(c.text.size()) + " bytes\n";
      EXPECT_NE(read_log().find(cause), std::string::npos) << read_log();
    } else {
      EXPECT_EQ(last_error(), (Error{0, ""}));
    }
    terminal().end_round();
    queue({"approve " + APPROVED});
    ASSERT_EQ(send("pay"), 0);
    EXPECT_EQ(wait_reply(), APPROVED);
  }
}

// A cancel while a long request is still being written to a terminal that reads slowly ends the
// request connection with a reset, never with the normal close that would make the part sent
// read as a whole request; nothing is reported and the next transaction goes through.
TEST_F(HostOverIp, ACancelDuringALongSendEndsTheRequestWithAReset) {
  std::promise<void> reading;
  std::atomic<bool> told{false};
  ip().reading.on_request_read = [&](size_t) {
    if (!told.exchange(true)) reading.set_value();
  };
  ip().reading.read_pause = 5ms;
  start_terminal();
  const std::string data = "{\"blob\":\"" + std::string(16 << 20, 'x') + "\"}";
  int32_t sent = -1;
  std::thread sender([&] { sent = send(data, 5000); });
  ASSERT_EQ(reading.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(QOV_CancelWaitingPosTerminal(), 0);
  sender.join();
  EXPECT_EQ(sent, 0);
  ASSERT_TRUE(terminal().wait_for_exchanges(1, 30s));
  const qov_sim::Exchange seen = terminal().exchanges().at(0);
  EXPECT_FALSE(seen.closed_by_sender) << seen.request.size() << " bytes read as a whole request";
  EXPECT_EQ(seen.error, "recv: Connection reset by peer");
  EXPECT_LT(seen.request.size(), 1 + 32 + data.size());
  queue({"approve " + APPROVED});
  ASSERT_EQ(send("pay"), 0);
  EXPECT_EQ(wait_reply(), APPROVED);
}

// The cause line is logged before the error callback stores the failure: a log directory that
// has become a file fails its check on that line, and still the host reads the failure's own
// code and message.
TEST_F(HostOverIp, ARefusedConnectKeepsItsCodeWhenTheLogDirectoryIsAFile) {
  const std::string logs = dir + "/logs";
  ASSERT_EQ(QOV_SetLogDirectoryPath(wide(logs).c_str()), 0);
  std::filesystem::remove_all(logs);
  std::ofstream(logs) << "a file where the directory was\n";
  ASSERT_EQ(send("pay"), 0);  // nobody listens on 9002
  EXPECT_EQ(wait_reply(), "");
  EXPECT_EQ(last_error(),
            (Error{4, "Connection error. Target device cannot be reached. [connect() = -1]"}));
}

TEST_F(HostOverIp, InvalidAddressIsReportedByTheSend) {
  ASSERT_EQ(QOV_InitIpConnection(L"abc", wide(KEY).c_str()), 0);
  ASSERT_EQ(send("data"), 0);
  EXPECT_EQ(wait_reply(), "");
  EXPECT_EQ(last_error(), (Error{7, "Invalid IP address: abc"}));
}

TEST_F(HostOverIp, AddressArgumentAndOrderChecks) {
  EXPECT_EQ(QOV_UpdateIpAddress(L""), -1);
  EXPECT_EQ(last_error(), (Error{-10001, "IP address must be a valid value"}));
  EXPECT_EQ(QOV_UpdateIpAddress(nullptr), -1);
  EXPECT_EQ(last_error(), (Error{-10001, "IP address must be a valid value"}));
  QOV_ReleaseIpConnection();
  EXPECT_EQ(QOV_UpdateIpAddress(L"127.0.0.1"), -1);
  EXPECT_EQ(last_error(), (Error{-10004, "The PosIpConnector object is NULL"}));
  ASSERT_EQ(QOV_InitIpConnection(L"127.0.0.1", wide(KEY).c_str()), 0);
  EXPECT_EQ(QOV_InitIpConnection(L"", wide(KEY).c_str()), -1);
  EXPECT_EQ(last_error(), (Error{-10001, "IP address must be a valid value"}));
  EXPECT_EQ(QOV_UpdateIpAddress(L"127.0.0.1"), -1) << "the failed initialisation left none";
  EXPECT_EQ(last_error(), (Error{-10004, "The PosIpConnector object is NULL"}));
}

// The terminal listens on 127.0.0.1 alone: a connect to 127.0.0.2 is refused at once.
TEST_F(HostOverIp, AddressChangesReachTheConnector) {
  start_terminal();
  queue({"approve", "approve"});
  const Error refused{4, "Connection error. Target device cannot be reached. [connect() = -1]"};
  ASSERT_EQ(QOV_InitIpConnection(L"127.0.0.2", wide(KEY).c_str()), 0);
  ASSERT_EQ(send("to the wrong address"), 0);
  EXPECT_EQ(wait_reply(), "");
  EXPECT_EQ(last_error(), refused);
  ASSERT_EQ(QOV_InitIpConnection(L"127.0.0.1", wide(KEY).c_str()), 0);
  ASSERT_EQ(send("after re-initialising"), 0);
  EXPECT_NE(wait_reply(), "");
  ASSERT_EQ(QOV_UpdateIpAddress(L"127.0.0.2"), 0);
  ASSERT_EQ(send("after an update away"), 0);
  EXPECT_EQ(wait_reply(), "");
  EXPECT_EQ(last_error(), refused);
  ASSERT_EQ(QOV_UpdateIpAddress(L"127.0.0.1"), 0);
  ASSERT_EQ(send("after an update back"), 0);
  EXPECT_NE(wait_reply(), "");
  EXPECT_EQ(terminal().requests(), 2u);
}

TEST_F(HostOverIp, WithBothConnectorsTheWaitReadsTheUsbOne) {
  start_terminal();
  queue({"approve"});
  ASSERT_EQ(QOV_InitUsbConnection(wide(KEY).c_str()), 0);
  // InitUsb cleared the shared state, the IP connector keeps its own key and address.
  ASSERT_EQ(send("data"), 0);
  EXPECT_EQ(wait_reply(), "") << "the USB connector, which sent nothing, is asked to read";
  EXPECT_EQ(QOV_CancelWaitingPosTerminal(), 0);
  EXPECT_EQ(last_error(), (Error{0, ""}));
  EXPECT_EQ(QOV_UpdateIpAddress(L"127.0.0.1"), 0) << "the IP connector is still there";
}

// A host that lets its support staff read the logs pre-creates a directory owned by their
// group with the setgid bit; what the library makes below it is closed to every other account,
// and the group may do what the host's umask leaves it.
TEST_F(HostOverIp, LogFilesAndTheDirectoriesMadeForThemAreClosedToOthers) {
  const std::string shared = dir + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 02770), 0);
  const gid_t staff = 4321;  // a group of no account: only root can hand a directory to it
  const bool as_root = geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(chown(shared.c_str(), static_cast<uid_t>(-1), staff), 0);
  }
  start_terminal();

  const struct {
    mode_t umask;
    mode_t directory;
    mode_t file;
  } cases[] = {{022, 02750, 0640}, {002, 02770, 0660}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    const mode_t saved_umask = umask(c.umask);
    const std::string top = shared + "/pos" + std::to_string(c.umask);
    const std::string logs = top + "/hourly";
    ASSERT_EQ(QOV_SetLogDirectoryPath(wide(logs).c_str()), 0);
    queue({"approve"});
    ASSERT_EQ(send("{\"amount\":1}"), 0);
    EXPECT_NE(wait_reply(), "");
    umask(saved_umask);

    const std::string file = logs + "/" + fs::directory_iterator(logs)->path().filename().string();
    const struct {
      std::string path;
      mode_t mode;
    } made[] = {{top, c.directory}, {logs, c.directory}, {file, c.file}};
    for (const auto& m : made) {
      SCOPED_TRACE(m.path);
      const struct stat status = status_of(m.path);
      EXPECT_EQ(status.st_mode & 07777, m.mode) << "the setgid bit is the parent's, passed on";
      if (as_root) {
        EXPECT_EQ(status.st_gid, staff);
      }
    }
  }
  EXPECT_EQ(status_of(shared).st_mode & 07777, 02770u) << "an existing directory keeps its mode";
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
  start_terminal();
  queue({"approve " + APPROVED});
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
}  // namespace qov_test
