// qov-pos doctor's firewall check against the kernel's own verdict. Each ruleset of the table is
// loaded into this test's network namespace (the host); a second namespace joined to it by a veth
// pair plays the terminal, which opens the connection to port 9005 that the library would accept,
// sends its reply and reads the host's answer. What the kernel did to that exchange is held
// against what doctor says of the same rules, and doctor's fix is applied and held against the
// kernel again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

using namespace std::chrono_literals;

namespace {

// The two ends of the veth pair, over IPv4 and IPv6 (in the form the library accepts).
struct Ends {
  // Chooses the socket family, the address structure and the time allowed for the connection.
  int family;
  const char* host;
  const char* terminal;
};
constexpr Ends V4{AF_INET, "10.77.0.1", "10.77.0.2"};
constexpr Ends V6{AF_INET6, "fd77:0:0:0:0:0:0:1", "fd77:0:0:0:0:0:0:2"};
// Within a veth pair an accepted exchange takes well under a millisecond: a packet not answered
// in this time was dropped.
constexpr int EXCHANGE_MS = 400;
// Over IPv6 the rejection of the first SYN does not reach the terminal (the ICMPv6 error waits on
// the neighbour the rejection itself finds); that of the second, a second later, does.
constexpr int V6_CONNECT_MS = 1400;

// Runs through a shell with both outputs dropped; only the status tells the result, and 0 means
// success. The fixes that doctor prints are run by this function too.
int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// What the kernel did to the exchange, as the terminal and the host saw it.
enum class Kernel { accept, drop, reject };

// These names are the keys of the table of counts, so they must stay the same as the three that
// the summary at the end of the test loops over.
const char* kernel_name(Kernel k) {
  return k == Kernel::accept ? "accept" : k == Kernel::drop ? "drop" : "reject";
}

// A descriptor of the test's own that closes with it.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    // A failed socket or accept leaves a negative number here, which must not be closed.
    if (fd >= 0) ::close(fd);
  }
  // Not copyable, because two owners would close the same number twice, and the second close could
  // hit a descriptor that another part of the test had opened meanwhile.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// True means that poll had something to report, not that the operation succeeded: errors and
// hang-ups are reported even when not asked for. A refused connection therefore ends the wait for
// POLLOUT too, and the caller has to look at the socket's error.
bool wait_for(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Reads until the peer ends its side, within ms: what came, or nothing on an error or time-out.
std::optional<std::string> read_to_end(int fd, int ms) {
  std::string text;
  // One deadline covers all the reads, so a peer that sends little by little cannot stretch the
  // wait. With 400 ms and a first piece after 150 ms, the next poll waits at most 250 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || !wait_for(fd, POLLIN, static_cast<int>(left))) return std::nullopt;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    // Zero bytes mean that the peer has ended its side, and only then is the text complete. What
    // had arrived before a time-out or an error is thrown away, so a caller never mistakes part of
    // a message for the whole.
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

struct Address {
  // Large enough for either family; length then tells bind and connect how much of it is in use.
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// ip must be a numeric address of the given family. Port 0 leaves the choice of a port to the
// kernel when the address is bound.
Address address_of(int family, const char* ip, int port) {
  // The storage starts as zeros, so the fields that are not set below, such as the scope and flow
  // label of an IPv6 address, are zero as well.
  Address a;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &v4->sin_addr);
    a.length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, ip, &v6->sin6_addr);
    a.length = sizeof *v6;
  }
  return a;
}

// The terminal's side: connect from its address, send the reply, read the host's answer.
// A refusal or reset is a reject; no answer in time a drop.
Kernel terminal_side(int terminal_namespace, const Ends& ends) {
  // setns moves only the calling thread, which is why kernel() starts a thread for this function.
  // It has to come before socket(), since a socket belongs to the namespace in which it was
  // created and stays there.
  if (::setns(terminal_namespace, CLONE_NEWNET) != 0) return Kernel::drop;
  Fd fd(::socket(ends.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const Address from = address_of(ends.family, ends.terminal, 0);
  const Address to = address_of(ends.family, ends.host, 9005);
  ::bind(fd.fd, from.get(), from.length);
  // The socket does not block, so EINPROGRESS is the normal start of a connection. Any other error
  // at this point means that the attempt was refused straight away.
  if (::connect(fd.fd, to.get(), to.length) != 0 && errno != EINPROGRESS) {
    return Kernel::reject;
  }
  // No event within the time means that neither a SYN-ACK nor a refusal came back, which is how a
  // dropped SYN looks from the terminal.
  if (!wait_for(fd.fd, POLLOUT, ends.family == AF_INET6 ? V6_CONNECT_MS : EXCHANGE_MS)) {
    return Kernel::drop;
  }
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &error, &length);
  // The socket becomes writable when the connection stands and also when it has failed; the
  // pending error tells the two apart, and 0 means connected.
  if (error != 0) return Kernel::reject;
  const std::string reply = "reply from the terminal";
  // MSG_NOSIGNAL turns a send on a connection already reset into an error. Otherwise SIGPIPE would
  // end the whole test program.
  if (::send(fd.fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return Kernel::reject;
  ::shutdown(fd.fd, SHUT_WR);
  const int before = errno;
  // The host answers only after it has read to the end of the reply, so this side must be shut for
  // writing first. A completed handshake is not enough for an accept: rules may let the SYN in and
  // still stop the data or the host's answer.
  const auto answer = read_to_end(fd.fd, EXCHANGE_MS);
  if (answer && *answer == "ok") return Kernel::accept;
  length = sizeof error;
  ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &error, &length);
  (void)before;
  return error == ECONNRESET || error == ECONNREFUSED ? Kernel::reject : Kernel::drop;
}

// The host's side: accept the terminal's connection, read its reply to the end, answer.
bool host_side(int listener, int family) {
  // Waits as long as the terminal may take to connect, so that the host does not give up on a
  // connection that is still allowed to arrive.
  if (!wait_for(listener, POLLIN, family == AF_INET6 ? V6_CONNECT_MS : EXCHANGE_MS)) return false;
  // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
  // are given again.
  Fd fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (fd.fd < 0) return false;
  const auto reply = read_to_end(fd.fd, EXCHANGE_MS);
  // The whole reply has to arrive, up to the terminal's end of stream. A connection whose
  // handshake passed but whose data was stopped ends here with false.
  if (!reply || *reply != "reply from the terminal") return false;
  // Returning destroys fd and closes the connection, and that is the end of stream the terminal
  // needs after "ok".
  return ::send(fd.fd, "ok", 2, MSG_NOSIGNAL) == 2;
}

// The table's rules are loaded by one of these tools.
enum class Loader { nft, iptables_nft, iptables_legacy, ip6tables_nft, ip6tables_legacy };

// The text is in the syntax of its loader: nft's own language, or the format that the iptables
// restore tools read.
struct Part {
  Loader loader;
  std::string text;
};

struct Case {
  const char* name;
  // Loaded in this order, so one case can combine tools, such as iptables' rules with a table of
  // nft. An empty list stands for a host without rules.
  std::vector<Part> parts;
  // A reference to V4 or V6, which live as long as the program; an object made just for one case
  // would be gone by the time it is read. The IPv4 cases leave it out.
  const Ends& ends = V4;  // the family of the terminal's connection
};

// This and the four functions after it only tag a text with its loader, to keep the table of cases
// short. Nothing reaches the kernel until load() is given the Part.
Part nft(const std::string& text) {
  return {Loader::nft, text};
}
Part ipt(const std::string& text) {
  return {Loader::iptables_nft, text};
}
Part legacy(const std::string& text) {
  return {Loader::iptables_legacy, text};
}
Part ip6t(const std::string& text) {
  return {Loader::ip6tables_nft, text};
}
Part legacy6(const std::string& text) {
  return {Loader::ip6tables_legacy, text};
}

// The policy is in nft's lower case, "accept" or "drop", unlike the upper case that filter()
// takes. It decides about packets which no rule below settles.
std::string input(const std::string& policy, const std::string& rules) {
  return "table inet t {\n chain input {\n  type filter hook input priority 0; policy " + policy +
         ";\n" + rules + "\n }\n}\n";
}

// Filters what the host sends: its SYN-ACK and its answer, both from source port 9005. A drop here
// stops the exchange although the terminal's SYN came in.
std::string output(const std::string& policy, const std::string& rules) {
  return "table inet o {\n chain output {\n  type filter hook output priority 0; policy " + policy +
         ";\n" + rules + "\n }\n}\n";
}

// iptables-restore input for table filter.
std::string filter(const std::string& input_policy, const std::string& rules,
                   const std::string& chains = "", const std::string& output_policy = "ACCEPT") {
  // Chains must be declared ahead of the rules that name them, and nothing takes effect without
  // COMMIT. It is appended directly, so rules must be empty or end with a newline.
  return "*filter\n:INPUT " + input_policy + " [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT " +
         output_policy + " [0:0]\n" + chains + rules + "COMMIT\n";
}

// The layout a common enterprise distribution installs: established, icmp, loopback and ssh in,
// the rest rejected as host-prohibited.
std::string enterprise(const std::string& extra) {
  // extra goes between the accept of ssh and the closing reject, the last place where a rule can
  // still matter. Opening the port for NEW alone is enough there, because the first rule accepts
  // the later packets of a known connection.
  return filter("ACCEPT",
                "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
                "-A INPUT -p icmp -j ACCEPT\n-A INPUT -i lo -j ACCEPT\n"
                "-A INPUT -p tcp -m state --state NEW -m tcp --dport 22 -j ACCEPT\n" +
                    extra + "-A INPUT -j REJECT --reject-with icmp-host-prohibited\n");
}

// The same over IPv6, ICMPv6 (neighbour discovery with it) accepted.
std::string enterprise6(const std::string& extra) {
  // ICMPv6 has to be accepted before the closing reject: the host learns the terminal's link
  // address through it, and without that it cannot answer even a SYN that it accepted.
  return filter("ACCEPT",
                "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
                "-A INPUT -p ipv6-icmp -j ACCEPT\n-A INPUT -i lo -j ACCEPT\n"
                "-A INPUT -p tcp -m state --state NEW -m tcp --dport 22 -j ACCEPT\n" +
                    extra + "-A INPUT -j REJECT --reject-with icmp6-adm-prohibited\n");
}

// The chains an uncomplicated host firewall front end generates, with its user rules.
std::string ufw_shape(const std::string& input_policy, const std::string& user_rules) {
  // A policy of "-" marks a user-defined chain. Each one must be declared here before a rule can
  // be added to it or jump to it.
  const std::string chains =
      ":ufw-after-input - [0:0]\n:ufw-after-logging-input - [0:0]\n:ufw-after-output - [0:0]\n"
      ":ufw-before-input - [0:0]\n:ufw-before-logging-input - [0:0]\n"
      ":ufw-before-output - [0:0]\n:ufw-logging-deny - [0:0]\n:ufw-not-local - [0:0]\n"
      ":ufw-reject-input - [0:0]\n:ufw-skip-to-policy-input - [0:0]\n"
      ":ufw-track-input - [0:0]\n:ufw-track-output - [0:0]\n:ufw-user-input - [0:0]\n"
      ":ufw-user-limit - [0:0]\n:ufw-user-limit-accept - [0:0]\n:ufw-user-output - [0:0]\n";
  // The chain that skips to the policy has to end as INPUT itself would, so its verdict is derived
  // from input_policy instead of being passed separately.
  const std::string skip = input_policy == "DROP" ? "DROP" : "ACCEPT";
  // A SYN to 9005 goes from INPUT to ufw-before-input, where it is neither loopback, established
  // nor invalid. ufw-not-local returns because the destination is a local address, and
  // ufw-user-input comes next. If no user rule decides, the packet returns to INPUT, passes the
  // remaining chains and meets the policy. user_rules may stand at the end of the text because
  // only the order within one chain counts.
  const std::string rules =
      "-A INPUT -j ufw-before-logging-input\n-A INPUT -j ufw-before-input\n"
      "-A INPUT -j ufw-after-input\n-A INPUT -j ufw-after-logging-input\n"
      "-A INPUT -j ufw-reject-input\n-A INPUT -j ufw-track-input\n"
      "-A OUTPUT -j ufw-before-output\n-A OUTPUT -j ufw-after-output\n"
      "-A OUTPUT -j ufw-track-output\n"
      "-A ufw-after-input -p udp -m udp --dport 137 -j ufw-skip-to-policy-input\n"
      "-A ufw-after-input -m addrtype --dst-type BROADCAST -j ufw-skip-to-policy-input\n"
      "-A ufw-after-logging-input -m limit --limit 3/min --limit-burst 10 -j LOG --log-prefix "
      "\"[UFW BLOCK] \"\n"
      "-A ufw-before-input -i lo -j ACCEPT\n"
      "-A ufw-before-input -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
      "-A ufw-before-input -m conntrack --ctstate INVALID -j ufw-logging-deny\n"
      "-A ufw-before-input -m conntrack --ctstate INVALID -j DROP\n"
      "-A ufw-before-input -p icmp -m icmp --icmp-type 8 -j ACCEPT\n"
      "-A ufw-before-input -p udp -m udp --sport 67 --dport 68 -j ACCEPT\n"
      "-A ufw-before-input -j ufw-not-local\n"
      "-A ufw-before-input -d 224.0.0.251/32 -p udp -m udp --dport 5353 -j ACCEPT\n"
      "-A ufw-before-input -j ufw-user-input\n"
      "-A ufw-before-output -o lo -j ACCEPT\n"
      "-A ufw-before-output -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
      "-A ufw-before-output -j ufw-user-output\n"
      "-A ufw-logging-deny -m conntrack --ctstate INVALID -m limit --limit 3/min --limit-burst "
      "10 -j RETURN\n"
      "-A ufw-logging-deny -m limit --limit 3/min --limit-burst 10 -j LOG --log-prefix "
      "\"[UFW BLOCK] \"\n"
      "-A ufw-not-local -m addrtype --dst-type LOCAL -j RETURN\n"
      "-A ufw-not-local -m addrtype --dst-type MULTICAST -j RETURN\n"
      "-A ufw-not-local -m addrtype --dst-type BROADCAST -j RETURN\n"
      "-A ufw-not-local -m limit --limit 3/min --limit-burst 10 -j ufw-logging-deny\n"
      "-A ufw-not-local -j DROP\n"
      "-A ufw-skip-to-policy-input -j " +
      skip +
      "\n"
      "-A ufw-track-output -p tcp -m conntrack --ctstate NEW -j ACCEPT\n"
      "-A ufw-track-output -p udp -m conntrack --ctstate NEW -j ACCEPT\n"
      "-A ufw-user-limit -m limit --limit 3/min -j LOG --log-prefix \"[UFW LIMIT BLOCK] \"\n"
      "-A ufw-user-limit -j REJECT --reject-with icmp-port-unreachable\n"
      "-A ufw-user-limit-accept -j ACCEPT\n" +
      user_rules;
  return filter(input_policy, rules, chains);
}

// Matches on the port alone, whatever the connection's state, so it would cover the later packets
// as well as the SYN.
const char* UFW_ALLOW = "-A ufw-user-input -p tcp -m tcp --dport 9005 -j ACCEPT\n";
// The first rule only records the source and decides nothing. The second sends the source to the
// limit chain once it has 6 hits within 30 seconds, and the third accepts the rest. A single
// exchange opens one connection, far from 6, so it reaches the accept.
const char* UFW_LIMIT =
    "-A ufw-user-input -p tcp -m tcp --dport 9005 -m conntrack --ctstate NEW -m recent --set "
    "--name DEFAULT --mask 255.255.255.255 --rsource\n"
    "-A ufw-user-input -p tcp -m tcp --dport 9005 -m conntrack --ctstate NEW -m recent --update "
    "--seconds 30 --hitcount 6 --name DEFAULT --mask 255.255.255.255 --rsource -j ufw-user-limit\n"
    "-A ufw-user-input -p tcp -m tcp --dport 9005 -j ufw-user-limit-accept\n";

// Built on the first call and shared afterwards, so references to its cases stay valid for the
// whole test. A new case needs a unique, telling name, since that is what the trace and the
// printed line show, and a ruleset that loads: one that does not ends the test.
const std::vector<Case>& cases() {
  // Many cases differ only in which packet is stopped. With a drop policy and "tcp dport 9005 ct
  // state new accept", the SYN passes and the terminal sees a connection, but its next packets
  // belong to an established one and meet the policy: the answer never comes and the verdict is a
  // drop. With notrack a packet is neither new nor established but untracked, so rules for tracked
  // states do not match it.
  static const std::vector<Case> table = {
      // nft's own rules.
      {"no rules", {}},
      {"a drop policy, the port accepted", {nft(input("drop", "tcp dport 9005 accept"))}},
      {"a drop policy, only the SYN accepted",
       {nft(input("drop", "tcp dport 9005 ct state new accept"))}},
      {"a drop policy, established and new accepted",
       {nft(input("drop",
                  "ct state established,related accept\n"
                  "tcp dport 9005 ct state new accept"))}},
      {"a drop of the port", {nft(input("accept", "tcp dport 22 accept\ntcp dport 9005 drop"))}},
      {"a reject of the port", {nft(input("accept", "tcp dport 9000-9010 reject"))}},
      {"a reset of the port", {nft(input("accept", "tcp dport 9005 reject with tcp reset"))}},
      {"a reject as host-prohibited",
       {nft(input("accept", "ip saddr 10.77.0.0/24 reject with icmp type host-prohibited"))}},
      {"a drop of another network", {nft(input("accept", "ip saddr 10.0.0.0/8 drop"))}},
      {"all but established dropped",
       {nft(input("accept", "ct state != established,related drop"))}},
      {"the port accepted before all but established is dropped",
       {nft(input("accept", "tcp dport 9005 accept\nct state != established,related drop"))}},
      {"a null scan dropped",
       {nft(input("drop",
                  "tcp flags & (fin|syn|rst|ack) == 0x0 drop\n"
                  "ct state established accept\n"
                  "tcp flags & (fin|syn|rst|ack) == syn tcp dport 9005 accept"))}},
      {"a set, a named set, a verdict map and a jump",
       {nft("table inet t {\n set ok { type inet_service; elements = { 80, 9005 }; }\n"
            " chain input { type filter hook input priority 0; policy drop;\n"
            "  ct state vmap { established : accept, related : accept, new : jump open }; }\n"
            " chain open { tcp dport { 22, 8080 } accept; tcp dport @ok accept; }\n}\n")}},
      {"a return before the drop of a chain jumped to",
       {nft("table ip t {\n chain input { type filter hook input priority 0; jump sub; }\n"
            " chain sub { tcp dport 9005 return; drop; }\n}\n")}},
      {"a drop in a chain it goes to",
       {nft("table ip t {\n chain input { type filter hook input priority 0; tcp dport 9005 goto "
            "sub; }\n chain sub { ip saddr 10.77.0.2 drop; }\n}\n")}},
      {"an accept of another table does not stop a later one",
       {nft("table inet early { chain input { type filter hook input priority -10; tcp dport "
            "9005 accept; }; }\ntable ip late { chain input { type filter hook input priority 10; "
            "policy drop; }; }\n")}},
      {"IPv6 rules only",
       {nft("table ip6 t { chain input { type filter hook input priority 0; "
            "policy drop; }; }\n")}},
      {"an output policy drop", {nft(output("drop", ""))}},
      {"an output policy drop, established accepted",
       {nft(output("drop", "ct state established,related accept"))}},
      {"an output drop of the answers", {nft(output("accept", "tcp sport 9005 drop"))}},
      {"an output reject towards the terminal",
       {nft(output("accept", "ip daddr 10.77.0.2 reject"))}},
      {"a dormant table",
       {nft("table inet t { flags dormant; chain input { type filter hook input "
            "priority 0; policy drop; }; }\n")}},
      {"a dormant table beside an active one",
       {nft("table inet t { flags dormant; chain input { type filter hook input priority 0; "
            "policy drop; }; }\ntable ip u { chain input { type filter hook input priority 0; "
            "tcp dport 9005 drop; }; }\n")}},
      {"two chains of one priority, a drop and a reject",
       {nft("table inet a { chain input { type filter hook input priority 0; tcp dport 9005 "
            "reject; }; }\ntable inet b { chain input { type filter hook input priority 0; tcp "
            "dport 9005 drop; }; }\n")}},
      {"two chains of one priority, an accept and a drop policy",
       {nft("table inet a { chain input { type filter hook input priority 0; tcp dport 9005 "
            "accept; }; }\ntable inet b { chain input { type filter hook input priority 0; "
            "policy drop; }; }\n")}},
      {"a prerouting filter",
       {nft("table inet p { chain pre { type filter hook prerouting "
            "priority 0; ip saddr 10.77.0.2 tcp dport 9005 drop; }; }\n")}},
      {"notrack, then only tracked connections accepted",
       {nft("table inet r { chain pre { type filter hook prerouting priority -300; tcp dport 9005 "
            "notrack; }; }\n" +
            input("drop",
                  "ct state established,related accept\ntcp dport 9005 ct state new "
                  "accept"))}},
      {"notrack both ways, untracked accepted",
       {nft("table inet r {\n chain pre { type filter hook prerouting priority -300; tcp dport "
            "9005 notrack; }\n chain out { type filter hook output priority -300; tcp sport 9005 "
            "notrack; }\n}\n" +
            input("drop", "ct state untracked accept"))}},
      {"notrack in, established accepted",
       {nft("table inet r { chain pre { type filter hook prerouting priority -300; tcp dport "
            "9005 notrack; }; }\n" +
            input("drop",
                  "ct state established accept\ntcp dport 9005 ct state untracked "
                  "accept"))}},
      {"an ingress drop on the terminal's interface",
       {nft("table netdev n { chain in { type filter hook ingress device \"fwh\" priority 0; "
            "tcp dport 9005 drop; }; }\n")}},
      {"an ingress drop on the loopback",
       {nft("table netdev n { chain in { type filter hook ingress device \"lo\" priority 0; "
            "tcp dport 9005 drop; }; }\n")}},
      {"an accept on one interface", {nft(input("drop", "iifname \"fwh\" accept"))}},
      {"an accept on the loopback only", {nft(input("drop", "iifname \"lo\" accept"))}},
      {"a rate limit", {nft(input("accept", "limit rate 1/second drop"))}},
      {"a mark", {nft(input("accept", "meta mark 0x1 drop"))}},
      // iptables-nft.
      {"iptables-nft: the enterprise layout", {ipt(enterprise(""))}},
      {"iptables-nft: the enterprise layout, the port opened",
       {ipt(enterprise("-A INPUT -p tcp -m state --state NEW -m tcp --dport 9005 -j ACCEPT\n"))}},
      {"iptables-nft: a port list, established accepted",
       {ipt(filter("DROP",
                   "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
                   "-A INPUT -p tcp -m multiport --dports 22,9000:9010 -j ACCEPT\n"))}},
      {"iptables-nft: only new connections accepted",
       {ipt(
           filter("DROP", "-A INPUT -p tcp --dport 9005 -m conntrack --ctstate NEW -j ACCEPT\n"))}},
      {"iptables-nft: an accept with a comment",
       {ipt(filter("DROP",
                   "-A INPUT -m conntrack --ctstate ESTABLISHED -j ACCEPT\n"
                   "-A INPUT -p tcp -m tcp --dport 9005 -m comment --comment \"the "
                   "terminal\" -j ACCEPT\n"))}},
      {"iptables-nft: a drop of the terminal's network",
       {ipt(filter("ACCEPT", "-A INPUT -s 10.77.0.0/24 -j DROP\n"))}},
      {"iptables-nft: all but established dropped",
       {ipt(filter("ACCEPT", "-A INPUT -m conntrack ! --ctstate RELATED,ESTABLISHED -j DROP\n"))}},
      {"iptables-nft: a user chain that returns",
       {ipt(filter("DROP",
                   "-A INPUT -j checks\n-A INPUT -p tcp --dport 9005 -j ACCEPT\n"
                   "-A checks -p tcp --dport 9005 -j RETURN\n-A checks -j DROP\n",
                   ":checks - [0:0]\n"))}},
      {"iptables-nft: an output policy drop", {ipt(filter("ACCEPT", "", "", "DROP"))}},
      {"iptables-nft: an output policy drop, established accepted",
       {ipt(filter("ACCEPT", "-A OUTPUT -m conntrack --ctstate ESTABLISHED -j ACCEPT\n", "",
                   "DROP"))}},
      {"iptables-nft: notrack, then tracked connections only",
       {ipt("*raw\n:PREROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
            "-A PREROUTING -p tcp --dport 9005 -j CT --notrack\nCOMMIT\n" +
            filter("DROP",
                   "-A INPUT -m conntrack --ctstate ESTABLISHED -j ACCEPT\n"
                   "-A INPUT -p tcp --dport 9005 -m conntrack --ctstate NEW -j "
                   "ACCEPT\n"))}},
      {"iptables-nft: a mark", {ipt(filter("ACCEPT", "-A INPUT -m mark --mark 0x1 -j DROP\n"))}},
      {"iptables-nft: a rate limit",
       {ipt(filter("DROP",
                   "-A INPUT -m conntrack --ctstate ESTABLISHED -j ACCEPT\n"
                   "-A INPUT -p tcp --dport 9005 -m limit --limit 1/min -j ACCEPT\n"))}},
      {"iptables-nft and nft: nft's drop after iptables' accept",
       {ipt(filter("ACCEPT", "-A INPUT -p tcp --dport 9005 -j ACCEPT\n")),
        nft("table inet t { chain input { type filter hook input priority 10; tcp dport 9005 "
            "drop; }; }\n")}},
      // iptables-legacy.
      {"iptables-legacy: a drop policy", {legacy(filter("DROP", ""))}},
      {"iptables-legacy: the enterprise layout", {legacy(enterprise(""))}},
      {"iptables-legacy: the port and established accepted",
       {legacy(filter("DROP",
                      "-A INPUT -m state --state ESTABLISHED,RELATED -j ACCEPT\n"
                      "-A INPUT -p tcp -m tcp --dport 9005 -j ACCEPT\n"))}},
      {"iptables-legacy: an output policy drop", {legacy(filter("ACCEPT", "", "", "DROP"))}},
      {"iptables-legacy beside nft: each accepts it",
       {legacy(filter("DROP",
                      "-A INPUT -p tcp --dport 9005 -j ACCEPT\n"
                      "-A INPUT -m conntrack --ctstate ESTABLISHED -j ACCEPT\n")),
        nft(input("drop", "tcp dport 9005 accept"))}},
      {"iptables-legacy beside nft: legacy drops it",
       {legacy(filter("ACCEPT", "-A INPUT -s 10.77.0.2 -j DROP\n")),
        nft(input("drop", "tcp dport 9005 accept"))}},
      // The rules of a host firewall front end.
      {"ufw: deny incoming", {ipt(ufw_shape("DROP", ""))}},
      {"ufw: the port allowed", {ipt(ufw_shape("DROP", UFW_ALLOW))}},
      {"ufw: the port allowed from the terminal's network",
       {ipt(ufw_shape("DROP",
                      "-A ufw-user-input -s 10.77.0.0/24 -p tcp -m tcp --dport 9005 -j "
                      "ACCEPT\n"))}},
      {"ufw: the port allowed from another network",
       {ipt(ufw_shape("DROP",
                      "-A ufw-user-input -s 10.1.0.0/16 -p tcp -m tcp --dport 9005 -j "
                      "ACCEPT\n"))}},
      {"ufw: allow incoming, the port denied",
       {ipt(ufw_shape("ACCEPT", "-A ufw-user-input -p tcp -m tcp --dport 9005 -j DROP\n"))}},
      {"ufw: the port rejected",
       {ipt(ufw_shape("ACCEPT",
                      "-A ufw-user-input -p tcp -m tcp --dport 9005 -j REJECT "
                      "--reject-with tcp-reset\n"))}},
      {"ufw: the port limited", {ipt(ufw_shape("DROP", UFW_LIMIT))}},
      {"ufw: allow incoming", {ipt(ufw_shape("ACCEPT", ""))}},
      {"ufw on iptables-legacy: deny incoming", {legacy(ufw_shape("DROP", ""))}},
      {"ufw on iptables-legacy: the port allowed", {legacy(ufw_shape("DROP", UFW_ALLOW))}},
      // IPv6, where neighbour discovery comes first.
      {"IPv6: no rules", {}, V6},
      {"IPv6: the port and established accepted, neighbour discovery dropped",
       {nft(input("drop", "ct state established,related accept\ntcp dport 9005 accept"))},
       V6},
      {"IPv6: the port, established and neighbour discovery accepted",
       {nft(input("drop",
                  "ct state established,related accept\ntcp dport 9005 accept\n"
                  "icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept"))},
       V6},
      {"IPv6: a drop of the terminal's address",
       {nft(input("accept", "ip6 saddr fd77::2 tcp dport 9005 drop"))},
       V6},
      {"IPv6: rules of IPv4 only",
       {nft("table ip t { chain input { type filter hook input "
            "priority 0; policy drop; }; }\n")},
       V6},
      {"IPv6: an output policy drop, established accepted",
       {nft(output("drop", "ct state established,related accept"))},
       V6},
      {"IPv6: ip6tables-nft, the enterprise layout", {ip6t(enterprise6(""))}, V6},
      {"IPv6: ip6tables-nft, the enterprise layout, the port opened",
       {ip6t(enterprise6("-A INPUT -p tcp -m tcp --dport 9005 -j ACCEPT\n"))},
       V6},
      {"IPv6: ip6tables-legacy, the port and established accepted",
       {legacy6(filter("DROP",
                       "-A INPUT -m conntrack --ctstate ESTABLISHED -j ACCEPT\n"
                       "-A INPUT -p tcp --dport 9005 -j ACCEPT\n"))},
       V6},
  };
  return table;
}

// A WARN names what doctor cannot know: the interface, a mark, a rate limit or a queue.
bool warn_reason_listed(const std::string& detail) {
  // Each entry is only the start of a reason. "depending on the interface it comes in on (meta
  // iifname)" matches the first one. A warning that gives some other reason returns false and
  // fails the test.
  for (const char* reason : {"the interface it", "a mark", "a rate limit", "a queue"}) {
    if (detail.find(std::string("depending on ") + reason) != std::string::npos) return true;
  }
  return false;
}

// The test's own namespace is the host, with the veth end fwh; the terminal's has fwt and is kept
// alive by a descriptor. The preparation is done once for the suite. Each case then clears the
// rules, loads its own, asks doctor, lets the kernel judge a real exchange and, unless doctor
// passed it, tries the fix.
class FirewallAgainstKernel : public ::testing::Test {
 protected:
  // Leaves the reason in problem_ or missing_tool_ and returns at the first obstacle; SetUp then
  // decides between a skip and a failure. The later steps need the earlier ones, so nothing is
  // attempted after one has failed.
  static void SetUpTestSuite() {
    if (std::getenv("QOV_IN_NETNS") == nullptr) {
      problem_ = "needs a network namespace of the test's own (tests/run_in_netns.sh)";
      return;
    }
    for (const char* tool :
         {"/usr/sbin/nft", "/usr/sbin/iptables-nft-restore", "/usr/sbin/iptables-legacy-restore",
          "/usr/sbin/ip6tables-nft-restore", "/usr/sbin/ip6tables-legacy-restore"}) {
      if (::access(tool, X_OK) != 0) {
        // build.sh installs them; the Debian 11 root of the release build has nft alone, and the
        // native run covers these cases.
        missing_tool_ = std::string("needs ") + tool + " (build.sh installs nftables and iptables)";
        return;
      }
    }
    // The terminal's namespace: made by a thread of its own, held by a descriptor.
    std::thread maker([] {
      // unshare moves only the calling thread, so the main thread stays in the host's namespace.
      // The open descriptor keeps the new namespace alive after this thread has ended. The path
      // has to be thread-self, because /proc/self would give the namespace of the main thread.
      if (::unshare(CLONE_NEWNET) == 0) terminal_ = ::open("/proc/thread-self/ns/net", O_RDONLY);
    });
    // terminal_ is written by the other thread and may be read only after the join. It is still -1
    // if either unshare or open failed.
    maker.join();
    if (terminal_ < 0) {
      problem_ = "cannot make a network namespace for the terminal";
      return;
    }
    // The path names this process by its number: in the shell that runs the command, /proc/self
    // would be another process, without this descriptor.
    const std::string there =
        "nsenter --net=/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(terminal_);
    // The order matters: the pair must exist before its ends get addresses. Its far end is created
    // directly in the terminal's namespace. nodad makes the IPv6 addresses usable at once; while
    // duplicate address detection was running, the terminal could not bind to its own.
    const std::vector<std::string> setup = {
        "ip link add fwh type veth peer name fwt netns /proc/" + std::to_string(::getpid()) +
            "/fd/" + std::to_string(terminal_),
        std::string("ip addr add ") + V4.host + "/24 dev fwh",
        std::string("ip addr add ") + V6.host + "/64 dev fwh nodad", "ip link set fwh up",
        there + " ip addr add " + V4.terminal + "/24 dev fwt",
        there + " ip addr add " + V6.terminal + "/64 dev fwt nodad", there + " ip link set fwt up",
        there + " ip link set lo up",
        // doctor's probe of the terminal's port 9002 fails at once, whatever the rules drop.
        "ip rule add ipproto tcp dport 9002 prohibit",
        "ip -6 rule add ipproto tcp dport 9002 prohibit"};
    // Kept for kernel(), which has to empty the neighbour table on the terminal's side as well.
    there_ = there;
    for (const std::string& command : setup) {
      // The first command that fails becomes part of the reason, since run() hides the command's
      // own messages.
      if (run(command) != 0) {
        problem_ = "cannot join the namespaces: " + command;
        return;
      }
    }
  }

  void SetUp() override {
    // A missing tool is a skip even where CI is set, while a namespace that cannot be made is a
    // failure there.
    if (!missing_tool_.empty()) GTEST_SKIP() << missing_tool_;
    if (!problem_.empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << problem_;
      GTEST_SKIP() << problem_;
    }
  }

  // Every rule gone: nft's (iptables-nft's with them) and iptables-legacy's, once it has any.
  static void clear() {
    // This does not reach the rules of iptables-legacy, which the kernel keeps apart from
    // nftables; they are emptied below.
    run("nft flush ruleset");
    // Restoring a table replaces its contents, so a table without rules and with ACCEPT policies
    // undoes an earlier DROP policy too. Both filter and raw are reset.
    const std::string empty =
        filter("ACCEPT", "") + "*raw\n:PREROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\nCOMMIT\n";
    // The legacy tools run only if a case has used them already. Calling them earlier would bring
    // their tables into the kernel during cases that are meant to have nft's rules alone.
    if (legacy_used_) load({Loader::iptables_legacy, empty});
    if (legacy6_used_) load({Loader::ip6tables_legacy, empty});
  }

  static bool load(const Part& part) {
    const std::string file = "/tmp/qov-firewall-kernel-" + std::to_string(::getpid());
    // The stream is a temporary, closed at the end of the statement, so the tool finds the
    // complete file.
    std::ofstream(file) << part.text;
    // Each command ends with a blank because the file name is appended to it. A new Loader needs
    // an entry here, or at() throws.
    static const std::map<Loader, const char*> tools = {
        {Loader::nft, "nft -f "},
        {Loader::iptables_nft, "iptables-nft-restore "},
        {Loader::iptables_legacy, "iptables-legacy-restore "},
        {Loader::ip6tables_nft, "ip6tables-nft-restore "},
        {Loader::ip6tables_legacy, "ip6tables-legacy-restore "}};
    const char* tool = tools.at(part.loader);
    // Set before the tool runs, so that clear() also tidies up after a restore that failed.
    if (part.loader == Loader::iptables_legacy) legacy_used_ = true;
    if (part.loader == Loader::ip6tables_legacy) legacy6_used_ = true;
    const int status = run(tool + file);
    ::unlink(file.c_str());
    return status == 0;
  }

  // The kernel's verdict on one exchange.
  static Kernel kernel(const Ends& ends) {
    // Each exchange finds its neighbour afresh, as a terminal just switched on would.
    run("ip neigh flush dev fwh");
    run(there_ + " ip neigh flush dev fwt");
    Fd listener(::socket(ends.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // Each call listens on 9005 again, and connections of the exchange before may still be in
    // TIME_WAIT. Without SO_REUSEADDR they would make the bind fail.
    const int one = 1;
    ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const Address any = address_of(ends.family, ends.family == AF_INET ? "0.0.0.0" : "::", 9005);
    // The socket must be listening before the terminal's thread starts: a SYN to a closed port is
    // answered with a reset, which would count as a reject by the rules.
    if (::bind(listener.fd, any.get(), any.length) != 0 || ::listen(listener.fd, 8) != 0) {
      ADD_FAILURE() << "cannot listen on port 9005";
      return Kernel::drop;
    }
    Kernel seen = Kernel::drop;
    // A thread of its own, because terminal_side leaves the host's namespace for good. seen is
    // captured by reference and read only after the join.
    std::thread terminal([&] { seen = terminal_side(terminal_, ends); });
    // Runs at the same time as the terminal's side, since each waits for what the other sends.
    const bool host_got_it = host_side(listener.fd, ends.family);
    terminal.join();
    // An accept needs both views to agree. A drop or reject seen by the terminal stands as it is,
    // because only that side can tell a refusal from silence.
    if (seen == Kernel::accept && !host_got_it) return Kernel::drop;
    return seen;
  }

  // doctor's firewall check: status, detail and fix.
  static nlohmann::json doctor(const Ends& ends) {
    const char* program = std::getenv("QOV_DOCTOR_PROGRAM");  // another build, to compare
    qov_test::ChildProcess process(
        {program != nullptr ? program : QOV_POS, "doctor", "--json", "--ip", ends.terminal});
    // As in any use of this parse with exceptions off, output that is not JSON gives a discarded
    // value, which is tested before it is searched.
    const auto report = nlohmann::json::parse(process.read_all(20s), nullptr, false);
    process.wait_exit(5s);
    if (!report.is_discarded() && report.contains("checks")) {
      for (const auto& check : report["checks"]) {
        if (check.value("check", "") == "firewall") return check;
      }
    }
    // Has the same three keys as a real check, with everything doctor reported as the detail, so
    // that the caller can print it like any other result.
    return {{"status", "none"}, {"detail", report.dump()}, {"fix", ""}};
  }

  static inline std::string problem_, missing_tool_;
  // Stays open until the process ends: setns in each exchange and the nsenter commands both go
  // through it.
  static inline int terminal_ = -1;
  static inline bool legacy_used_ = false, legacy6_used_ = false;
  static inline std::string there_;  // runs a command in the terminal's namespace
};

TEST_F(FirewallAgainstKernel, DoctorAgreesWithTheKernelOnEveryRuleset) {
  // Counts the cases by the kernel's verdict and then by doctor's status, for the summary at the
  // end.
  std::map<std::string, std::map<std::string, int>> confusion;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Needed before every case and not only at the end, because the rules of the case before, and
    // the fix added to them, are still in the kernel.
    clear();
    bool loaded = true;
    // Once a part has failed to load, the parts after it are not tried.
    for (const Part& part : c.parts) loaded = loaded && load(part);
    ASSERT_TRUE(loaded) << "the ruleset does not load";
    const nlohmann::json check = doctor(c.ends);
    const Kernel verdict = kernel(c.ends);
    const std::string status = check.value("status", ""), detail = check.value("detail", "");
    ++confusion[kernel_name(verdict)][status];
    std::printf("%-62s kernel %-6s doctor %s\n", c.name, kernel_name(verdict), status.c_str());
    if (status != "pass") {
      std::printf("    %s\n    fix: %s\n", detail.c_str(), check.value("fix", "").c_str());
    }
    // The two kinds of error are checked apart: "fail" although the kernel accepts is a false
    // alarm, and "pass" although it drops or rejects is a miss. A "warn" contradicts neither
    // verdict, so its reason is checked separately below.
    if (verdict == Kernel::accept) {
      EXPECT_NE(status, "fail") << detail;
    } else {
      EXPECT_NE(status, "pass") << kernel_name(verdict) << ": " << detail;
    }
    if (status == "warn") {
      EXPECT_TRUE(warn_reason_listed(detail)) << detail;
    }
    // Whether doctor says drop or reject is compared only when it blames the SYN and commits
    // itself to one of the two. The terminal's verdict covers the whole exchange, and only for the
    // SYN does it have to be the same as what the rule did.
    if (status == "fail" && detail.find("(the terminal's SYN)") != std::string::npos &&
        detail.find("drops or rejects") == std::string::npos) {
      const bool says_reject = detail.find(" rejects ") != std::string::npos;
      EXPECT_EQ(says_reject, verdict == Kernel::reject) << detail;
    }
    if (status == "pass" || status == "none") continue;
    // The fix, run as printed, lets the exchange through, and doctor then agrees.
    const std::string fix = check.value("fix", "");
    // A search that may start only at position 0 tests for a prefix. The tool's name stays in the
    // command here, since the fix may call for nft or for one of the iptables family.
    const std::string prefix = "accept it before: ";
    ASSERT_EQ(fix.rfind(prefix, 0), 0u) << fix;
    std::string command = fix.substr(prefix.size());
    EXPECT_EQ(run(command), 0) << command;
    // The kernel has to agree first, and then doctor in a new run. This is also asked of a
    // warning: the accept must stand before the rule whose effect was uncertain.
    EXPECT_EQ(kernel(c.ends), Kernel::accept) << "after " << command;
    const nlohmann::json mended = doctor(c.ends);
    EXPECT_EQ(mended.value("status", ""), "pass")
        << "after " << command << ": " << mended.value("detail", "");
  }
  clear();
  std::printf("\n%zu rulesets    pass  warn  fail\n", cases().size());
  for (const char* k : {"accept", "drop", "reject"}) {
    // A pair of verdict and status that never occurred is created by operator[] with the value 0,
    // so the summary has all nine numbers.
    std::printf("kernel %-6s %5d %5d %5d\n", k, confusion[k]["pass"], confusion[k]["warn"],
                confusion[k]["fail"]);
  }
}

}  // namespace
