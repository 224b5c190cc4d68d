// qov-pos doctor: one line for each thing that most often stops a terminal from answering,
// with what to do about it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "exit_codes.h"
#include "firewall.h"
#include "output.h"
#include "serial_ports.h"
#include "system_facts.h"
#include "text.h"
#include "util/posix.h"

namespace qov_cli {

namespace {

namespace fs = std::filesystem;

// The messages further down spell out 9002, 9005 and 3 s as literal text, so a change to one of
// these constants has to be carried into them by hand.
constexpr int REQUEST_PORT = 9002;
constexpr int REPLY_PORT = 9005;
constexpr std::chrono::milliseconds TERMINAL_LIMIT{3000};
// Applies to each run of an outside tool by itself, not to their sum: reading one firewall can
// take several runs, each with its own 3 seconds.
constexpr std::chrono::milliseconds TOOL_LIMIT{3000};

// warn: worth knowing, but not what stops a transaction by itself.
enum class Status { pass, warn, fail, skip };

// One line of the report. Every check function appends its results to a shared vector, and the
// order of appending is the order of printing. The fix is empty where there is nothing to do; the
// text report then leaves its line out, while the JSON report still carries the empty string.
struct Check {
  std::string name;
  Status status;
  std::string detail;
  std::string fix;
};

// With neither usb nor ip set, run_doctor looks at both sides, but then a missing USB terminal is
// not held against the host.
struct DoctorOptions {
  bool usb = false;
  std::optional<std::string> ip;
  bool json = false;
};

Check passed(const std::string& name, const std::string& detail) {
  return {name, Status::pass, detail, ""};
}

Check failed(const std::string& name, const std::string& detail, const std::string& fix) {
  return {name, Status::fail, detail, fix};
}

// The separator goes in front of a part only once there is text, so {"a", "b"} gives "a, b" and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

// Only trailing spaces go; leading ones and other white space stay.
std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// --- USB -----------------------------------------------------------------------------------

// Serial ttys the kernel has made (ttyUSB, ttyACM) whose node is missing from /dev.
std::vector<std::string> ttys_without_node() {
  std::vector<std::string> missing;
  std::error_code error;
  // Both the constructor and increment report through error instead of throwing. If /sys/class/tty
  // cannot be read the loop does not run and the list is empty, so a host without it looks like
  // one with no missing nodes.
  for (fs::directory_iterator it("/sys/class/tty", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    const bool usb_serial = name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0;
    std::error_code ignored;
    // A failed look at the node also counts as missing, since exists returns false when it sets
    // the error code.
    if (usb_serial && !fs::exists("/dev/" + name, ignored)) missing.push_back(name);
  }
  // Directory order is arbitrary; sorting keeps the report stable and decides which tty the fix
  // names as its example.
  std::sort(missing.begin(), missing.end());
  return missing;
}

// The port the library would choose, as the check of it. Without a supported terminal the check
// fails when USB was asked for (required) or when the kernel has a tty that /dev lacks; otherwise
// this host may simply have none, and the check is skipped.
std::optional<SerialPort> check_usb_device(bool required, std::vector<Check>& checks) {
  std::vector<SerialPort> ports;
  try {
    ports = serial_ports();
  } catch (const std::system_error& e) {
    checks.push_back(failed("usb-device",
                            std::string("the serial ports cannot be listed: ") + e.what(),
                            "the library cannot find the terminal either: check /dev"));
    return std::nullopt;
  }
  std::vector<std::string> unsupported;
  for (const SerialPort& port : ports) {
    // The first supported port ends the search, so the order given by serial_ports decides which
    // one is reported, and unsupported devices seen before it are not mentioned.
    if (is_supported_terminal(port)) {
      checks.push_back(passed("usb-device", port.port + " (" + trimmed(port.hardware_id) + ", " +
                                                port.description + ")"));
      return port;
    }
    // Only ports whose identity starts this way are named as unsupported; built-in serial ports
    // without a USB identity would just be noise here.
    if (port.hardware_id.rfind("USB VID:PID=", 0) == 0) {
      unsupported.push_back(port.port + " (" + trimmed(port.hardware_id) + ")");
    }
  }
  std::string detail = "no supported USB terminal";
  if (!unsupported.empty()) detail += "; unsupported USB serial devices seen: " + join(unsupported);
  const std::vector<std::string> missing = ttys_without_node();
  // Comes before the test of required: a tty known to the kernel but absent from /dev is a fault
  // of this host, so it fails even in a run that did not ask for USB.
  if (!missing.empty()) {
    detail += "; the kernel has " + join(missing) + " but /dev has no node for it";
    checks.push_back(failed("usb-device", detail,
                            "udev did not make the node: see `udevadm info /sys/class/tty/" +
                                missing.front() + "` and the udev rules"));
  } else if (required) {
    checks.push_back(failed("usb-device", detail,
                            std::string("plug the terminal in (supported USB identities: ") +
                                supported_identities() +
                                "); `dmesg | tail` shows whether a driver took it"));
  } else {
    checks.push_back({"usb-device", Status::skip,
                      detail + " (none is needed for a terminal on the network; doctor --usb "
                               "requires one)",
                      ""});
  }
  return std::nullopt;
}

// An account without an entry in the user database, as is common in containers, is shown by its
// number. The result is a copy, which matters because getpwuid reuses its buffer on the next call.
std::string user_name(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid) {
  const group* entry = ::getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

// Writes the mode the way ls does, from the owner's read bit 0400 down to the others' execute bit
// 0001. A character device with mode 0660 gives "crw-rw----". Types other than character device
// and regular file show as "?", and the set-id and sticky bits are not shown.
std::string mode_text(mode_t mode) {
  std::string text = S_ISCHR(mode) ? "c" : S_ISREG(mode) ? "-" : "?";
  const char* letters = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) text += (mode & (0400 >> bit)) ? letters[bit] : '-';
  return text;
}

// Asks about the groups this process runs with, which are fixed at login. listed_in_group asks the
// database instead, and access_fix compares the two to tell a stale session from a missing
// membership.
bool in_session_groups(gid_t gid) {
  if (::getegid() == gid) return true;
  std::vector<gid_t> groups(static_cast<size_t>(std::max(0, ::getgroups(0, nullptr))));
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  return std::find(groups.begin(), groups.begin() + std::max(0, n), gid) != groups.end();
}

// Whether the account is a member of gid in the group database.
bool listed_in_group(const std::string& user, gid_t gid) {
  const group* entry = ::getgrgid(gid);
  if (entry == nullptr) return false;
  for (char** member = entry->gr_mem; *member != nullptr; ++member) {
    if (user == *member) return true;
  }
  // The member list of a group usually leaves out the users who have it as their primary group, so
  // that is looked up from the account's side.
  const passwd* account = ::getpwnam(user.c_str());
  return account != nullptr && account->pw_gid == gid;
}

// Picks one piece of advice, in order: the node gives its group too little, the user was added to
// the group after this session began, or the user is not in the group. Called only once the node
// has proved not to be openable.
std::string access_fix(const std::string& path, const struct stat& node) {
  const std::string user = user_name(::geteuid());
  const std::string group = group_name(node.st_gid);
  // Both group bits, read 040 and write 020, must be set. Mode 0640 leaves 040 after the mask, so
  // joining the group would not help and the mode itself has to change.
  if ((node.st_mode & 060) != 060) {
    return "give this user read and write access to " + path +
           ", e.g. a udev rule with GROUP=\"dialout\", MODE=\"0660\"";
  }
  if (listed_in_group(user, node.st_gid) && !in_session_groups(node.st_gid)) {
    return user + " is in group " + group + " but this session is not: log in again";
  }
  return "add the user to group " + group + ": sudo usermod -aG " + group + " " + user +
         ", then log in again";
}

// Returns the node's status even when this user cannot open it, because the checks for holders and
// for ModemManager need only its device and inode numbers. Nothing comes back only when stat
// fails.
std::optional<struct stat> check_usb_node(const std::string& path, std::vector<Check>& checks) {
  struct stat node {};
  if (::stat(path.c_str(), &node) != 0) {
    checks.push_back(failed("usb-node", path + ": " + qov_sys::error_text(errno),
                            "replug the terminal; the node went away"));
    return std::nullopt;
  }
  // AT_EACCESS tests with the effective user and group, the ones a real open would use; without it
  // the real ids would be tested, and the answer could differ in a set-id process.
  const bool can_open = ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
  const std::string detail = path + ": owner " + user_name(node.st_uid) + ", group " +
                             group_name(node.st_gid) + ", mode " + mode_text(node.st_mode) +
                             "; this user (" + user_name(::geteuid()) + ") " +
                             (can_open ? "can" : "cannot") + " open it for reading and writing";
  checks.push_back(can_open ? passed("usb-node", detail)
                            : failed("usb-node", detail, access_fix(path, node)));
  return node;
}

// A lock makes the library's open fail; a process that only has the port open (a terminal
// program, or the simulator's own end of its line) may read bytes meant for the library.
void check_usb_holders(const std::string& path, const struct stat& node,
                       std::vector<Check>& checks) {
  // Processes are matched by device and inode rather than by path, so one that opened the port
  // through another name, such as a /dev/serial link, is still found.
  const std::vector<ProcessRef> lockers = processes_locking(node.st_dev, node.st_ino);
  std::vector<ProcessRef> others;
  // A process with a lock also has the port open and would appear in both lists. Dropping it here
  // leaves in others just those that hold the port without a lock.
  for (const ProcessRef& process : processes_holding(node.st_dev, node.st_ino)) {
    const bool locking = std::any_of(lockers.begin(), lockers.end(),
                                     [&](const ProcessRef& p) { return p.pid == process.pid; });
    if (!locking) others.push_back(process);
  }
  if (!lockers.empty()) {
    checks.push_back(
        failed("usb-holders", path + " is held by " + describe(lockers) + ", with a lock",
               "close that program (or end it: kill " + std::to_string(lockers.front().pid) +
                   "); while it holds the port the library fails with \"Unable to open USB serial "
                   "port.\" (code 1)"));
  } else if (!others.empty()) {
    checks.push_back({"usb-holders", Status::warn,
                      path + " is open in " + describe(others) +
                          ", without a lock: it may read the terminal's replies",
                      "close that program unless it is meant to be on the line"});
  } else {
    checks.push_back(
        passed("usb-holders", "no other process has " + path + " open (that this user can see)"));
  }
}

// Looks up the device in udev's database, where a character device has a file named by its major
// and minor numbers: ttyUSB0, with major 188 and minor 0, is c188:0. Lines starting with E: hold
// its properties. A file that cannot be opened yields no lines, so the device counts as not
// tagged.
bool udev_ignores(const struct stat& node) {
  if (!S_ISCHR(node.st_mode)) return false;
  std::ifstream in("/run/udev/data/c" + std::to_string(major(node.st_rdev)) + ":" +
                   std::to_string(minor(node.st_rdev)));
  std::string line;
  while (std::getline(in, line)) {
    if (line == "E:ID_MM_DEVICE_IGNORE=1") return true;
  }
  return false;
}

void check_modem_manager(const std::optional<struct stat>& node, std::vector<Check>& checks) {
  const std::vector<ProcessRef> managers = processes_named("ModemManager");
  if (managers.empty()) {
    checks.push_back(passed("modem-manager", "no modem manager runs"));
    return;
  }
  const std::string runs = "ModemManager runs (" + describe(managers) + ")";
  // The node has to be present before it is dereferenced; without one there is no device number to
  // look up a tag by.
  if (node && udev_ignores(*node)) {
    checks.push_back(passed("modem-manager", runs + "; the device is tagged to be ignored"));
    return;
  }
  checks.push_back(failed(
      "modem-manager",
      runs + " and may probe the terminal with AT commands; the device is not tagged to be ignored",
      "sudo systemctl stop ModemManager, or a udev rule such as ATTRS{idVendor}==\"05c6\", "
      "ENV{ID_MM_DEVICE_IGNORE}=\"1\""));
}

// A skipped check still gets its line, so that the report shows which checks did not run and why.
Check skipped(const std::string& name, const std::string& reason) {
  return {name, Status::skip, reason, ""};
}

// The checks of the device's node and its holders run only on a device that is there.
void check_usb(bool required, std::vector<Check>& checks) {
  // The steps feed each other: the port found here gives the path for the node check, and the
  // node's status gives the numbers for the checks of holders and of ModemManager.
  const std::optional<SerialPort> port = check_usb_device(required, checks);
  std::optional<struct stat> node;
  if (port) {
    node = check_usb_node(port->port, checks);
  } else {
    checks.push_back(skipped("usb-node", "no supported USB terminal to look at"));
  }
  if (port && node) {
    check_usb_holders(port->port, *node, checks);
  } else {
    checks.push_back(skipped("usb-holders", port ? "the node of " + port->port + " cannot be read"
                                                 : "no supported USB terminal to look at"));
  }
  check_modem_manager(node, checks);
}

// --- IP ------------------------------------------------------------------------------------

// A socket address of the terminal at port, or nothing for a form the system refuses.
std::optional<sockaddr_storage> socket_address(const std::string& address, int port) {
  sockaddr_storage storage{};
  // Both pointers view the same zeroed storage, and just one of them is filled in. The family
  // written there tells later code which view holds. inet_pton takes numeric addresses only, so no
  // name is ever looked up.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    return std::nullopt;
  }
  return storage;
}

// Every family but AF_INET is measured as IPv6, so the family must have been set to one of the two
// before this is called.
socklen_t length_of(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

std::optional<sockaddr_storage> check_address(const std::string& address,
                                              std::vector<Check>& checks) {
  if (!library_accepts_address(address)) {
    checks.push_back(failed("address", address + " is not a form the library accepts",
                            "write IPv4 dotted (192.168.1.20) or IPv6 in full, eight groups in "
                            "lower case (fe80:0:0:0:0:0:0:1, not fe80::1)"));
    return std::nullopt;
  }
  std::optional<sockaddr_storage> terminal = socket_address(address, REQUEST_PORT);
  if (!terminal) {
    checks.push_back(failed("address",
                            address + " passes the library's form check but the "
                                      "system refuses it",
                            "drop leading zeros from IPv4 fields (10.1.1.1, not 010.1.1.1)"));
    return std::nullopt;
  }
  checks.push_back(passed("address", address + " is a form the library accepts"));
  return terminal;
}

// Tries what the library has to do, binding the reply port, and then lets it go: fd closes the
// socket on every way out, so doctor does not hold the port itself afterwards.
void check_reply_port(int family, std::vector<Check>& checks) {
  // Zeroed storage means the wildcard address in both families, so the bind covers all local
  // addresses.
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&any)->sin_port = htons(REPLY_PORT);
  } else {
    reinterpret_cast<sockaddr_in6*>(&any)->sin6_port = htons(REPLY_PORT);
  }
  qov_sys::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  // SO_REUSEADDR keeps old connections in TIME_WAIT from making the port look taken. On Linux a
  // socket that is listening still makes the bind fail with EADDRINUSE.
  if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    checks.push_back(failed("port-9005", "socket: " + qov_sys::error_text(errno), "see the error"));
    return;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), length_of(any)) == 0) {
    checks.push_back(passed("port-9005", "TCP port 9005 is free for the terminal's replies"));
    return;
  }
  // Kept at once, because later calls may overwrite errno before it is compared and printed.
  const int error = errno;
  if (error != EADDRINUSE) {
    checks.push_back(failed("port-9005", "bind port 9005: " + qov_sys::error_text(error),
                            "the library needs to listen on TCP port 9005"));
    return;
  }
  // The listeners are looked up only after the bind has failed, to name the culprit. An empty list
  // does not mean the port is free: the owner may belong to another user.
  const std::vector<ProcessRef> holders = tcp_listeners(REPLY_PORT);
  checks.push_back(failed(
      "port-9005",
      "TCP port 9005 is held by " +
          (holders.empty() ? std::string("a process this user cannot see") : describe(holders)),
      "stop that program: only one program per host can receive the terminal's replies, and "
      "the library fails with code 4 \"... [bind() = -1]\" meanwhile"));
}

// Connects to the terminal's request port within the limit: 0, or the errno of the failure
// (ETIMEDOUT for no answer in time).
int connect_within(const sockaddr_storage& terminal, std::chrono::milliseconds limit) {
  // Non-blocking, so that connect returns at once and the wait is bounded by limit; a blocking
  // connect to a silent address could take minutes.
  qov_sys::UniqueFd fd(::socket(terminal.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return errno;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&terminal), length_of(terminal)) == 0) {
    return 0;
  }
  // EINPROGRESS means the handshake has begun. Any other error is final, such as ENETUNREACH for a
  // host with no route.
  if (errno != EINPROGRESS) return errno;
  const int ready = qov_sys::wait_fd(fd.get(), POLLOUT, qov_sys::Deadline::after(limit));
  if (ready < 0) return errno;
  if (ready == 0) return ETIMEDOUT;
  // A writable socket only says that the attempt has ended, not how. SO_ERROR holds the outcome: 0
  // for a connection, or for example ECONNREFUSED.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

void check_terminal(const std::string& address, const sockaddr_storage& terminal,
                    std::vector<Check>& checks) {
  // A steady clock, so that a change of the system time during the wait cannot distort the figure.
  const auto start = std::chrono::steady_clock::now();
  const int error = connect_within(terminal, TERMINAL_LIMIT);
  const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
  const std::string where = address + " port 9002";
  if (error == 0) {
    checks.push_back(
        passed("terminal", where + " accepted a connection in " + std::to_string(ms) + " ms"));
  } else if (error == ECONNREFUSED) {
    checks.push_back(failed("terminal", where + " refused the connection: nothing listens there",
                            "check that the terminal is on, in its IP mode, and at this address"));
  } else if (error == ETIMEDOUT) {
    checks.push_back(failed("terminal", "no answer from " + where + " within 3 s",
                            "check the address, the network path and any firewall between this "
                            "host and the terminal"));
  } else {
    checks.push_back(failed("terminal", where + ": " + qov_sys::error_text(error),
                            "check this host's network and its route to the terminal"));
  }
}

// The firewall's rules as read, and how to name and mend one of them.
struct FirewallRules {
  std::string tool;  // what was read: "nft", or "iptables" on a host without nft
  // Rules from every source in the one form evaluate_nft reads, an object whose "nftables" array
  // lists tables, chains and rules. The two members below serve only to put a decision back into
  // words.
  nlohmann::json ruleset;
  std::string listing;  // nft's rules as text, for the rule that decides
  // The iptables tools' rules as they print them, by command ("iptables-nft", "ip6tables-nft").
  std::map<std::string, std::string> saved;
};

// Full paths to try, since an ordinary user's PATH often lacks the sbin directories.
std::vector<std::string> sbin(const std::string& name) {
  return {"/usr/sbin/" + name, "/sbin/" + name, "/usr/bin/" + name};
}

// nft's JSON, table by table where the whole ruleset's does not parse (nft writes some tables'
// flags as JSON that is not), leaving out the dormant tables, with each chain's device.
std::optional<nlohmann::json> read_nft(const std::string& listing) {
  const auto dormant = nft_dormant_tables(listing);
  // The last argument turns parse errors into a discarded value instead of an exception. A tool
  // that failed gives the empty string, which does not parse either and so leads to the same
  // table-by-table reading.
  nlohmann::json ruleset = nlohmann::json::parse(
      run_tool(sbin("nft"), {"-j", "list", "ruleset"}, TOOL_LIMIT).value_or(""), nullptr, false);
  if (ruleset.is_discarded()) {
    ruleset = {{"nftables", nlohmann::json::array()}};
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      // A table opens with a line such as "table inet filter {", whose first three words are the
      // keyword, family and name. Lines with fewer words or another first word are passed over.
      std::istringstream words(line);
      std::string keyword, family, name;
      if (!(words >> keyword >> family >> name) || keyword != "table") continue;
      if (std::find(dormant.begin(), dormant.end(), std::make_pair(family, name)) != dormant.end())
        continue;
      const nlohmann::json table = nlohmann::json::parse(
          run_tool(sbin("nft"), {"-j", "list", "table", family, name}, TOOL_LIMIT).value_or(""),
          nullptr, false);
      // One unreadable table spoils the whole reading: judging the rest without it could call a
      // connection accepted that this table drops. read_firewall then falls back to iptables.
      if (table.is_discarded()) return std::nullopt;
      ruleset = merged(ruleset, table);
    }
  }
  ruleset = without_tables(ruleset, dormant);
  // Each entry holds family, table, chain and device, in that order. The device is added only to
  // the chain that matches the first three and has none in the JSON already.
  for (const std::vector<std::string>& device : nft_chain_devices(listing)) {
    for (nlohmann::json& item : ruleset["nftables"]) {
      if (!item.contains("chain")) continue;
      nlohmann::json& chain = item["chain"];
      if (chain.value("family", "") == device[0] && chain.value("table", "") == device[1] &&
          chain.value("name", "") == device[2] && !chain.contains("dev")) {
        chain["dev"] = device[3];
      }
    }
  }
  return ruleset;
}

// The tables iptables' tools read, in place of nft's JSON of them (which shows their matches
// and targets only as "xt"), and the legacy tables beside them.
void add_iptables(FirewallRules& rules) {
  for (const char* family : {"ip", "ip6"}) {
    const std::string prefix = std::string(family) == "ip6" ? "ip6" : "ip";
    const std::string nft_tool = prefix + "tables-nft";
    if (auto saved = run_tool(sbin(nft_tool + "-save"), {}, TOOL_LIMIT)) {
      // The tables this tool prints are first taken out of nft's reading and then put back from
      // its own text. Without the removal the same rules would be in the set twice, once in the
      // form that hides their matches.
      std::vector<std::pair<std::string, std::string>> replaced;
      for (const std::string& table : iptables_tables(*saved)) replaced.push_back({family, table});
      rules.ruleset = merged(without_tables(rules.ruleset, replaced),
                             iptables_as_nft(*saved, "iptables-nft", family));
      rules.saved[nft_tool] = *saved;
    }
    const std::string legacy_tool = prefix + "tables-legacy";
    if (auto saved = run_tool(sbin(legacy_tool + "-save"), {}, TOOL_LIMIT)) {
      // Legacy rules live beside the nft ones in the kernel, so nothing is removed for them. The
      // "legacy:" prefix keeps legacy:filter apart from a filter table of the same family;
      // iptables_table strips it again for display and commands.
      rules.ruleset =
          merged(rules.ruleset, iptables_as_nft(*saved, "iptables-legacy", family, "legacy:"));
      rules.saved[legacy_tool] = *saved;
    }
  }
}

// Prefers nft, which can show both its own tables and those of iptables-nft. If nft cannot be run,
// or its output cannot be read, the plain save tools are tried, and nothing is returned when
// neither of those gives an answer.
std::optional<FirewallRules> read_firewall() {
  if (auto listing = run_tool(sbin("nft"), {"-a", "list", "ruleset"}, TOOL_LIMIT)) {
    if (auto ruleset = read_nft(*listing)) {
      FirewallRules rules{"nft", *ruleset, *listing, {}};
      add_iptables(rules);
      return rules;
    }
  }
  FirewallRules rules{"iptables", {{"nftables", nlohmann::json::array()}}, "", {}};
  for (const char* family : {"ip", "ip6"}) {
    const std::string tool = std::string(family) == "ip6" ? "ip6tables" : "iptables";
    if (auto saved = run_tool(sbin(tool + "-save"), {}, TOOL_LIMIT)) {
      rules.ruleset = merged(rules.ruleset, iptables_as_nft(*saved, "iptables", family));
      rules.saved[tool] = *saved;
    }
  }
  if (rules.saved.empty()) return std::nullopt;
  return rules;
}

// The command of the iptables tool whose rules hold place: ip6tables-nft for IPv6, ...
std::string iptables_command(const FirewallPlace& place) {
  // iptables-nft, iptables-legacy, iptables: ip6tables-nft, ... for IPv6
  return place.family == "ip6" ? "ip6" + place.tool.substr(2) : place.tool;
}

// The table of place as iptables names it (legacy tables are kept apart under a prefix).
std::string iptables_table(const FirewallPlace& place) {
  const size_t colon = place.table.find(':');
  return colon == std::string::npos ? place.table : place.table.substr(colon + 1);
}

// Where the decision falls, in words: the rule's text, chain and handle, or the chain's policy.
std::string place_text(const FirewallRules& rules, const FirewallPlace& place) {
  if (place.tool == "nft") {
    const std::string chain =
        "chain " + place.chain + " of table " + place.family + " " + place.table;
    // A place without a handle is no rule but the end of a chain, where the policy decides.
    if (!place.handle) return "the policy " + place.verdict + " of " + chain;
    return "the nft rule \"" + nft_rule_text(rules.listing, place) + "\" (" + chain + ", handle " +
           std::to_string(*place.handle) + ")";
  }
  const std::string command = iptables_command(place);
  const std::string table = iptables_table(place);
  const std::string chain =
      "chain " + place.chain + (table == "filter" ? "" : " of table " + table);
  if (!place.handle) {
    return "the " + command + " policy " + place.verdict + " of " + chain;
  }
  // For the iptables tools the handle is the rule's number in its chain, which iptables_rule_text
  // and the -I option work with; for nft it is the kernel's handle.
  const auto saved = rules.saved.find(command);
  const std::string text =
      saved == rules.saved.end() ? "" : iptables_rule_text(saved->second, place);
  return "the " + command + " rule \"" + text + "\" (" + chain + ", rule " +
         std::to_string(*place.handle) + ")";
}

// What runs a command as root: nothing for root itself, which may have no sudo.
std::string as_root() {
  return ::geteuid() == 0 ? "" : "sudo ";
}

// An accept before the rule that decides; at the end of the chain, for its policy.
std::string insert_fix(const FirewallPlace& place, const InboundConnection& connection) {
  const std::string accept = accepting_rule(connection, place);
  // The rule that decides, or else the one in goto_handle; only with neither is the accept
  // appended at the end of the chain.
  const std::optional<long> before = place.handle ? place.handle : place.goto_handle;
  if (place.tool != "nft") {
    const std::string table = iptables_table(place);
    // The filter table is the default of iptables and needs no -t. For rule 3 of INPUT this gives
    // "iptables -I INPUT 3 ...", which puts the accept in front of the old rule 3.
    return as_root() + iptables_command(place) + (table == "filter" ? "" : " -t " + table) +
           (before ? " -I " + place.chain + " " + std::to_string(*before) : " -A " + place.chain) +
           " " + accept;
  }
  const std::string chain = place.family + " " + place.table + " " + place.chain;
  // In nft, "insert ... position N" places the new rule before the one with handle N, while "add"
  // without a position appends it to the chain.
  return as_root() + (before ? "nft insert rule " + chain + " position " + std::to_string(*before) +
                                   " " + accept
                             : "nft add rule " + chain + " " + accept);
}

// The accepts that let the whole connection through, one before each rule that would stop a
// packet of it, as doctor judges the rules once each is in.
std::string fix_text(const FirewallRules& rules, FirewallFinding finding,
                     const InboundConnection& connection) {
  nlohmann::json ruleset = rules.ruleset;
  std::vector<std::string> commands;
  // A connection can be stopped at several points in turn, so the search goes on until it is
  // accepted. The limit of eight ends it for a ruleset where adding accepts never gets that far.
  for (int round = 0; round < 8 && finding.outcome != FirewallOutcome::accepted; ++round) {
    const FirewallPlace& place = finding.places.front();
    commands.push_back(insert_fix(place, connection));
    // Each accept goes into the working copy before the next place is sought, so the commands have
    // to run in the order given; the && below also stops at the first that fails. place refers
    // into finding and must not be used after the next line.
    ruleset = with_accept(ruleset, connection, place);
    finding = evaluate_nft(ruleset, connection);
  }
  std::string text;
  for (const std::string& command : commands) text += (text.empty() ? "" : " && ") + command;
  return text;
}

std::string connection_text(const InboundConnection& connection) {
  return "a TCP connection " +
         (connection.source
              ? "from " + *connection.source
              : std::string(connection.family == AF_INET6 ? "over IPv6" : "over IPv4")) +
         " to port 9005";
}

// The tools whose rules were read, such as "nft and iptables-legacy".
std::string tools_text(const FirewallRules& rules) {
  std::vector<std::string> tools = {rules.tool};
  for (const auto& [command, saved] : rules.saved) {
    // Both families' tools are named once, by the IPv4 name: ip6tables-nft loses "ip6", gains "ip"
    // and becomes iptables-nft.
    const std::string tool = command.rfind("ip6", 0) == 0 ? "ip" + command.substr(3) : command;
    // In the format of iptables-save a table starts with a line such as "*filter". A tool that
    // printed no table has no rules to speak of and is not named.
    const bool has_tables = saved.find("\n*") != std::string::npos || saved.rfind('*', 0) == 0;
    if (has_tables && std::find(tools.begin(), tools.end(), tool) == tools.end()) {
      tools.push_back(tool);
    }
  }
  std::string text;
  for (size_t i = 0; i < tools.size(); ++i) {
    // Three tools read as "nft, iptables-nft and iptables-legacy": a comma before each but the
    // last, which gets "and".
    text += (i == 0 ? "" : i + 1 == tools.size() ? " and " : ", ") + tools[i];
  }
  return text;
}

// "drops", "rejects", or both where the rules that may decide differ.
std::string verb_of(const std::vector<FirewallPlace>& places) {
  const bool drops = std::any_of(places.begin(), places.end(),
                                 [](const FirewallPlace& p) { return p.verdict != "reject"; });
  const bool rejects = std::any_of(places.begin(), places.end(),
                                   [](const FirewallPlace& p) { return p.verdict == "reject"; });
  return drops && rejects ? "drops or rejects" : rejects ? "rejects" : "drops";
}

Check firewall_check(const FirewallRules& rules, const FirewallFinding& finding,
                     const InboundConnection& connection) {
  const std::string what = connection_text(connection);
  if (finding.outcome == FirewallOutcome::accepted) {
    // No input chain was found at all, so saying that the rules let the connection through would
    // suggest rules that do not exist.
    if (finding.input_chains == 0) {
      return passed("firewall",
                    "no " + tools_text(rules) + " input rule drops inbound connections");
    }
    return passed("firewall", "the " + tools_text(rules) + " rules let " + what + " through");
  }
  std::string places;
  for (const FirewallPlace& place : finding.places) {
    places += (places.empty() ? "" : ", or ") + place_text(rules, place);
  }
  if (finding.places.size() > 1) {
    places +=
        " (base chains of one hook and priority: the kernel's order between them is not "
        "listed)";
  }
  const FirewallPlace& first = finding.places.front();
  const std::string fix = "accept it before: " + fix_text(rules, finding, connection);
  const std::string packet = " (" + finding.packet + ")";
  // A certain drop fails the check; the return at the end serves the case that hangs on something
  // finding.unknown names, which is only worth a warning.
  if (finding.outcome == FirewallOutcome::dropped) {
    return failed("firewall",
                  places + " " + verb_of(finding.places) + " " + what + packet +
                      (first.handle ? "" : ", and no rule before it accepts it") +
                      ": the terminal's replies never arrive",
                  fix);
  }
  return {"firewall", Status::warn,
          places + " may " + (first.verdict == "reject" ? "reject " : "drop ") + what + packet +
              ", depending on " + finding.unknown + ", which doctor cannot tell",
          fix};
}

void check_firewall(const std::optional<std::string>& address, int family,
                    std::vector<Check>& checks) {
  const std::optional<FirewallRules> rules = read_firewall();
  if (!rules) {
    checks.push_back({"firewall", Status::skip,
                      "cannot read the firewall rules here (needs root, and nft or iptables-save)",
                      ""});
    return;
  }
  // Without an address the terminal may come over either family.
  std::vector<InboundConnection> connections;
  // An address limits the judgement to one family and one source, so rules that match on the
  // source can be decided. The list holds one or two connections, which is why found is never
  // empty below.
  if (address) {
    connections.push_back({family, address});
  } else {
    connections.push_back({AF_INET, std::nullopt});
    connections.push_back({AF_INET6, std::nullopt});
  }
  std::vector<Check> found;
  // The JSON comes from outside tools, so a shape the evaluation does not expect can throw from
  // deep inside it. It is caught here so that the other checks still get reported.
  try {
    for (const InboundConnection& connection : connections) {
      found.push_back(firewall_check(*rules, evaluate_nft(rules->ruleset, connection), connection));
    }
  } catch (const nlohmann::json::exception& e) {
    // Neither a failure nor a pass: doctor did not follow these rules.
    checks.push_back({"firewall", Status::warn,
                      "doctor cannot follow the " + rules->tool + " rules (" + e.what() + ")",
                      "see that the input rules accept TCP port 9005"});
    return;
  }
  // Over both families: a failure of one alone is worth a warning, since the terminal may use
  // the other.
  const auto worst =
      std::max_element(found.begin(), found.end(), [](const Check& a, const Check& b) {
        auto rank = [](Status s) { return s == Status::fail ? 2 : s == Status::warn ? 1 : 0; };
        return rank(a.status) < rank(b.status);
      });
  Check check = *worst;
  const bool all_fail = std::all_of(found.begin(), found.end(),
                                    [](const Check& c) { return c.status == Status::fail; });
  // If IPv4 fails and IPv6 passes, the IPv4 result is picked, becomes a warning and so does not
  // affect the exit status. With an address given there is one result, and its failure stands.
  if (check.status == Status::fail && !all_fail) {
    check.status = Status::warn;
    check.detail += " (over the other family it gets through: --ip ADDRESS checks the terminal's)";
  }
  checks.push_back(check);
}

// The address goes first because its family decides which reply port is tried and which rules are
// judged. A refused address does not end the run: the port is then tried over IPv4 and the
// firewall judged for both families, while the connection to the terminal is left out.
void check_ip(const std::optional<std::string>& address, std::vector<Check>& checks) {
  std::optional<sockaddr_storage> terminal;
  if (address) terminal = check_address(*address, checks);
  check_reply_port(terminal ? terminal->ss_family : AF_INET, checks);
  check_firewall(terminal ? address : std::nullopt, terminal ? terminal->ss_family : AF_INET,
                 checks);
  if (terminal) check_terminal(*address, *terminal, checks);
}

// --- Report --------------------------------------------------------------------------------

// Each status's name in JSON and its mark at the head of a text line, in the order of Status.
struct StatusText {
  const char* name;
  const char* mark;
};
// Indexed by the value of Status, so the entries must keep that enum's order. The assertion below
// catches a missing entry, but not two that are swapped. The marks are four characters wide to
// keep the names aligned.
constexpr StatusText STATUS_TEXT[] = {
    {"pass", "ok  "}, {"warn", "warn"}, {"fail", "FAIL"}, {"skip", "skip"}};
static_assert(sizeof STATUS_TEXT / sizeof STATUS_TEXT[0] == static_cast<size_t>(Status::skip) + 1,
              "one text for each status");

const StatusText& status_text(Status status) {
  return STATUS_TEXT[static_cast<int>(status)];
}

// JSON is one object with the checks and the exit status, for scripts; the text form has one line
// per check and an indented second line where there is a fix.
void print_checks(const std::vector<Check>& checks, bool json, int exit_status) {
  if (json) {
    Json list = Json::array();
    for (const Check& c : checks) {
      list.push_back({{"check", c.name},
                      {"status", status_text(c.status).name},
                      {"detail", c.detail},
                      {"fix", c.fix}});
    }
    out() << json_line({{"checks", list}, {"exit", exit_status}});
    return;
  }
  for (const Check& c : checks) {
    out() << status_text(c.status).mark << "  " << c.name << ": " << c.detail << "\n";
    if (!c.fix.empty()) out() << "      fix: " << c.fix << "\n";
  }
}

// The enumerators count from 0 in the order of the entries in DOCTOR_OPTIONS, and the two have to
// stay in step when an option is added.
enum DoctorOption { USB, IP, JSON, HELP };
const std::vector<qov_tool::OptionRule> DOCTOR_OPTIONS = {
    {"usb", no_argument, 0, ""},
    {"ip", required_argument, 0, "--ip needs an ADDRESS"},
    {"json", no_argument, 0, ""},
    {"help", no_argument, 'h', ""}};

// Returns the message of the first bad argument, or nothing when all are good. On an error,
// options holds just what came before it. If --ip is repeated, the last address counts.
std::optional<std::string> parse_doctor(const qov_tool::CommandLine& line, DoctorOptions& options) {
  for (const qov_tool::Argument& argument : line.arguments) {
    switch (argument.option) {
      case qov_tool::INVALID:
        return argument.value;
      case qov_tool::POSITIONAL:
        return "unknown option " + argument.value;
      case USB:
        options.usb = true;
        break;
      case IP:
        options.ip = argument.value;
        break;
      case JSON:
        options.json = true;
        break;
    }
  }
  // doctor takes no positional arguments, so a bare -- has nothing to introduce and is refused
  // like an unknown option.
  if (line.separator) return std::string("unknown option --");
  return std::nullopt;
}

}  // namespace

int run_doctor(int argc, char** argv) {
  const qov_tool::CommandLine line = qov_tool::read_command_line(argc, argv, DOCTOR_OPTIONS);
  // Help is looked for before the arguments are judged, so --help works even beside a wrong
  // option. It also means that parse_doctor needs no case for it.
  if (line.has(HELP)) return print_help("doctor");
  DoctorOptions options;
  // Asks the command line for --json rather than options.json, which may still be unset because
  // parsing stopped at an earlier bad argument.
  if (const auto error = parse_doctor(line, options)) return usage_error(*error, line.has(JSON));
  const bool both = !options.usb && !options.ip;
  std::vector<Check> checks;
  // options.usb is passed on as the demand for a terminal: it is false when the USB checks run
  // merely because no side was chosen, and a host without one is then skipped rather than failed.
  if (options.usb || both) check_usb(options.usb, checks);
  if (options.ip || both) check_ip(options.ip, checks);
  // Only a failure changes the exit status; warnings and skipped checks leave it at EXIT_REPLY.
  const bool all_pass = std::none_of(checks.begin(), checks.end(),
                                     [](const Check& c) { return c.status == Status::fail; });
  const int status = all_pass ? EXIT_REPLY : EXIT_DOCTOR_FOUND;
  print_checks(checks, options.json, status);
  return status;
}

}  // namespace qov_cli
