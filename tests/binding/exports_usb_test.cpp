// A host driving the shipped library over USB: inside a private mount namespace a fresh /sys
// says that /dev/ttyUSB0 is a supported USB serial device, and /dev/ttyUSB0 is the line of the
// simulated terminal, a separate process. Discovery and the port run on the real paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "host.h"
#include "serial/device_tree.h"
#include "support/child_process.h"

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
const char* const PORT = "/dev/ttyUSB0";

std::string g_namespace_problem;

std::string failed(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// /sys and /dev become tmpfs trees of this process alone; /dev keeps pts, ptmx and null.
std::string enter_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) return failed("unshare");
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private");
  if (::mount("tmpfs", "/sys", "tmpfs", 0, "mode=755") != 0) return failed("mount /sys");
  fs::create_directories("/sys/.park/pts");
  std::ofstream("/sys/.park/null").close();
  if (::mount("/dev/pts", "/sys/.park/pts", nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
      ::mount("/dev/null", "/sys/.park/null", nullptr, MS_BIND, nullptr) != 0) {
    return failed("park /dev/pts and /dev/null");
  }
  if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) return failed("mount /dev");
  fs::create_directories("/dev/pts");
  std::ofstream("/dev/null").close();
  if (::mount("/sys/.park/pts", "/dev/pts", nullptr, MS_MOVE, nullptr) != 0 ||
      ::mount("/sys/.park/null", "/dev/null", nullptr, MS_BIND, nullptr) != 0) {
    return failed("restore /dev/pts and /dev/null");
  }
  ::umount2("/sys/.park/null", MNT_DETACH);
  fs::remove_all("/sys/.park");
  if (::mknod("/dev/ptmx", S_IFCHR | 0666, makedev(5, 2)) != 0 &&
      ::symlink("pts/ptmx", "/dev/ptmx") != 0) {
    return failed("ptmx");
  }
  qov_test::DeviceTree("").add_usb_serial(
      "ttyUSB0", "1-1", {"067b", "2303", "A1", "Prolific", "USB-Serial Controller"});
  return "";
}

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
    unplug();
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
    std::ofstream(PORT).close();
    ASSERT_EQ(::mount(slave.c_str(), PORT, nullptr, MS_BIND, nullptr), 0) << failed("bind");
    plugged = true;
  }

  void unplug() {
    if (plugged) ::umount2(PORT, MNT_DETACH);
    plugged = false;
    ::unlink(PORT);
  }

  int send(const std::string& data, int timeout = 3000) {
    return QOV_SendDataByUsb(wide(data).c_str(), timeout);
  }

  std::string dir;
  std::unique_ptr<ChildProcess> terminal;
  bool plugged = false;
};

TEST_F(HostOverUsb, OutcomesOfOneTransaction) {
  struct Case {
    const char* script_line;
    std::string reply;
    Error error;
  } cases[] = {
      {"approve {\"result\":\"APPROVED\"}", APPROVED, {0, ""}},
      {"chunks=3 gap=50 approve {\"result\":\"APPROVED\"}", APPROVED, {0, ""}},
      {"xml <?xml version=\"1.0\"?><ok/>", "<?xml version=\"1.0\"?><ok/>", {0, ""}},
      {"bad-hash", "", {8, "Invalid hash."}},
      {"never", "", {0, ""}},  // time-out
  };
  std::string script;
  for (const auto& c : cases) script += std::string(c.script_line) + "\n";
  plug_terminal(script);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script_line);
    ASSERT_EQ(send("{\"amount\":100}", 700), 0);
    EXPECT_EQ(wait_reply(), c.reply);
    EXPECT_EQ(last_error(), c.error);
    EXPECT_EQ(wait_reply(), "");
  }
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
  g_namespace_problem = ::geteuid() == 0 ? enter_namespace() : "needs root for a mount namespace";
  return RUN_ALL_TESTS();
}
