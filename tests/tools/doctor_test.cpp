// qov-pos doctor against what it must find: a private mount namespace whose /sys says that a
// supported device is ttyUSB0, a /dev node made (or not) by each test, real processes that hold
// the node or the reply port, and a network namespace of the test's own.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "serial/lock_holder.h"
#include "support/child_process.h"
#include "support/reachable.h"
#include "support/usb_namespace.h"
#include "usb_namespace/device_tree.h"

using namespace std::chrono_literals;
using qov_test::ChildProcess;
namespace fs = std::filesystem;

namespace {

// Why the mount namespace could not be entered, or empty when it was. main sets it before the
// tests run, and SetUp turns it into a skip, or into a failure where CI is set.
std::string g_namespace_problem;

// One check of doctor's JSON report.
struct Finding {
  std::string status, detail, fix;
};

// The text of field in object, JSON escapes kept.
std::string field(const std::string& object, const std::string& name) {
  // The opening quote of the value is part of the key, so only text fields match. A field that is
  // missing gives the same empty string as one that is empty.
  const std::string key = "\"" + name + "\":\"";
  size_t at = object.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  std::string value;
  for (; at < object.size() && object[at] != '"'; ++at) {
    // The backslash is dropped and the character after it kept, so an escaped quote does not end
    // the value and comes out as a plain quote. The expected fixes with quotes in them, such as
    // GROUP="dialout", rely on this.
    if (object[at] == '\\' && at + 1 < object.size()) ++at;
    value += object[at];
  }
  return value;
}

// One run of doctor: its exit status and its raw output, which check searches as text without a
// JSON parser.
struct Report {
  int status;
  std::string output;

  // Gives nullopt when the report has no check of that name. Tests use this to tell a check that
  // was not made from one that failed.
  std::optional<Finding> check(const std::string& name) const {
    // The closing quote belongs to the search, so a name cannot match a longer one that begins
    // with it.
    const size_t at = output.find("{\"check\":\"" + name + "\"");
    if (at == std::string::npos) return std::nullopt;
    // Ends where the next check begins, or the list does: texts may hold braces of their own.
    size_t end = output.find("},{\"check\":", at);
    if (end == std::string::npos) end = output.find("}],\"exit\":", at);
    const std::string object = output.substr(at, end - at);
    return Finding{field(object, "status"), field(object, "detail"), field(object, "fix")};
  }
};

// Listens on TCP port of the loopback (or of every address), as another program would.
class Listener {
 public:
  Listener(int port, bool any) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    // A failure of either call is kept in ok_, which a test asserts before it relies on the port
    // being taken.
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          listen(fd_, 4) == 0;
  }
  ~Listener() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Runs doctor inside the mount namespace. The namespace's /sys lists ttyUSB0 throughout, while its
// node exists only in tests that call make_node.
class Doctor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_namespace_problem.empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << g_namespace_problem;
      GTEST_SKIP() << g_namespace_problem;
    }
  }
  // The namespace is shared by all tests in the program, so a node left behind would change what
  // the next one finds.
  void TearDown() override { ::unlink(qov_test::USB_PORT); }

  // The node of the terminal, as udev would make it (a plain file stands in for the device).
  void make_node(uid_t owner, gid_t group, mode_t mode) {
    std::ofstream(qov_test::USB_PORT).close();
    ASSERT_EQ(chown(qov_test::USB_PORT, owner, group), 0);
    // The mode is set by chmod because the umask would cut down the one given at creation.
    ASSERT_EQ(chmod(qov_test::USB_PORT, mode), 0);
  }

  // Runs doctor with args and --json, as nobody when unprivileged.
  Report doctor(std::vector<std::string> args, bool unprivileged = false) {
    std::vector<std::string> argv;
    std::optional<qov_test::ReachableProgram> reachable;
    if (unprivileged) {
      // Declared outside this block so that the copied program lasts until the process has ended;
      // its destructor deletes the copy.
      reachable.emplace(QOV_POS, QOV_LIBRARY);
      // Clearing the groups matters: a dialout membership inherited from the test's own user would
      // let nobody open the node.
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    argv.insert(argv.end(), {reachable ? reachable->path : QOV_POS, "doctor", "--json"});
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess process(argv);
    const std::string output = process.read_all(20s);
    return {process.wait_exit(5s), output};
  }
};

TEST_F(Doctor, MissingDeviceNodeAndUnsupportedDevices) {
  // Two problems in one report: a serial device whose ids are not supported, and ttyUSB0, which
  // /sys lists but for which no node was made.
  qov_usb_sim::DeviceTree("").add_cdc_acm("ttyACM7", "1-7", {"1234", "5678", "", "Other", "Modem"});
  std::ofstream("/dev/ttyACM7").close();
  const Report report = doctor({"--usb"});
  ::unlink("/dev/ttyACM7");
  EXPECT_EQ(report.status, 1);
  const auto device = report.check("usb-device");
  ASSERT_TRUE(device) << report.output;
  EXPECT_EQ(device->status, "fail");
  EXPECT_NE(device->detail.find("unsupported USB serial devices seen: /dev/ttyACM7 "
                                "(USB VID:PID=1234:5678)"),
            std::string::npos)
      << device->detail;
  EXPECT_NE(device->detail.find("the kernel has ttyUSB0 but /dev has no node"), std::string::npos)
      << device->detail;
  EXPECT_NE(device->fix.find("udevadm info /sys/class/tty/ttyUSB0"), std::string::npos);
}

TEST_F(Doctor, NodeThisUserCannotOpen) {
  const group* dialout = getgrnam("dialout");
  ASSERT_NE(dialout, nullptr);
  // Root and the group may open the node and others may not. Since nobody is not in the group,
  // joining it is the right advice here.
  make_node(0, dialout->gr_gid, 0660);
  const Report as_user = doctor({"--usb"}, true);
  const auto node = as_user.check("usb-node");
  ASSERT_TRUE(node) << as_user.output;
  EXPECT_EQ(node->status, "fail");
  EXPECT_NE(node->detail.find("owner root, group dialout, mode -rw-rw----; this user (nobody) "
                              "cannot open it"),
            std::string::npos)
      << node->detail;
  EXPECT_NE(node->fix.find("sudo usermod -aG dialout nobody"), std::string::npos) << node->fix;
  EXPECT_EQ(as_user.status, 1);

  // With group root, joining the group would be the wrong advice, so the fix must be a udev rule
  // that changes the node's group and mode.
  make_node(0, 0, 0600);
  const auto private_node = doctor({"--usb"}, true).check("usb-node");
  ASSERT_TRUE(private_node);
  EXPECT_NE(private_node->fix.find("GROUP=\"dialout\", MODE=\"0660\""), std::string::npos);

  // The same 0600 node passes for root, so the check depends on the user who runs doctor.
  const auto as_root = doctor({"--usb"}).check("usb-node");
  ASSERT_TRUE(as_root);
  EXPECT_EQ(as_root->status, "pass") << as_root->detail;
}

TEST_F(Doctor, PortLockedByAnotherProcess) {
  // Everyone may open the node, so the lock is the only thing left to report.
  make_node(0, 0, 0666);
  qov_test::LockHolder holder(qov_test::USB_PORT);
  ASSERT_TRUE(holder.locked());
  const Report report = doctor({"--usb"});
  const auto holders = report.check("usb-holders");
  ASSERT_TRUE(holders) << report.output;
  EXPECT_EQ(holders->status, "fail");
  const std::string pid = std::to_string(holder.pid());
  EXPECT_NE(holders->detail.find("held by pid " + pid + " ("), std::string::npos)
      << holders->detail;
  EXPECT_NE(holders->detail.find("with a lock"), std::string::npos) << holders->detail;
  EXPECT_NE(holders->fix.find("kill " + pid), std::string::npos) << holders->fix;
  holder.stop();
  // The same node passes once the holder has stopped, which ties the failure above to the lock.
  EXPECT_EQ(doctor({"--usb"}).check("usb-holders")->status, "pass");

  // Open without a lock: worth a warning, not a failure.
  ChildProcess reader({"/bin/sh", "-c", "exec sleep 30 < /dev/ttyUSB0"});
  std::optional<Finding> open_only;
  // The first runs may come before the shell has opened the node, or while it still bears its own
  // name. At most 100 runs are made, so a sleep that never shows up fails the checks below and
  // does not hang the test.
  for (int i = 0; i < 100 && !(open_only && open_only->detail.find("(sleep)") != std::string::npos);
       ++i) {
    open_only = doctor({"--usb"}).check("usb-holders");  // until the shell has exec'd
  }
  ASSERT_TRUE(open_only);
  EXPECT_EQ(open_only->status, "warn") << open_only->detail;
  EXPECT_NE(open_only->detail.find("(sleep), without a lock"), std::string::npos)
      << open_only->detail;
}

TEST_F(Doctor, ModemManagerRunning) {
  // A process whose command name is that of the modem manager.
  char pattern[] = "/tmp/qov-doctor-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  // The kernel takes a process's command name from the file that was executed, so a copy of sleep
  // under this name looks like the real service. The name has 12 characters, within the 15 the
  // kernel keeps.
  const std::string manager = std::string(pattern) + "/ModemManager";
  fs::copy_file("/bin/sleep", manager);
  fs::permissions(manager, fs::perms::owner_all);
  {
    // The inner block ends this process before its file is removed and before the last run, which
    // expects no modem manager.
    ChildProcess running({manager, "30"});
    std::optional<Finding> found;
    for (int i = 0; i < 100 && !(found && found->status == "fail"); ++i) {
      found = doctor({"--usb"}).check("modem-manager");  // until the child has exec'd
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->status, "fail") << found->detail;
    EXPECT_NE(found->fix.find("ENV{ID_MM_DEVICE_IGNORE}=\"1\""), std::string::npos);
  }
  fs::remove_all(pattern);
  EXPECT_EQ(doctor({"--usb"}).check("modem-manager")->status, "pass");
}

TEST_F(Doctor, ReplyPortHeldAndTerminalUnreachable) {
  // Takes the reply port on every address, so that doctor cannot bind it on any.
  Listener other(9005, true);
  ASSERT_TRUE(other.ok());
  const Report report = doctor({"--ip", "127.0.0.1"});
  EXPECT_EQ(report.status, 1);
  const auto port = report.check("port-9005");
  ASSERT_TRUE(port) << report.output;
  EXPECT_EQ(port->status, "fail");
  // The holder is this test itself, so the report must give its own pid, and the program has to be
  // called doctor_test.
  EXPECT_NE(port->detail.find("held by pid " + std::to_string(getpid()) + " (doctor_test)"),
            std::string::npos)
      << port->detail;
  EXPECT_NE(port->fix.find("only one program per host"), std::string::npos);
  const auto terminal = report.check("terminal");
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->status, "fail");
  // Nothing listens on port 9002 of the loopback, so the connection is refused at once and no
  // timeout is involved.
  EXPECT_NE(terminal->detail.find("127.0.0.1 port 9002 refused the connection"), std::string::npos)
      << terminal->detail;
  EXPECT_NE(terminal->fix.find("check that the terminal is on"), std::string::npos);
  EXPECT_EQ(report.check("usb-device"), std::nullopt) << "--ip alone checks no USB";
}

TEST_F(Doctor, AddressFormsTheLibraryOrTheSystemRefuses) {
  // A shortened IPv6 address, a host name and an octet with a leading zero, each with its own
  // advice. The zero matters because inet_aton reads 010 as octal, which makes it 8.
  const struct {
    const char* address;
    const char* fix;
  } cases[] = {{"fe80::1", "fe80:0:0:0:0:0:0:1, not fe80::1"},
               {"terminal.local", "write IPv4 dotted"},
               {"010.1.1.1", "drop leading zeros"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const Report report = doctor({"--ip", c.address});
    const auto address = report.check("address");
    ASSERT_TRUE(address) << report.output;
    EXPECT_EQ(address->status, "fail");
    EXPECT_NE(address->fix.find(c.fix), std::string::npos) << address->fix;
    EXPECT_EQ(report.check("terminal"), std::nullopt) << "no probe of a refused address";
  }
}

TEST_F(Doctor, AllPassWithATerminalOnEachPath) {
  make_node(0, 0, 0666);
  // Only the terminal's port is taken; port 9005 must stay free for its check to pass.
  Listener terminal(9002, false);
  ASSERT_TRUE(terminal.ok());
  const Report report = doctor({"--usb", "--ip", "127.0.0.1"});
  EXPECT_EQ(report.status, 0) << report.output;
  // Each name is first required to be present, so a check that was silently left out counts as a
  // failure.
  for (const char* name : {"usb-device", "usb-node", "usb-holders", "modem-manager", "address",
                           "port-9005", "terminal"}) {
    const auto found = report.check(name);
    ASSERT_TRUE(found) << name << " missing from " << report.output;
    EXPECT_EQ(found->status, "pass") << name << ": " << found->detail;
  }
  EXPECT_NE(report.output.find(",\"exit\":0}"), std::string::npos);
  // Without --json the same finding is printed as a line of text, with the ids and serial number
  // that the namespace's /sys gives for ttyUSB0.
  ChildProcess text({QOV_POS, "doctor", "--usb"});
  EXPECT_NE(text.read_all(20s).find("ok    usb-device: /dev/ttyUSB0 (USB VID:PID=067b:2303 SNR=A1"),
            std::string::npos);
}

TEST_F(Doctor, FirewallThatDropsTheReplyPort) {
  // Rules go only into the test's own network namespace, never the host's.
  if (std::getenv("QOV_IN_NETNS") == nullptr || access("/usr/sbin/nft", X_OK) != 0) {
    GTEST_SKIP() << "needs nft and a network namespace of the test's own";
  }
  // The single quotes keep the shell from acting on the braces and semicolons of a rule, so a
  // command must not contain a single quote itself.
  auto nft = [](const std::string& command) {
    return std::system(("/usr/sbin/nft '" + command + "'").c_str());
  };
  ASSERT_EQ(nft("add table inet qov_doctor_test"), 0);
  // A chain with this policy and no rules drops all incoming traffic, port 9005 included.
  ASSERT_EQ(nft("add chain inet qov_doctor_test input { type filter hook input priority 0; "
                "policy drop; }"),
            0);
  const auto dropping = doctor({}).check("firewall");
  // The policy stays at drop; this one rule must be enough to turn the finding into a pass.
  ASSERT_EQ(nft("add rule inet qov_doctor_test input tcp dport 9005 accept"), 0);
  const auto accepting = doctor({}).check("firewall");
  nft("delete table inet qov_doctor_test");
  // Both reports are checked only after the table has been deleted, so a failed expectation does
  // not leave the rules in force for later tests.
  ASSERT_TRUE(dropping && accepting);
  EXPECT_EQ(dropping->status, "fail") << dropping->detail;
  EXPECT_NE(dropping->fix.find("tcp dport 9005 accept"), std::string::npos);
  EXPECT_EQ(accepting->status, "pass") << accepting->detail;
}

}  // namespace

// A failure to enter the namespace does not stop the program here; it is recorded and reported
// test by test.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists: a process with threads cannot enter a mount namespace.
  g_namespace_problem = qov_test::enter_usb_namespace();
  return RUN_ALL_TESTS();
}
