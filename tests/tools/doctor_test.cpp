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
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ip/ip_address.h"
#include "serial/lock_holder.h"
#include "serial/serial.h"
#include "support/child_process.h"
#include "support/reachable.h"
#include "support/usb_namespace.h"
#include "usb/supported_devices.h"
#include "usb_namespace/device_tree.h"

using namespace std::chrono_literals;
using qov_test::ChildProcess;
namespace fs = std::filesystem;

namespace {

// Empty when main entered the private mount namespace, otherwise the reason it could not. main
// sets it once before RUN_ALL_TESTS and the tests only read it, so SetUp can turn one failed
// preparation into a skip or a failure of each test.
std::string g_namespace_problem;

// One check of doctor's JSON report.
struct Finding {
  // The tests match detail and fix mostly by substring, so the wording that doctor prints is part
  // of what they pin down: a change of a message there needs the same change here.
  std::string status, detail, fix;
};

// Keeps the raw output beside the exit status, so that an assertion about a missing check can
// print all that doctor wrote.
struct Report {
  int status;
  std::string output;

  // Parses the output anew on each call and returns a copy, so a Finding may outlive its Report.
  // The false argument makes a syntax error a discarded value instead of an exception; broken
  // JSON, no "checks" and no check of that name all come back as nullopt.
  std::optional<Finding> check(const std::string& name) const {
    const auto report = nlohmann::json::parse(output, nullptr, false);
    if (report.is_discarded() || !report.contains("checks")) return std::nullopt;
    for (const auto& c : report["checks"]) {
      if (c.value("check", "") == name) {
        // A key that is absent becomes an empty string here, so a check printed without a fix
        // still gives a Finding, and the test that looks for text in it fails on its own
        // expectation.
        return Finding{c.value("status", ""), c.value("detail", ""), c.value("fix", "")};
      }
    }
    return std::nullopt;
  }
};

// Listens on TCP port of the loopback (or of every address), as another program would.
class Listener {
 public:
  // SOCK_CLOEXEC keeps the socket out of programs started later by exec. Without it the child
  // could inherit the listening socket and appear as a second holder of the port.
  Listener(int port, bool any) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    // listen runs only if bind succeeded, so ok_ covers both. No test calls accept: the kernel
    // completes the handshake for connections waiting in the backlog, and that alone makes a
    // connect to the port succeed.
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          listen(fd_, 4) == 0;
  }
  // Closing the socket ends the listening, so the port is free again as soon as the test that
  // declared the Listener is over.
  ~Listener() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Runs the real program against the simulated /sys and /dev. Each test builds its state first,
// calls doctor() and then looks up single checks in the Report; the node it made is removed in
// TearDown, so that no test depends on the one before.
class Doctor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_namespace_problem.empty()) {
      // Where CI is set, an environment that cannot make the namespace counts as a failure, or the
      // whole suite could be skipped there unnoticed. On another machine it is only a skip. Either
      // way googletest does not run the test's body.
      if (std::getenv("CI") != nullptr) FAIL() << g_namespace_problem;
      GTEST_SKIP() << g_namespace_problem;
    }
  }
  // Runs after a failed ASSERT too, so a node cannot leak into a test that expects none. When the
  // test made no node, unlink just fails and nothing else happens.
  void TearDown() override { ::unlink(qov_test::USB_PORT); }

  // The node of the terminal, as udev would make it (a plain file stands in for the device).
  void make_node(uid_t owner, gid_t group, mode_t mode) {
    // Opening for output creates the file or empties the one that is there, so a test may call
    // make_node again to give the same node another owner and mode.
    std::ofstream(qov_test::USB_PORT).close();
    ASSERT_EQ(chown(qov_test::USB_PORT, owner, group), 0);
    // The mode is set explicitly because the one given at creation is cut by the umask: with a
    // umask of 022 a new file gets 0644, and a node meant to be 0666 would refuse other users'
    // writes.
    ASSERT_EQ(chmod(qov_test::USB_PORT, mode), 0);
  }

  // Runs doctor with args and --json, as nobody when unprivileged, under wrapper (a command
  // that runs the rest of its command line) when given.
  Report doctor(std::vector<std::string> args, bool unprivileged = false,
                std::vector<std::string> wrapper = {}) {
    // The command line is built from the outside in: wrapper, then setpriv, then the program and
    // its arguments. doctor({"--usb"}, true) thus runs setpriv with its three options, followed by
    // the reachable program's path, "doctor", "--json" and "--usb".
    std::vector<std::string> argv = wrapper;
    // Declared before process and in the function's own scope, so it is destroyed after the child
    // has been read and waited for; the program it provides must stay in place until then.
    std::optional<qov_test::ReachableProgram> reachable;
    if (unprivileged) {
      reachable.emplace(QOV_POS, QOV_LIBRARY);
      // Changing the user and group ids leaves the supplementary groups as they were. They are
      // cleared as well, since a group inherited from root's session could open a node that the
      // test means to be closed to this user.
      argv.insert(argv.end(),
                  {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    argv.insert(argv.end(), {reachable ? reachable->path : QOV_POS, "doctor", "--json"});
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess process(argv);
    // The output is read to its end before the exit is waited for. In the other order a child with
    // more to say than its output channel holds would block in write and never exit.
    const std::string output = process.read_all(20s);
    return {process.wait_exit(5s), output};
  }
};

TEST_F(Doctor, MissingDeviceNodeAndUnsupportedDevices) {
  // Two situations at once: an unsupported modem that has its node, and the supported ttyUSB0 of
  // the namespace that has none. One usb-device finding must tell of both, because either could be
  // the reason that no terminal is found.
  qov_usb_sim::DeviceTree("").add_cdc_acm("ttyACM7", "1-7", {"1234", "5678", "", "Other", "Modem"});
  std::ofstream("/dev/ttyACM7").close();
  const Report report = doctor({"--usb"});
  ::unlink("/dev/ttyACM7");
  EXPECT_EQ(report.status, 1);
  const auto device = report.check("usb-device");
  // Stops the test before the optional is dereferenced, and shows the output that lacked the
  // check.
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

// qov-pos reads the ports itself (the library's discovery is not exported): it must list what
// the library finds, in the library's order, with the same identities.
TEST_F(Doctor, PortsAsTheLibraryFindsThem) {
  // One port of each kind the listing has to tell apart: USB CDC, USB serial, a plain port with a
  // PNP id, a plain port without one, and ttyS9, which gets a device file but no entry in the
  // tree.
  qov_usb_sim::DeviceTree tree("");
  tree.add_cdc_acm("ttyACM3", "1-3", {"1234", "5678", "", "", ""});
  tree.add_usb_serial("ttyUSB4", "1-4", {"067b", "23a3", "", "Maker", "Cable"});
  tree.add_plain_serial("ttyS1", "00:05", "PNP0501");
  tree.add_plain_serial("ttyS2", "00:06", "");
  const std::vector<std::string> made = {"ttyACM3", "ttyUSB4", "ttyS1", "ttyS2", "ttyS9"};
  for (const std::string& name : made) tree.add_device_file(name);
  ChildProcess process({QOV_POS, "ports", "--json"});
  const auto listed = nlohmann::json::parse(process.read_all(20s), nullptr, false);
  process.wait_exit(5s);
  // Taken in this process while the nodes still exist, so that both lists describe the same state.
  // The nodes are removed right after it and before the first assertion, which could otherwise
  // leave the test early and leave them behind.
  const std::vector<serial::PortInfo> library = serial::list_ports();
  for (const std::string& name : made) ::unlink(("/dev/" + name).c_str());
  ASSERT_FALSE(listed.is_discarded());
  // At least, not exactly: the library may also list ports that this test did not add. The lower
  // bound keeps the comparison below from succeeding on two empty lists.
  ASSERT_GE(library.size(), made.size());
  ASSERT_EQ(listed["ports"].size(), library.size()) << listed.dump();
  for (size_t i = 0; i < library.size(); ++i) {
    SCOPED_TRACE(library[i].port);
    // Compared index by index, so a port that is right but out of place fails as well.
    const auto& port = listed["ports"][i];
    EXPECT_EQ(port.value("port", ""), library[i].port);
    EXPECT_EQ(port.value("hardware_id", ""), library[i].hardware_id);
    EXPECT_EQ(port.value("description", ""), library[i].description);
    // PortInfo carries no such flag, so the expected value is computed from the shared list of
    // supported devices.
    EXPECT_EQ(port.value("supported", false), qov_pos_usb::is_supported_device(library[i]));
  }
}

TEST_F(Doctor, NodeThisUserCannotOpen) {
  // The group's number differs between systems, so it is looked up by name. A system without a
  // dialout group fails here.
  const group* dialout = getgrnam("dialout");
  ASSERT_NE(dialout, nullptr);
  // The user nobody is neither the owner nor, with its groups cleared, in dialout. That leaves the
  // bits for others, which in 0660 grant nothing.
  make_node(0, dialout->gr_gid, 0660);
  const Report as_user = doctor({"--usb"}, true);
  const auto node = as_user.check("usb-node");
  ASSERT_TRUE(node) << as_user.output;
  EXPECT_EQ(node->status, "fail");
  EXPECT_NE(node->detail.find("owner root, group dialout, mode -rw-rw----; this user (nobody) "
                              "cannot open it"),
            std::string::npos)
      << node->detail;
  // The group already has read and write access here, so joining it is enough and the node itself
  // need not change.
  EXPECT_NE(node->fix.find("sudo usermod -aG dialout nobody"), std::string::npos) << node->fix;
  EXPECT_EQ(as_user.status, 1);

  // With 0600 and group root, no membership would help: the fix has to give the node another group
  // and mode.
  make_node(0, 0, 0600);
  const auto private_node = doctor({"--usb"}, true).check("usb-node");
  ASSERT_TRUE(private_node);
  EXPECT_NE(private_node->fix.find("GROUP=\"dialout\", MODE=\"0660\""), std::string::npos);

  // The same 0600 node passes for root, which shows that the check depends on who runs doctor and
  // not on the mode alone.
  const auto as_root = doctor({"--usb"}).check("usb-node");
  ASSERT_TRUE(as_root);
  EXPECT_EQ(as_root->status, "pass") << as_root->detail;
}

TEST_F(Doctor, PortLockedByAnotherProcess) {
  // The mode lets everyone in, so what the checks find comes from the holder and not from
  // permissions.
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
  // The same node passes once the holder is gone, so the failure above was about the lock holder
  // alone.
  EXPECT_EQ(doctor({"--usb"}).check("usb-holders")->status, "pass");

  // Open without a lock: worth a warning, not a failure.
  ChildProcess reader({"/bin/sh", "-c", "exec sleep 30 < /dev/ttyUSB0"});
  std::optional<Finding> open_only;
  // Until the exec the process still bears the shell's name, so doctor is run again until it
  // reports sleep, at most 100 times. If that never happens, the last finding goes on to the
  // assertions and fails there.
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
  // mkdtemp replaces the X's in place, so from here on pattern is the name of the new directory;
  // it serves as such for the copy and for remove_all.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string manager = std::string(pattern) + "/ModemManager";
  // Linux names a process after the file it executes, cut to 15 characters. A copy of sleep called
  // ModemManager, 12 characters long, therefore looks like the modem manager in the process table.
  fs::copy_file("/bin/sleep", manager);
  fs::permissions(manager, fs::perms::owner_all);
  {
    // The braces end this process's scope before the last check, which expects to find no modem
    // manager running.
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
  // Held by the test process itself, hence getpid() and the name doctor_test in the expected
  // detail: renaming the test binary changes that text.
  Listener other(9005, true);
  ASSERT_TRUE(other.ok());
  const Report report = doctor({"--ip", "127.0.0.1"});
  EXPECT_EQ(report.status, 1);
  const auto port = report.check("port-9005");
  ASSERT_TRUE(port) << report.output;
  EXPECT_EQ(port->status, "fail");
  EXPECT_NE(port->detail.find("held by pid " + std::to_string(getpid()) + " (doctor_test)"),
            std::string::npos)
      << port->detail;
  EXPECT_NE(port->fix.find("only one program per host"), std::string::npos);
  const auto terminal = report.check("terminal");
  ASSERT_TRUE(terminal);
  // Nothing listens on 9002, so the loopback answers the probe with a reset at once: a refusal and
  // not a time-out.
  EXPECT_EQ(terminal->status, "fail");
  EXPECT_NE(terminal->detail.find("127.0.0.1 port 9002 refused the connection"), std::string::npos)
      << terminal->detail;
  EXPECT_NE(terminal->fix.find("check that the terminal is on"), std::string::npos);
  EXPECT_EQ(report.check("usb-device"), std::nullopt) << "--ip alone checks no USB";
}

TEST_F(Doctor, AddressFormsTheLibraryOrTheSystemRefuses) {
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

// doctor checks the form itself (the library's check is not exported): it must agree with it.
TEST_F(Doctor, AddressFormsAsTheLibraryJudgesThem) {
  // Covers the edges of the form: 255 and 256, too few and too many parts, leading zeros,
  // surrounding blanks, upper case, a shortened address, nine groups, a group of five digits and
  // the empty string. The library decides which are valid; none is listed here as right or wrong.
  for (const char* address :
       {"192.168.1.20", "0.0.0.0", "255.255.255.255", "256.1.1.1", "1.2.3", "1.2.3.4.5", "01.2.3.4",
        "0001.2.3.4", " 1.2.3.4", "1.2.3.4 ", "fe80:0:0:0:0:0:0:1", "fe80:0:0:0:0:0:0:abcd",
        "FE80:0:0:0:0:0:0:1", "fe80::1", "1:2:3:4:5:6:7:8:9", "fe80:0:0:0:0:0:0:12345", ""}) {
    SCOPED_TRACE(address);
    const auto found = doctor({"--ip", address}).check("address");
    ASSERT_TRUE(found);
    // Only this phrase counts as a refusal of the form. The address check may fail for another
    // reason, and that must not be mistaken for a disagreement with the library.
    const bool refused =
        found->detail.find("is not a form the library accepts") != std::string::npos;
    EXPECT_EQ(refused, !qov_pos_ip::is_ip_valid(address)) << found->detail;
  }
}

TEST_F(Doctor, AllPassWithATerminalOnEachPath) {
  make_node(0, 0, 0666);
  // Plays the terminal: its backlog completes doctor's probe of 9002. Port 9005 is left free, or
  // port-9005 would fail.
  Listener terminal(9002, false);
  ASSERT_TRUE(terminal.ok());
  const Report report = doctor({"--usb", "--ip", "127.0.0.1"});
  EXPECT_EQ(report.status, 0) << report.output;
  for (const char* name : {"usb-device", "usb-node", "usb-holders", "modem-manager", "address",
                           "port-9005", "terminal"}) {
    const auto found = report.check(name);
    ASSERT_TRUE(found) << name << " missing from " << report.output;
    EXPECT_EQ(found->status, "pass") << name << ": " << found->detail;
  }
  // Pins the exit code inside the JSON to the process's own status, and as the last key of the
  // object.
  EXPECT_NE(report.output.find(",\"exit\":0}"), std::string::npos);
  ChildProcess text({QOV_POS, "doctor", "--usb"});
  EXPECT_NE(text.read_all(20s).find("ok    usb-device: /dev/ttyUSB0 (USB VID:PID=067b:2303 SNR=A1"),
            std::string::npos);
}

// Rules go only into the test's own network namespace, never the host's.
class Firewall : public Doctor {
 protected:
  void SetUp() override {
    Doctor::SetUp();
    // Both are needed: the variable says that the process was started in a network namespace of
    // its own, and without nft there is nothing to load rules with.
    if (std::getenv("QOV_IN_NETNS") == nullptr || access("/usr/sbin/nft", X_OK) != 0) {
      GTEST_SKIP() << "needs nft and a network namespace of the test's own";
    }
  }
  void TearDown() override {
    nft("flush ruleset");
    Doctor::TearDown();
  }
  // The command passes through a shell, so a fix printed by doctor is read as it would be when
  // typed. Only standard output is dropped, so nft's error messages still show; 0 means that it
  // succeeded.
  static int nft(const std::string& command) {
    return std::system(("/usr/sbin/nft " + command + " >/dev/null").c_str());
  }
  // Loads ruleset (nft's own syntax) in place of whatever was there.
  void load(const std::string& ruleset) {
    ASSERT_EQ(nft("flush ruleset"), 0);
    const std::string file = "/tmp/qov-doctor-ruleset-" + std::to_string(getpid());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before nft reads it.
    std::ofstream(file) << ruleset;
    const int loaded = nft("-f " + file);
    ::unlink(file.c_str());
    ASSERT_EQ(loaded, 0) << ruleset;
  }
};

// A terminal at an address of a test network: the probe of its port fails at once, with no
// route, and no rule about the loopback applies to it.
constexpr const char* TERMINAL = "192.0.2.7";

TEST_F(Firewall, JudgesTheTerminalsConnectionAsNftWould) {
  // Puts the rules in a single input chain. The chain takes handle 1 of the table, so the first
  // rule has handle 2 and the second handle 3: that is why the drop of 9005 after the accept of 22
  // is expected with handle 3.
  const auto input = [](const std::string& policy, const std::string& rules) {
    return "table inet t {\n chain input {\n  type filter hook input priority 0; policy " + policy +
           ";\n" + rules + "\n }\n}\n";
  };
  const struct {
    const char* name;
    std::string ruleset;
    const char* status;
    const char* detail;  // in the detail when not empty
  } cases[] = {
      {"a drop of another port", input("accept", "tcp dport 23 drop"), "pass", ""},
      {"a range that accepts it", input("drop", "tcp dport 9000-9010 accept"), "pass", ""},
      {"established only, loopback, then a set with it",
       input("drop",
             "ct state established,related accept\nct state invalid drop\n"
             "iifname \"lo\" accept\nudp dport 9005 drop\ntcp dport { 22, 9005 } accept"),
       "pass", ""},
      {"a named set",
       "table ip t {\n set ok { type inet_service; elements = { 80, 9005 }; }\n"
       " chain input { type filter hook input priority 0; policy drop;\n"
       "  tcp dport @ok accept; }\n}\n",
       "pass", ""},
      {"its source's network", input("drop", "ip saddr 192.0.2.0/24 accept"), "pass", ""},
      {"a verdict map and a jump",
       "table inet t {\n chain input { type filter hook input priority 0; policy drop;\n"
       "  ct state vmap { established : accept, new : jump open }; }\n"
       " chain open { tcp dport 9005 accept; }\n}\n",
       "pass", ""},
      {"a drop of 9005", input("accept", "tcp dport 22 accept\ntcp dport 9005 drop"), "fail",
       "the nft rule \"tcp dport 9005 drop\" (chain input of table inet t, handle 3) drops"},
      {"a range that rejects it", input("accept", "tcp dport 9000-9010 reject"), "fail",
       "\"tcp dport 9000-9010 reject\" (chain input of table inet t, handle 2) rejects"},
      {"a drop policy and no accept", input("drop", "tcp dport 22 accept"), "fail",
       "the policy drop of chain input of table inet t drops a TCP connection from 192.0.2.7"},
      {"an accept of another network", input("drop", "ip saddr 10.0.0.0/8 accept"), "fail",
       "the policy drop"},
      {"a drop in a chain it jumps to",
       "table inet t {\n chain input { type filter hook input priority 0; jump sub; }\n"
       " chain sub { tcp dport { 9005, 9006 } drop; }\n}\n",
       "fail", "\"tcp dport { 9005, 9006 } drop\" (chain sub of table inet t, handle"},
      {"an accept in an earlier chain does not stop a later one",
       "table inet early { chain input { type filter hook input priority -10; tcp dport 9005 "
       "accept; }; }\ntable ip late { chain input { type filter hook input priority 10; policy "
       "drop; }; }\n",
       "fail", "the policy drop of chain input of table ip late"},
      {"an accept on one interface", input("drop", "iifname \"eth0\" accept"), "warn",
       "depending on the interface it comes in on (meta iifname)"},
      {"a rate limit", input("accept", "limit rate 1/second drop"), "warn",
       "depending on a rate limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.ruleset);
    const auto found = doctor({"--ip", TERMINAL}).check("firewall");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->status, c.status) << found->detail;
    // An empty expected detail is found at position 0 of any string, so the passing cases need no
    // exception here.
    EXPECT_NE(found->detail.find(c.detail), std::string::npos) << found->detail;
    if (found->status == "pass") continue;
    // The fix accepts the terminal before the rule that stops it, and then the check passes.
    EXPECT_NE(found->fix.find("ip saddr 192.0.2.7 tcp dport 9005 accept"), std::string::npos)
        << found->fix;
    const std::string prefix = "accept it before: nft ";  // as root, which needs no sudo
    ASSERT_EQ(found->fix.rfind(prefix, 0), 0u) << found->fix;
    // What is left after the prefix are nft's arguments, run as printed. The rule has to land
    // ahead of the one that stops the terminal: an accept appended after a drop would never be
    // reached.
    ASSERT_EQ(nft(found->fix.substr(prefix.size())), 0) << found->fix;
    const auto mended = doctor({"--ip", TERMINAL}).check("firewall");
    ASSERT_TRUE(mended);
    EXPECT_EQ(mended->status, "pass") << found->fix << " left: " << mended->detail;
  }
}

// Where nft's JSON of the whole ruleset does not parse (as nft 1.0.6 may write it for a dormant
// table), doctor reads the other tables one by one: here an nft whose "-j list ruleset" prints
// broken JSON, in a mount namespace of doctor's own.
TEST_F(Firewall, TableByTableWhereTheWholeJsonDoesNotParse) {
  // The dormant table comes first and has a drop policy, so a reader that ignored the flag would
  // blame it. The rule that really applies is in the second table.
  load(
      "table inet t { flags dormant; chain input { type filter hook input priority 0; policy "
      "drop; }; }\ntable ip u { chain input { type filter hook input priority 0; tcp dport 9005 "
      "drop; }; }\n");
  const std::vector<std::string> broken_json = {
      "/usr/bin/unshare",
      "-m",
      "/bin/sh",
      "-c",
      "cp /usr/sbin/nft /tmp/nft.$$ && mount -t tmpfs none /usr/sbin && "
      "mv /tmp/nft.$$ /usr/sbin/nft.real && "
      "printf '#!/bin/sh\\n[ \"$*\" = \"-j list ruleset\" ] && { echo \"{\\\"nftables\\\": "
      "[{\\\"table\\\": {\\\"flags\\\": \"; exit 0; }\\nexec /usr/sbin/nft.real "
      "\"$@\"\\n' >/usr/sbin/nft && chmod 755 /usr/sbin/nft && exec \"$@\"",
      "sh"};
  const auto found = doctor({"--ip", TERMINAL}, false, broken_json).check("firewall");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, "fail") << found->detail;
  EXPECT_NE(found->detail.find("\"tcp dport 9005 drop\" (chain input of table ip u, handle 2)"),
            std::string::npos)
      << found->detail;
  EXPECT_EQ(found->detail.find("table inet t"), std::string::npos)
      << "a dormant table filters nothing";
}

TEST_F(Firewall, WithoutAnAddressEitherFamilyMayCarryTheTerminal) {
  // Without --ip the terminal's family is unknown. A drop for IPv6 alone stops it only if it uses
  // IPv6, hence a warning; table inet covers both families, so no terminal gets through and the
  // check fails.
  load("table ip6 t { chain input { type filter hook input priority 0; policy drop; }; }\n");
  const auto v6_only = doctor({}).check("firewall");
  load("table inet t { chain input { type filter hook input priority 0; policy drop; }; }\n");
  const auto both = doctor({}).check("firewall");
  ASSERT_TRUE(v6_only && both);
  EXPECT_EQ(v6_only->status, "warn") << v6_only->detail;
  EXPECT_NE(v6_only->detail.find("over IPv6"), std::string::npos) << v6_only->detail;
  EXPECT_EQ(both->status, "fail") << both->detail;
  // With no address to name, the rule accepts port 9005 from any source.
  EXPECT_NE(both->fix.find("accept it before: nft add rule inet t input tcp dport 9005 accept"),
            std::string::npos)
      << both->fix;
}

TEST_F(Doctor, WithoutNftTheRulesOfIptablesSave) {
  // A host with iptables and no nft: in a mount namespace of doctor's own, /usr/sbin holds only
  // an iptables-save that prints these rules.
  char pattern[] = "/tmp/qov-doctor-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string rules = std::string(pattern) + "/rules";
  std::ofstream(rules) << "*filter\n:INPUT DROP [0:0]\n:FORWARD ACCEPT [0:0]\n"
                          ":OUTPUT ACCEPT [0:0]\n-A INPUT -i lo -j ACCEPT\n"
                          "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n"
                          "-A INPUT -p tcp -m tcp --dport 9000:9010 -j REJECT\nCOMMIT\n";
  // The rules file's path is passed as $0 and printed into the script, which then shows that file
  // whatever arguments it gets. The tmpfs hides the rest of /usr/sbin, nft included, from doctor
  // alone.
  const std::vector<std::string> iptables_only = {
      "/usr/bin/unshare",
      "-m",
      "/bin/sh",
      "-c",
      "mount -t tmpfs none /usr/sbin && printf '#!/bin/sh\\nexec cat %s\\n' \"$0\" "
      ">/usr/sbin/iptables-save && chmod 755 /usr/sbin/iptables-save && exec \"$@\"",
      rules};
  const auto found = doctor({"--ip", "192.0.2.7"}, false, iptables_only).check("firewall");
  fs::remove_all(pattern);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, "fail") << found->detail;
  EXPECT_NE(found->detail.find("the iptables rule \"-A INPUT -p tcp -m tcp --dport 9000:9010 -j "
                               "REJECT\" (chain INPUT, rule 3) rejects"),
            std::string::npos)
      << found->detail;
  // Inserting at position 3 moves the reject to 4, so the accept is met first.
  EXPECT_EQ(found->fix,
            "accept it before: iptables -I INPUT 3 -s 192.0.2.7 -p tcp --dport 9005 -j ACCEPT");
}

TEST_F(Doctor, WithoutOptionsAHostWithoutUsbSkipsTheUsbChecks) {
  // A /sys/class/tty with no tty at all, in a mount namespace of doctor's own.
  const std::vector<std::string> no_ttys = {"/usr/bin/unshare",
                                            "-m",
                                            "/bin/sh",
                                            "-c",
                                            "mount -t tmpfs none /sys/class/tty && exec \"$@\"",
                                            "sh"};
  const Report report = doctor({}, false, no_ttys);
  for (const char* name : {"usb-device", "usb-node", "usb-holders"}) {
    const auto found = report.check(name);
    ASSERT_TRUE(found) << name << " missing from " << report.output;
    EXPECT_EQ(found->status, "skip") << name;
    EXPECT_NE(found->detail.find("no supported USB terminal"), std::string::npos) << found->detail;
  }
  EXPECT_EQ(report.check("modem-manager")->status, "pass");
  // A skipped check does not count against the exit status.
  EXPECT_EQ(report.status, 0) << report.output;
  // Asked for USB, the missing terminal is a failure, and what depends on it is skipped.
  const Report usb = doctor({"--usb"}, false, no_ttys);
  EXPECT_EQ(usb.check("usb-device")->status, "fail");
  EXPECT_EQ(usb.check("usb-node")->status, "skip");
  EXPECT_EQ(usb.check("usb-holders")->status, "skip");
  EXPECT_EQ(usb.status, 1);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists: a process with threads cannot enter a mount namespace.
  g_namespace_problem = qov_test::enter_usb_namespace();
  return RUN_ALL_TESTS();
}
