/*
 * Works out whether a host's packet filter lets an inbound TCP connection through, by walking a
 * ruleset in nft's JSON form for the packets of the connection in turn. evaluate_nft builds a new
 * Evaluator per packet and passes on the conntrack state that the SYN and the SYN-ACK were left
 * in. Matches answer yes, no or unknown, so a drop is reported as certain or as possible with a
 * reason. iptables-save text is first turned into the same JSON by iptables_as_nft, with rule
 * positions as handles. with_accept inserts the rule that accepting_rule words, so that the
 * changed ruleset can be evaluated as well.
 */
#include "firewall.h"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace qov_cli {

namespace {

using nlohmann::json;

// Whether a match holds for the packet, or doctor cannot tell.
enum class Truth { no, yes, unknown };

// A three-valued "and": a no decides whatever the other side is, so a rule with one failing match
// is passed over even when doctor cannot read its other matches.
Truth both(Truth a, Truth b) {
  if (a == Truth::no || b == Truth::no) return Truth::no;
  if (a == Truth::unknown || b == Truth::unknown) return Truth::unknown;
  return Truth::yes;
}

// Unknown stays unknown, so a "!=" on something doctor cannot read is no more certain than the
// "==" would be.
Truth negated(Truth t) {
  return t == Truth::yes ? Truth::no : t == Truth::no ? Truth::yes : Truth::unknown;
}

Truth truth_of(bool holds) {
  return holds ? Truth::yes : Truth::no;
}

// The first element that holds wins; one that doctor cannot tell leaves the answer open.
Truth any_of(const std::vector<Truth>& truths) {
  // An empty list gives no, which is how a set without elements comes to match nothing.
  if (std::count(truths.begin(), truths.end(), Truth::yes) > 0) return Truth::yes;
  if (std::count(truths.begin(), truths.end(), Truth::unknown) > 0) return Truth::unknown;
  return Truth::no;
}

// The packets of the connection, in the order they pass: the terminal's SYN, this host's
// SYN-ACK, the terminal's later packets, this host's later answers; over IPv6, the neighbour
// discovery that comes before them (each side's solicitation and the other's advertisement).
enum class Packet {
  // The order of the values matters: is_discovery takes solicit_in and everything after it as
  // neighbour discovery, so a further packet of the TCP connection belongs before solicit_in.
  syn,
  syn_ack,
  later_in,
  later_out,
  solicit_in,
  advert_out,
  solicit_out,
  advert_in
};

// The direction chooses the hooks the packet passes and swaps the roles of the addresses and
// ports: outbound, the terminal is the daddr and dport side.
bool is_outbound(Packet p) {
  return p == Packet::syn_ack || p == Packet::later_out || p == Packet::advert_out ||
         p == Packet::solicit_out;
}

bool is_discovery(Packet p) {
  return p >= Packet::solicit_in;
}

// The ICMPv6 type of a neighbour discovery packet, as nft names it.
std::string discovery_type(Packet p) {
  // The name is used twice: discovery_field compares rules with it, and the place of a drop
  // carries it on to accepting_rule and with_accept.
  return p == Packet::solicit_in || p == Packet::solicit_out ? "nd-neighbor-solicit"
                                                             : "nd-neighbor-advert";
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// packet added without a text.
const char* packet_text(Packet p) {
  switch (p) {
    case Packet::syn:
      return "the terminal's SYN";
    case Packet::syn_ack:
      return "this host's SYN-ACK";
    case Packet::later_in:
      return "the terminal's later packets";
    case Packet::later_out:
      return "this host's later answers";
    case Packet::solicit_in:
      return "the terminal's neighbour solicitation";
    case Packet::advert_out:
      return "this host's neighbour advertisement";
    case Packet::solicit_out:
      return "this host's neighbour solicitation";
    case Packet::advert_in:
      return "the terminal's neighbour advertisement";
  }
  return "";
}

// What a field of the packet holds, as far as doctor knows it.
struct Value {
  // Says which of the members below carry the value. A new Value is unknown until one of the
  // functions below sets its kind.
  enum Kind { unknown, numeric, symbol, address, flag_set, interface, tuple } kind = unknown;
  long number = 0;
  std::set<std::string> names;  // symbol: its names; flags: the flags set; interface: its name
  int family = 0;               // address: AF_INET or AF_INET6
  std::string bytes;            // address
  std::vector<Value> parts;     // tuple
  // It has two more uses: flag_bit picks its table of bits by it, and the text "absent" marks a
  // field of a header the packet lacks.
  std::string what;             // how nft names the field, for an unknown one
};

Value unknown_value(const std::string& what) {
  Value v;
  v.what = what;
  return v;
}

// The names let a number be matched by name as well: protocol 6 carries "tcp". Without names, as
// for a port, equals answers unknown to a name instead of no.
Value number_value(long n, std::set<std::string> names = {}) {
  Value v;
  v.kind = Value::numeric;
  v.number = n;
  v.names = std::move(names);
  return v;
}

Value symbol_value(const std::string& name) {
  Value v;
  v.kind = Value::symbol;
  v.names = {name};
  return v;
}

// The text in what selects the bits in flag_bit: "ct state" stands for the conntrack states,
// anything else for the TCP flags.
Value flags_value(std::set<std::string> flags, const std::string& what) {
  Value v;
  v.kind = Value::flag_set;
  v.names = std::move(flags);
  v.what = what;
  return v;
}

// A field of a header the packet does not have: no match on it holds.
Value absent_value() {
  // The kind is a placeholder here: equals and match_value test for "absent" before they look at
  // it.
  Value v;
  v.kind = Value::symbol;
  v.what = "absent";
  return v;
}

// The bit of each flag, as nft prints a mask or a value in numbers.
long flag_bit(const std::string& what, const std::string& name) {
  static const std::map<std::string, long> tcp = {{"fin", 1},  {"syn", 2},  {"rst", 4},
                                                  {"psh", 8},  {"ack", 16}, {"urg", 32},
                                                  {"ecn", 64}, {"cwr", 128}};
  static const std::map<std::string, long> ct = {
      {"invalid", 1}, {"established", 2}, {"related", 4}, {"new", 8}, {"untracked", 64}};
  const auto& table = what == "ct state" ? ct : tcp;
  const auto found = table.find(name);
  // 0 stands for a name that is not in the table; wanted_bits takes it as the sign that it cannot
  // read the match.
  return found == table.end() ? 0 : found->second;
}

// Example: the SYN-ACK's flags syn and ack give 2 | 16 = 18, and the state established gives 2.
long flag_bits(const Value& v) {
  long bits = 0;
  for (const std::string& name : v.names) bits |= flag_bit(v.what, name);
  return bits;
}

// The flags named by a match's right side (a name, a list of names, or a number), as bits.
std::optional<long> wanted_bits(const Value& v, const json& right) {
  if (right.is_number_integer()) return right.get<long>();
  // nft writes flags joined by "|" as an object with that key; its operands are read like a plain
  // list, so {"|": ["syn", "ack"]} gives 18.
  if (right.is_object() && right.contains("|")) return wanted_bits(v, right["|"]);
  std::vector<json> items;
  if (right.is_string()) items.push_back(right);
  if (right.is_array()) items.assign(right.begin(), right.end());
  if (items.empty()) return std::nullopt;
  long bits = 0;
  for (const json& item : items) {
    // One name without a bit makes the whole list unreadable, since a partial mask could turn an
    // unknown into a wrong yes or no. Example: ["established", "related"] gives 2 | 4 = 6.
    if (!item.is_string() || flag_bit(v.what, item.get<std::string>()) == 0) return std::nullopt;
    bits |= flag_bit(v.what, item.get<std::string>());
  }
  return bits;
}

// Gives the address as 4 or 16 bytes in network order, so that different spellings of one address
// compare equal. Text that is not an address of this family, such as an IPv4 address asked for as
// IPv6, gives nullopt.
std::optional<std::string> address_bytes(int family, const std::string& text) {
  unsigned char buffer[16];
  if (::inet_pton(family, text.c_str(), buffer) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(buffer), family == AF_INET ? 4 : 16);
}

// How nft names the left side of a match, such as "meta iifname" or "ip saddr".
std::string describe(const json& m) {
  // The JSON library does not allow a const object to be indexed with a missing key, hence the
  // test; the null value used instead ends up as "an expression".
  const json& left = m.contains("left") ? m["left"] : json();
  if (!left.is_object() || left.empty()) return "an expression";
  const json& body = left.begin().value();
  if (left.begin().key() == "payload" && body.is_object()) {
    return body.value("protocol", "") + " " + body.value("field", "");
  }
  if ((left.begin().key() == "meta" || left.begin().key() == "ct") && body.is_object()) {
    return left.begin().key() + " " + body.value("key", "");
  }
  return left.begin().key();
}

// A named set or chain of the ruleset, by family, table and name.
using SetKey = std::tuple<std::string, std::string, std::string>;

// The pointers lead into the ruleset's JSON, which has to outlive them. object stays null for a
// chain known by its rules alone; rules keep the order of the listing, which is the order in which
// walk tries them.
struct Chain {
  const json* object = nullptr;
  std::vector<const json*> rules;
};

// The order of the hooks a packet passes.
int hook_rank(const std::string& hook, bool outbound) {
  static const std::vector<std::string> in = {"ingress", "prerouting", "input"};
  static const std::vector<std::string> out = {"output", "postrouting"};
  // The position in the list is the rank: prerouting is 1 and input 2 for an inbound packet. A
  // hook the packet does not pass, such as forward, gives -1, and so does the empty hook of a
  // chain that has none.
  const auto& hooks = outbound ? out : in;
  const auto found = std::find(hooks.begin(), hooks.end(), hook);
  return found == hooks.end() ? -1 : static_cast<int>(found - hooks.begin());
}

// Conntrack runs at this priority: a notrack before it leaves the packet untracked.
constexpr long CONNTRACK_PRIORITY = -200;

// Where the packet is in its conntrack: "new", "established", "invalid", "untracked", or empty
// where doctor cannot tell.
struct Tracking {
  std::string state;
  std::string why;  // for an empty state
};

// What one packet meets in the base chains.
struct PacketResult {
  // When it is not empty, it begins with a certain drop; possible drops from chains of the same
  // hook and priority follow.
  std::vector<FirewallPlace> dropped;  // certain, with the others that may decide
  // The first possible drop met, with its reason in unknown. evaluate_nft looks at it after it has
  // found dropped empty.
  std::optional<FirewallPlace> maybe;
  std::string unknown;
  // The base chains that see the packet or may see it. They are counted before the walk, so chains
  // that come after a drop are included.
  int chains = 0;
  Tracking tracking;  // as the packet leaves the chains
};

// Follows one packet through the base chains. It keeps a reference to the connection and pointers
// into the ruleset, so both have to outlive it. run changes tracking_ as it goes, so an Evaluator
// serves for one run; evaluate_nft makes a new one for each packet.
class Evaluator {
 public:
  Evaluator(const json& ruleset, const InboundConnection& connection, Packet packet,
            Tracking tracking)
      : connection_(connection),
        v6_(connection.family == AF_INET6),
        packet_(packet),
        outbound_(is_outbound(packet)),
        tracking_(std::move(tracking)) {
    // Text that is not an address of the connection's family leaves source_ empty, just as a
    // missing source does; matches on the terminal's address then come out unknown.
    if (connection.source) source_ = address_bytes(connection.family, *connection.source);
    index(ruleset);
  }

  PacketResult run();

 private:
  // How a walk through one chain ends on the path doctor follows, and what may have happened
  // on the paths it cannot tell apart from it.
  struct Walk {
    // fall means that the walk reached the end of the chain or returned from it. The caller then
    // goes on: after a jump with the next rule, in a base chain with the policy.
    enum End { fall, accept, drop } end = fall;
    std::optional<FirewallPlace> place;  // where it ended in a drop
    std::optional<long> goto_handle;     // the rule whose goto ended the path
    // Set when a rule that may or may not hold would accept; a drop found later in the chain is
    // then no longer certain.
    bool maybe_accepted = false;
    std::string accept_unknown;
    // A drop that hangs on something unknown. It is reported even when the path doctor follows
    // ends in an accept.
    std::optional<FirewallPlace> maybe_dropped;
    std::string drop_unknown;
    bool maybe_left = false;  // a return doctor could not tell
  };
  // One base chain's end for the packet.
  struct ChainEnd {
    // end_of fills in at most one of the two, and why goes with possible. When both are empty, no
    // drop was found in the chain.
    std::optional<FirewallPlace> certain, possible;
    std::string why;
  };

  void index(const json& ruleset);
  Truth sees(const json& chain, std::string& why) const;
  bool loopback() const;
  ChainEnd end_of(const json& chain);
  Walk walk(const std::string& family, const std::string& table, const std::string& chain,
            int depth);
  Value field(const json& left, std::string& unknown);
  Value payload_field(const std::string& protocol, const std::string& name, std::string& unknown);
  Value meta_field(const std::string& kind, const std::string& key, std::string& unknown);
  Value discovery_field(const std::string& protocol, const std::string& name, std::string& unknown);
  Truth compare(const Value& value, const json& right, const std::string& family,
                const std::string& table);
  Truth equals(const Value& value, const json& element, const std::string& family,
               const std::string& table);
  Truth match(const json& match, const std::string& family, const std::string& table,
              std::string& unknown);
  Truth match_value(const json& match, const std::string& family, const std::string& table,
                    std::string& unknown);
  void untrack(Truth truth, const std::string& unknown);
  // A place in the chains being walked, for the packet being followed.
  FirewallPlace place(const std::string& family, const std::string& table, const std::string& chain,
                      std::optional<long> handle, const std::string& verdict) const {
    FirewallPlace p{tool_, family, table, chain, handle, verdict, std::nullopt, outbound_, ""};
    // The type tells accepting_rule and with_accept to build an ICMPv6 rule instead of one for the
    // TCP port.
    if (is_discovery(packet_)) p.icmpv6_type = discovery_type(packet_);
    return p;
  }
  const json* set_elements(const std::string& family, const std::string& table,
                           const std::string& reference) const;

  const InboundConnection& connection_;
  bool v6_;
  Packet packet_;
  bool outbound_;
  Tracking tracking_;
  // untrack compares it with CONNTRACK_PRIORITY, so it has to be set before each walk.
  long priority_ = 0;  // of the base chain being walked
  // Taken from the chain's object: iptables_as_nft writes the tool there, and a chain without that
  // key counts as nft's.
  std::string tool_ = "nft";
  std::optional<std::string> source_;
  std::map<SetKey, Chain> chains_;
  std::map<SetKey, const json*> sets_;
  // Lists the chains that have an object, in the order of the listing. run goes by this list, so
  // it does not touch the null object of a chain known by its rules alone.
  std::vector<SetKey> chain_order_;
};

void Evaluator::index(const json& ruleset) {
  // Input without a list of items leaves the maps empty: run then finds no base chain and reports
  // no drop.
  if (!ruleset.is_object() || !ruleset.contains("nftables") || !ruleset["nftables"].is_array()) {
    return;
  }
  for (const json& item : ruleset["nftables"]) {
    if (item.contains("chain")) {
      const json& c = item["chain"];
      const SetKey key{c.value("family", ""), c.value("table", ""), c.value("name", "")};
      chains_[key].object = &c;
      chain_order_.push_back(key);
    } else if (item.contains("rule")) {
      // The map entry is made on first use, so a chain and its rules may come in either order.
      const json& r = item["rule"];
      chains_[{r.value("family", ""), r.value("table", ""), r.value("chain", "")}].rules.push_back(
          &r);
    } else if (item.contains("set") || item.contains("map")) {
      // Sets and maps share one index, since a rule refers to either as "@name" and set_elements
      // looks both up alike.
      const json& s = item.contains("set") ? item["set"] : item["map"];
      sets_[{s.value("family", ""), s.value("table", ""), s.value("name", "")}] = &s;
    }
  }
}

// Whether the terminal's address is one of this host's loopback addresses.
bool Evaluator::loopback() const {
  return source_ && (v6_ ? *source_ == std::string(15, '\0') + '\1'
                         : static_cast<unsigned char>((*source_)[0]) == 127);
}

// Whether the packet passes through chain: a filter chain of a hook the packet passes, in a
// table of its family; a chain bound to devices sees it only when it comes in on one of them.
Truth Evaluator::sees(const json& chain, std::string& why) const {
  const std::string family = chain.value("family", "");
  const std::string hook = chain.value("hook", "");
  const std::string type = chain.value("type", "");
  // inet tables see both address families; netdev chains are taken into account for inbound
  // packets alone.
  const bool family_sees =
      family == "inet" || family == (v6_ ? "ip6" : "ip") || (family == "netdev" && !outbound_);
  // A chain without a hook has rank -1, so chains that are reached through a jump are ruled out
  // here as base chains. Chains of type nat are ruled out too, while route chains count like
  // filter chains.
  if (!family_sees || hook_rank(hook, outbound_) < 0 || (type != "filter" && type != "route")) {
    return Truth::no;
  }
  if (!chain.contains("dev")) return Truth::yes;
  std::vector<std::string> devices;
  const json& dev = chain["dev"];
  if (dev.is_string()) devices.push_back(dev.get<std::string>());
  if (dev.is_array()) {
    // An entry that is not a string is kept as an empty name, so that the count below stays right
    // and a list of lo and something unreadable is not taken for lo alone.
    for (const json& d : dev) devices.push_back(d.is_string() ? d.get<std::string>() : "");
  }
  const bool on_lo = std::find(devices.begin(), devices.end(), "lo") != devices.end();
  // A loopback source fixes the interface as lo, so the answer is certain either way.
  if (loopback()) return truth_of(on_lo);
  // A remote terminal does not come in on lo, so a chain bound to lo alone is ruled out; with a
  // second device in the list the question stays open.
  if (on_lo && devices.size() == 1) return Truth::no;
  why = "the interface it comes in on (the chain is bound to a device)";
  return Truth::unknown;
}

const json* Evaluator::set_elements(const std::string& family, const std::string& table,
                                    const std::string& reference) const {
  const auto found = sets_.find({family, table, reference.substr(1)});
  // Null says that the set is not listed, which compare turns into unknown. A listed set without
  // elements gives the empty array instead, and so a no.
  if (found == sets_.end()) return nullptr;
  // Static, because a pointer to it is returned.
  static const json none = json::array();
  const json& set = *found->second;
  return set.contains("elem") ? &set["elem"] : &none;
}

Value Evaluator::payload_field(const std::string& protocol, const std::string& name,
                               std::string& unknown) {
  // Keeps the first reason met: unknown is shared by the matches of one rule, and an earlier match
  // may have set it already.
  auto cannot_tell = [&](const std::string& why) {
    if (unknown.empty()) unknown = why;
    return unknown_value(why);
  };
  if (is_discovery(packet_)) return discovery_field(protocol, name, unknown);
  if (protocol == "tcp" || protocol == "th") {
    // The terminal's own port is its choice; this host's is the one it listens on.
    const std::string ours = outbound_ ? "sport" : "dport";
    const std::string theirs = outbound_ ? "dport" : "sport";
    if (name == ours) return number_value(connection_.port);
    if (name == theirs) return cannot_tell("the terminal's own port (tcp " + name + ")");
    if (name == "flags") {
      switch (packet_) {
        case Packet::syn:
          return flags_value({"syn"}, "tcp flags");
        case Packet::syn_ack:
          return flags_value({"syn", "ack"}, "tcp flags");
        default:
          return flags_value({"ack"}, "tcp flags");
      }
    }
    return cannot_tell(protocol + " " + name);
  }
  if (protocol == "ip" || protocol == "ip6") {
    // A match on the other family's header holds neither with "==" nor with "!=", as match_value
    // refuses an absent field before it reads the operator.
    if ((protocol == "ip6") != v6_) return absent_value();
    const std::string theirs = outbound_ ? "daddr" : "saddr";
    // Without a known source this falls through to the unknown at the end of the block.
    if (name == theirs && source_) {
      Value v;
      v.kind = Value::address;
      v.family = connection_.family;
      v.bytes = *source_;
      return v;
    }
    // 6 is TCP's protocol number; a rule may give the number or the name.
    if (name == "protocol" || name == "nexthdr") return number_value(6, {"tcp"});
    if (name == "version") return number_value(v6_ ? 6 : 4);
    if (name == (outbound_ ? "saddr" : "daddr")) {
      return cannot_tell("this host's own address (" + protocol + " " + name + ")");
    }
    return cannot_tell(protocol + " " + name);
  }
  // udp, icmp, sctp, ...: another protocol than this connection's
  if (protocol != "ether" && protocol != "vlan") return absent_value();
  return cannot_tell(protocol + " " + name);
}

// A field of a neighbour discovery packet: ICMPv6, untracked, from and to addresses (link-local,
// multicast) that doctor cannot tell.
Value Evaluator::discovery_field(const std::string& protocol, const std::string& name,
                                 std::string& unknown) {
  auto cannot_tell = [&](const std::string& why) {
    if (unknown.empty()) unknown = why;
    return unknown_value(why);
  };
  if (protocol == "icmpv6" && name == "type") {
    // 135 and 136 are the ICMPv6 types of solicitation and advertisement, so a rule matches by
    // number or by name.
    return number_value(discovery_type(packet_) == "nd-neighbor-solicit" ? 135 : 136,
                        {discovery_type(packet_)});
  }
  if (protocol == "icmpv6" && name == "code") return number_value(0);
  // 58 is the protocol number of ICMPv6, which a rule may also give under either of two names.
  if (protocol == "ip6" && name == "nexthdr") return number_value(58, {"icmpv6", "ipv6-icmp"});
  if (protocol == "ip6" && name == "version") return number_value(6);
  if (protocol == "ip6" || protocol == "icmpv6" || protocol == "ether" || protocol == "vlan") {
    return cannot_tell("the addresses neighbour discovery uses (" + protocol + " " + name + ")");
  }
  return absent_value();  // ip, tcp, udp, th, icmp, ...: not this packet's headers
}

Value Evaluator::meta_field(const std::string& kind, const std::string& key, std::string& unknown) {
  auto cannot_tell = [&](const std::string& why) {
    if (unknown.empty()) unknown = why;
    return unknown_value(why);
  };
  // This has to come first, because the answers further down are those of a TCP connection. Keys
  // that hold for discovery as well, such as nfproto and the interface names, fall through to
  // them.
  if (is_discovery(packet_)) {
    if (kind == "ct" && key == "state") return flags_value({"untracked"}, "ct state");
    if (kind == "meta" && key == "l4proto") return number_value(58, {"icmpv6", "ipv6-icmp"});
    if (kind == "ct" || key == "pkttype") {
      return cannot_tell("the addresses neighbour discovery uses (" + kind + " " + key + ")");
    }
  }
  if (kind == "ct") {
    if (key == "state") {
      // The state is empty after a notrack that may or may not have applied; the reason noted then
      // becomes the reason for this rule, unless it already has one.
      if (tracking_.state.empty()) return cannot_tell(tracking_.why);
      return flags_value({tracking_.state}, "ct state");
    }
    if (key == "status") return flags_value({}, "ct status");  // neither NATed nor expected
    // The terminal opened the connection, so its packets are the original direction and this
    // host's the reply.
    if (key == "direction") return symbol_value(outbound_ ? "reply" : "original");
    if (key == "mark") return cannot_tell("a mark (ct mark)");
    return cannot_tell("ct " + key);
  }
  if (key == "l4proto") return number_value(6, {"tcp"});
  if (key == "nfproto") return symbol_value(v6_ ? "ipv6" : "ipv4");
  if (key == "protocol") return symbol_value(v6_ ? "ip6" : "ip");
  if (key == "pkttype") return symbol_value("host");
  if (key == "mark") return cannot_tell("a mark (meta mark)");
  const bool in_key = key == "iifname" || key == "iif";
  const bool out_key = key == "oifname" || key == "oif";
  if (in_key || out_key) {
    // When no name is filled in, the interface is unknown although the kind is not: equals can
    // still tell that a remote terminal does not use lo.
    Value v;
    v.kind = Value::interface;
    v.what =
        std::string(outbound_ ? "the interface it goes out on" : "the interface it comes in on") +
        " (meta " + key + ")";
    // True for the output keys on an inbound packet and for the input keys on an outbound one. The
    // empty name then differs from each device name, so "==" fails and "!=" holds.
    if (in_key == outbound_) {
      v.names = {""};  // no such device on this path: an input packet has no output device
    } else if (loopback()) {
      // A terminal's connection comes in on the loopback only when its address is this host's.
      v.names = {"lo"};
    }
    return v;
  }
  return cannot_tell("meta " + key);
}

Value Evaluator::field(const json& left, std::string& unknown) {
  auto cannot_tell = [&](const std::string& what) {
    if (unknown.empty()) unknown = what;
    return unknown_value(what);
  };
  // An expression is an object with one key, its kind, and the operands under it. field calls
  // itself for the operands of a bitwise "and" and of a concatenation.
  if (!left.is_object() || left.empty()) return cannot_tell("an expression");
  const std::string kind = left.begin().key();
  const json& body = left.begin().value();
  if (kind == "payload" && body.is_object()) {
    return payload_field(body.value("protocol", ""), body.value("field", ""), unknown);
  }
  if ((kind == "meta" || kind == "ct") && body.is_object()) {
    return meta_field(kind, body.value("key", ""), unknown);
  }
  if (kind == "fib" && body.is_object() && body.value("result", "") == "type" &&
      body.contains("flags")) {
    // The type of an address: this host's own is local, the terminal's unicast (when remote).
    if (is_discovery(packet_)) return cannot_tell("the addresses neighbour discovery uses (fib)");
    // The flags may be a string or a list; searching the dumped text reads both.
    const std::string flags = body["flags"].dump();
    const bool daddr = flags.find("daddr") != std::string::npos;
    // The daddr of an inbound packet and the saddr of an outbound one are this host's, and daddr
    // != outbound_ is true in just these two cases. From a loopback source the terminal's address
    // is local as well.
    const bool ours = daddr != outbound_;
    return symbol_value(ours || loopback() ? "local" : "unicast");
  }
  // The result is again a flag set, so it is compared like unmasked flags. Example: the mask fin,
  // syn, rst, ack is 1 + 2 + 4 + 16 = 23. The SYN keeps 2 and equals "syn"; the SYN-ACK keeps 18
  // and does not.
  if (kind == "&" && body.is_array() && body.size() == 2) {
    Value inner = field(body[0], unknown);
    if (inner.kind != Value::flag_set) return cannot_tell("a bitwise expression");
    const std::optional<long> mask = wanted_bits(inner, body[1]);
    if (!mask) return cannot_tell("a bitwise expression");
    std::set<std::string> kept;
    for (const std::string& flag : inner.names) {
      if ((flag_bit(inner.what, flag) & *mask) != 0) kept.insert(flag);
    }
    return flags_value(kept, inner.what);
  }
  if (kind == "concat" && body.is_array()) {
    Value v;
    v.kind = Value::tuple;
    // A part doctor cannot tell becomes an unknown value inside the tuple and does not make the
    // whole tuple unknown, so that the other parts can still rule an element out.
    for (const json& part : body) v.parts.push_back(field(part, unknown));
    return v;
  }
  return cannot_tell(kind);
}

// Whether value equals one element of a set or the right side of a match.
Truth Evaluator::equals(const Value& value, const json& element, const std::string& family,
                        const std::string& table) {
  if (element.is_object() && element.contains("elem")) {
    // nft wraps an element that has extras such as a timeout or a comment in "elem", with the
    // element itself under "val"; the wrapping is taken off and the inside compared.
    const json& inner = element["elem"];
    return equals(value, inner.is_object() && inner.contains("val") ? inner["val"] : inner, family,
                  table);
  }
  if (element.is_object() && element.contains("set")) {
    return compare(value, element, family, table);
  }
  if (value.what == "absent") return Truth::no;
  switch (value.kind) {
    case Value::unknown:
      return Truth::unknown;
    case Value::numeric:
      if (element.is_number_integer())
        return element.get<long>() == value.number ? Truth::yes : Truth::no;
      if (element.is_string()) {
        // A protocol by name; a port by a service name doctor does not look up.
        if (value.names.count(element.get<std::string>()) != 0) return Truth::yes;
        return value.names.empty() ? Truth::unknown : Truth::no;
      }
      if (element.is_object() && element.contains("range") && element["range"].size() == 2 &&
          element["range"][0].is_number_integer() && element["range"][1].is_number_integer()) {
        // Both ends belong to the range: 1024 to 2048 holds 1024 as well as 2048.
        const long low = element["range"][0].get<long>(), high = element["range"][1].get<long>();
        return low <= value.number && value.number <= high ? Truth::yes : Truth::no;
      }
      return Truth::unknown;
    case Value::symbol:
      if (element.is_string())
        return value.names.count(element.get<std::string>()) ? Truth::yes : Truth::no;
      return Truth::unknown;
    case Value::flag_set: {
      const std::optional<long> wanted = wanted_bits(value, element);
      if (!wanted) return Truth::unknown;
      // The whole sets have to be equal: the SYN-ACK's 18 is not "syn", 2. The test for any of
      // several flags is match_value's, for the operator "in".
      return truth_of(*wanted == flag_bits(value));
    }
    case Value::interface: {
      if (!element.is_string()) return Truth::unknown;
      const std::string pattern = element.get<std::string>();
      // nft writes a wildcard name as "eth*".
      if (!value.names.empty()) {
        return truth_of(::fnmatch(pattern.c_str(), value.names.begin()->c_str(), 0) == 0);
      }
      // A value without a name belongs to a remote terminal: lo is ruled out, and any other device
      // stays open.
      return pattern == "lo" ? Truth::no : Truth::unknown;
    }
    case Value::address: {
      std::string low, high;
      if (element.is_string()) {
        const auto bytes = address_bytes(value.family, element.get<std::string>());
        if (!bytes) return Truth::unknown;
        // A single address is handled as a range with equal ends.
        low = high = *bytes;
      } else if (element.is_object() && element.contains("prefix")) {
        const json& prefix = element["prefix"];
        const auto bytes = address_bytes(value.family, prefix.value("addr", ""));
        const int length = prefix.value("len", -1);
        // A length outside the family's 32 or 128 bits would make the loop below read past the end
        // of the bytes.
        if (!bytes || length < 0 || length > static_cast<int>(bytes->size()) * 8) {
          return Truth::unknown;
        }
        for (int bit = 0; bit < length; ++bit) {
          const int byte = bit / 8, mask = 0x80 >> (bit % 8);
          if (((*bytes)[byte] & mask) != (value.bytes[byte] & mask)) return Truth::no;
        }
        return Truth::yes;
      } else if (element.is_object() && element.contains("range") && element["range"].size() == 2 &&
                 element["range"][0].is_string() && element["range"][1].is_string()) {
        const auto from = address_bytes(value.family, element["range"][0].get<std::string>());
        const auto to = address_bytes(value.family, element["range"][1].get<std::string>());
        if (!from || !to) return Truth::unknown;
        low = *from;
        high = *to;
      } else {
        return Truth::unknown;
      }
      // std::string compares characters as unsigned bytes, and both sides have the family's
      // length, so this is the numeric order of the addresses.
      return low <= value.bytes && value.bytes <= high ? Truth::yes : Truth::no;
    }
    case Value::tuple: {
      if (!element.is_object() || !element.contains("concat") ||
          element["concat"].size() != value.parts.size()) {
        return Truth::unknown;
      }
      Truth all = Truth::yes;
      for (size_t i = 0; i < value.parts.size(); ++i) {
        all = both(all, equals(value.parts[i], element["concat"][i], family, table));
      }
      return all;
    }
  }
  return Truth::unknown;
}

// The "==" of a match: membership for a set (anonymous or named), equality otherwise.
Truth Evaluator::compare(const Value& value, const json& right, const std::string& family,
                         const std::string& table) {
  const json* elements = nullptr;
  if (right.is_object() && right.contains("set")) elements = &right["set"];
  // A name after "@" is looked up in the rule's own family and table, as nft's sets belong to one
  // table.
  if (right.is_string() && right.get<std::string>().rfind('@', 0) == 0) {
    elements = set_elements(family, table, right.get<std::string>());
    // A set that the ruleset does not list may hold anything, so this is not a no.
    if (elements == nullptr) return Truth::unknown;
  }
  if (elements == nullptr) return equals(value, right, family, table);
  if (!elements->is_array()) return equals(value, *elements, family, table);
  std::vector<Truth> truths;
  for (const json& element : *elements) truths.push_back(equals(value, element, family, table));
  return any_of(truths);
}

Truth Evaluator::match(const json& m, const std::string& family, const std::string& table,
                       std::string& unknown) {
  // match adds to match_value that an unknown answer leaves with a reason: where none was
  // recorded, as for a port given by a service name, the left side of the match is named.
  const Truth truth = match_value(m, family, table, unknown);
  const std::string what = describe(m);
  if (truth == Truth::unknown && unknown.empty()) {
    if (what == "meta iifname" || what == "meta iif") {
      unknown = "the interface it comes in on (" + what + ")";
    } else if (what == "meta oifname" || what == "meta oif") {
      unknown = "the interface it goes out on (" + what + ")";
    } else {
      unknown = "a match on " + what;
    }
  }
  return truth;
}

Truth Evaluator::match_value(const json& m, const std::string& family, const std::string& table,
                             std::string& unknown) {
  const std::string op = m.value("op", "==");
  Value value = field(m.contains("left") ? m["left"] : json(), unknown);
  const json& right = m.contains("right") ? m["right"] : json();
  // This has to come before the operator is read: otherwise "udp dport != 53" would be negated
  // into a yes for a TCP packet.
  if (value.what == "absent") return Truth::no;  // the implied protocol does not hold
  if (op == "in" && value.kind == Value::flag_set) {
    // A flag test: any of the flags named is set.
    if (right.is_object() && right.contains("set")) return compare(value, right, family, table);
    const std::optional<long> bits = wanted_bits(value, right);
    if (!bits) return Truth::unknown;
    // Example: the state established is 2, and the list established, related is 6; 2 & 6 is not 0,
    // so the match holds.
    return truth_of((flag_bits(value) & *bits) != 0);
  }
  // A number after "!=" is left to the negated equality further down: taken as a mask, 0 would
  // have no bit in common with any flags, and a test such as "!= 0" would hold for every packet.
  if ((op == "!=" && value.kind == Value::flag_set && !right.is_number_integer()) ||
      (op == "!" && value.kind == Value::flag_set)) {
    // "ct state != established,related", "tcp flags ! fin,syn": none of the flags named is set.
    const std::optional<long> wanted = wanted_bits(value, right);
    if (!wanted) return Truth::unknown;
    return truth_of((flag_bits(value) & *wanted) == 0);
  }
  if (op == "==" || op == "in") return compare(value, right, family, table);
  if (op == "!=") return negated(compare(value, right, family, table));
  // Order comparisons are read for numbers alone; for any other kind of value they end as unknown
  // below.
  if (value.kind == Value::numeric && right.is_number_integer()) {
    const long n = right.get<long>();
    if (op == "<") return value.number < n ? Truth::yes : Truth::no;
    if (op == ">") return value.number > n ? Truth::yes : Truth::no;
    if (op == "<=") return value.number <= n ? Truth::yes : Truth::no;
    if (op == ">=") return value.number >= n ? Truth::yes : Truth::no;
  }
  if (unknown.empty()) unknown = "a match with \"" + op + "\"";
  return Truth::unknown;
}

// Statements that neither match nor decide.
bool is_side_effect(const std::string& kind) {
  // A statement listed here leaves the truth of the rule as it is. A kind that is missing makes
  // the rule uncertain, so an entry added here must be one that cannot stop the rule.
  static const std::set<std::string> kinds = {
      "counter",   "log",        "mangle",         "set",     "map",     "dup", "flow",
      "ct helper", "ct timeout", "ct expectation", "secmark", "continue"};
  return kinds.count(kind) != 0;
}

// Why doctor cannot tell whether a statement that it does not read lets the rule go on.
std::string unknown_statement(const std::string& kind, const json& body) {
  if (kind == "limit") return "a rate limit";
  if (kind == "quota") return "a quota";
  // iptables_expressions writes the finished reason into the body of such an expression.
  if (kind == "unknown" && body.is_string()) return body.get<std::string>();
  if (kind == "xt" && body.is_object()) {
    return "the iptables " + body.value("type", std::string("match")) + " " +
           body.value("name", std::string("?"));
  }
  return kind;
}

// A notrack before conntrack leaves the packet untracked for the chains after it.
void Evaluator::untrack(Truth truth, const std::string& unknown) {
  // From conntrack's priority on, a notrack changes nothing here. Example: the raw table of
  // iptables, at -300, comes before -200 and counts; mangle, at -150, does not.
  if (truth == Truth::no || priority_ >= CONNTRACK_PRIORITY) return;
  // A certain notrack wins over an uncertain one, whichever of the two is met first.
  if (truth == Truth::yes) {
    tracking_.state = "untracked";
  } else if (tracking_.state != "untracked") {
    tracking_ = {"", "whether it is left untracked, depending on " + unknown};
  }
}

Evaluator::Walk Evaluator::walk(const std::string& family, const std::string& table,
                                const std::string& chain_name, int depth) {
  // Follows the rules whose matches hold for certain and gathers in result what rules that may
  // hold could have done. A jump or goto calls walk again for its target. The walk returns at the
  // first rule that certainly ends the chain, or with fall after the last one.
  Walk result;
  const auto found = chains_.find({family, table, chain_name});
  // A chain that is not listed may do anything, so both an accept and a drop are noted as possible
  // and the walk falls through. The depth limit gives the same answer and also ends the recursion
  // when chains jump in a circle.
  if (found == chains_.end() || depth > 16) {
    result.maybe_accepted = true;
    result.accept_unknown = "chain " + chain_name;
    result.maybe_dropped = place(family, table, chain_name, std::nullopt, "drop");
    result.drop_unknown = "chain " + chain_name;
    return result;
  }
  for (const json* rule : found->second.rules) {
    if (!rule->contains("expr") || !(*rule)["expr"].is_array()) continue;
    const long handle = rule->value("handle", -1L);
    const FirewallPlace here = place(family, table, chain_name, handle, "");
    Truth truth = Truth::yes;
    std::string unknown;
    // Records what the rule does, given that its matches hold (truth yes) or may hold.
    std::optional<Walk> ended;
    // decide reads truth and unknown by reference, as they stand at the moment of the call. The
    // loop over a verdict map relies on this and sets truth for each entry before it calls.
    auto decide = [&](const std::string& verdict, const json& body) {
      auto may_accept = [&](const std::string& why) {
        if (!result.maybe_accepted) result.accept_unknown = why;
        result.maybe_accepted = true;
      };
      auto may_drop = [&](const FirewallPlace& place, const std::string& why) {
        // The first possible drop is kept, since it is the one the packet would meet first; later
        // ones do not replace it.
        if (!result.maybe_dropped) {
          result.maybe_dropped = place;
          result.drop_unknown = why;
        }
      };
      if (verdict == "accept" || verdict == "drop" || verdict == "reject") {
        FirewallPlace place = here;
        place.verdict = verdict == "accept" ? "" : verdict;
        if (truth == Truth::yes) {
          Walk end;
          end.end = verdict == "accept" ? Walk::accept : Walk::drop;
          if (verdict != "accept") end.place = place;
          ended = end;
        } else if (verdict == "accept") {
          // An uncertain accept does not end the walk: the rules after it are followed as if it
          // had not held, and the note keeps a later drop from being called certain.
          may_accept(unknown);
        } else {
          may_drop(place, unknown);
        }
      } else if (verdict == "jump" || verdict == "goto") {
        // The target is walked as if the jump were taken; whether it is taken for certain comes in
        // further down, through truth.
        Walk inner = walk(family, table, body.value("target", ""), depth + 1);
        if (inner.maybe_left && inner.end != Walk::fall) {
          // It may have returned before it decided: what it decides is only possible.
          if (inner.end == Walk::accept) {
            inner.maybe_accepted = true;
            if (inner.accept_unknown.empty()) inner.accept_unknown = "a return";
          } else if (!inner.maybe_dropped) {
            inner.maybe_dropped = inner.place;
            inner.drop_unknown = "a return";
          }
          inner.end = Walk::fall;
        }
        // A return in the target leaves the target's chain and not this one, so the doubt about it
        // ends here.
        inner.maybe_left = false;
        if (inner.maybe_accepted) may_accept(inner.accept_unknown);
        if (inner.maybe_dropped) may_drop(*inner.maybe_dropped, inner.drop_unknown);
        // A jump whose target falls through goes on with the next rule of this chain. A goto does
        // not come back, so it ends this chain as well, with fall.
        if (truth == Truth::yes && (inner.end != Walk::fall || verdict == "goto")) {
          Walk end = inner;
          // Replaces a handle set deeper down: with_accept inserts ahead of a rule in the chain
          // that holds the goto, so each level has to record its own.
          if (inner.end == Walk::fall) end.goto_handle = handle;
          ended = end;
        } else if (truth != Truth::yes && inner.end == Walk::accept) {
          may_accept(unknown);
        } else if (truth != Truth::yes && inner.end == Walk::drop) {
          may_drop(*inner.place, unknown);
        } else if (truth != Truth::yes && verdict == "goto") {
          // An uncertain goto whose target falls through may have left this chain, just as an
          // uncertain return may.
          result.maybe_left = true;
        }
      } else if (verdict == "return") {
        if (truth == Truth::yes) {
          // A new Walk ends in fall, so the caller goes on as it would after the last rule.
          ended = Walk{};
        } else {
          result.maybe_left = true;
        }
      } else {  // queue, or a verdict doctor does not know: a program or nft decides
        const std::string why = !unknown.empty()     ? unknown
                                : verdict == "queue" ? "a queue (the program it is queued to)"
                                                     : "the verdict " + verdict;
        may_accept(why);
        may_drop(here, why);
        // The chain ends here in fall, with the accept noted as possible; that keeps a drop policy
        // after it from being reported as certain.
        if (truth == Truth::yes) ended = Walk{};
      }
    };
    for (const json& expr : (*rule)["expr"]) {
      // Expressions take effect from left to right: behind a failed match or a verdict nothing
      // more is done, so a notrack after a failed match leaves the tracking alone.
      if (truth == Truth::no || ended || !expr.is_object() || expr.empty()) break;
      const std::string kind = expr.begin().key();
      const json& body = expr.begin().value();
      if (kind == "match") {
        truth = both(truth, match(body, family, table, unknown));
      } else if (kind == "vmap" && body.is_object()) {
        const Value key = field(body.contains("key") ? body["key"] : json(), unknown);
        // data holds a copy that lives until the end of this block, and entries may point into it,
        // so it must not be narrowed to a shorter scope.
        const json& data = body.contains("data") ? body["data"] : json();
        const json* entries = data.is_object() && data.contains("set") ? &data["set"] : nullptr;
        if (data.is_string()) entries = set_elements(family, table, data.get<std::string>());
        if (entries == nullptr || !entries->is_array()) {
          truth = both(truth, Truth::unknown);
          if (unknown.empty()) unknown = "a verdict map";
          // A map that cannot be read may hold any verdict; "queue" makes decide note both an
          // accept and a drop as possible.
          decide("queue", json());
          break;
        }
        // Each entry is judged by the truth of the matches ahead of the map and not by what the
        // entry before it left in truth.
        const Truth before = truth;
        for (const json& entry : *entries) {
          const json& pair = entry.is_object() && entry.contains("elem") ? entry["elem"] : entry;
          // An entry is a pair of a key and a verdict, the verdict being an object with one key,
          // such as [22, {"accept": null}]. Entries of another shape are passed over.
          if (!pair.is_array() || pair.size() != 2 || !pair[1].is_object() || pair[1].empty()) {
            continue;
          }
          const Truth hit = equals(key, pair[0], family, table);
          if (hit == Truth::no) continue;
          truth = both(before, hit);
          // An uncertain hit does not end the loop, so the verdicts of further entries that may
          // match are noted too.
          decide(pair[1].begin().key(), pair[1].begin().value());
          if (ended) break;
        }
        truth = Truth::no;  // a map without the key decides nothing: the next rule follows
      } else if (kind == "accept" || kind == "drop" || kind == "reject" || kind == "jump" ||
                 kind == "goto" || kind == "return" || kind == "queue") {
        decide(kind, body);
        break;
      } else if (kind == "notrack") {
        untrack(truth, unknown);
      } else if (!is_side_effect(kind)) {
        truth = both(truth, Truth::unknown);  // limit, quota, xt, ...: a match doctor cannot read
        if (unknown.empty()) unknown = unknown_statement(kind, body);
      }
    }
    if (ended) {
      Walk end = *ended;
      // ended describes this rule alone. What earlier rules of the chain may have done has to be
      // added, or a possible accept before a drop would be lost and the drop would pass for
      // certain.
      end.maybe_accepted = end.maybe_accepted || result.maybe_accepted;
      if (end.accept_unknown.empty()) end.accept_unknown = result.accept_unknown;
      if (result.maybe_dropped) {
        end.maybe_dropped = result.maybe_dropped;
        end.drop_unknown = result.drop_unknown;
      }
      end.maybe_left = end.maybe_left || result.maybe_left;
      return end;
    }
  }
  return result;
}

// The end of one base chain for the packet: a certain drop, or one that may happen.
Evaluator::ChainEnd Evaluator::end_of(const json& chain) {
  const std::string family = chain.value("family", ""), table = chain.value("table", ""),
                    name = chain.value("name", "");
  std::string device_why;
  const Truth seen = sees(chain, device_why);
  // The tool and the priority have to be set before the walk: place writes the one into each
  // place, and untrack reads the other.
  tool_ = chain.value("tool", "nft");
  priority_ = chain.value("prio", 0L);
  const Tracking before = tracking_;
  Walk w = walk(family, table, name, 0);
  if (seen == Truth::unknown) tracking_ = before;  // a notrack there may not have happened
  std::optional<FirewallPlace> dropped_at;
  if (w.end == Walk::drop) dropped_at = w.place;
  // The policy decides when the walk falls off the chain. The place then has no handle;
  // goto_handle names the rule that led away from the chain, if there was one.
  if (w.end == Walk::fall && chain.value("policy", "accept") == "drop") {
    dropped_at = place(family, table, name, std::nullopt, "drop");
    dropped_at->goto_handle = w.goto_handle;
  }
  ChainEnd end;
  // Each doubt is enough to make the drop merely possible: an accept or a return that may have
  // come first, or a device that may not be the packet's.
  if (dropped_at && !w.maybe_accepted && !w.maybe_left && seen == Truth::yes) {
    end.certain = dropped_at;
  } else if (dropped_at) {
    end.possible = dropped_at;
    end.why = seen == Truth::unknown ? device_why
              : w.maybe_accepted     ? w.accept_unknown
                                     : "a return";
  } else if (w.maybe_dropped) {
    // The path doctor followed does not end in a drop, but a rule on the way may have dropped the
    // packet.
    end.possible = w.maybe_dropped;
    end.why = seen == Truth::unknown ? device_why : w.drop_unknown;
  }
  return end;
}

// Base chains of one hook and priority run in an order the listing does not show: a drop in
// any of them stops the packet, and each that may drop it is named.
PacketResult Evaluator::run() {
  std::vector<const json*> base;
  for (const SetKey& key : chain_order_) {
    const json& chain = *chains_[key].object;
    std::string ignored;
    // A chain that may see the packet stays in the list; end_of then makes any drop in it a
    // possible one.
    if (sees(chain, ignored) != Truth::no) base.push_back(&chain);
  }
  const bool out = outbound_;
  auto order = [out](const json* c) {
    // The hook counts before the priority. Example for an inbound packet: prerouting at -300 gives
    // (1, -300), prerouting at -150 gives (1, -150) and input at 0 gives (2, 0), which is the
    // order they are walked in.
    return std::make_pair(hook_rank(c->value("hook", ""), out), c->value("prio", 0L));
  };
  std::stable_sort(base.begin(), base.end(),
                   [&](const json* a, const json* b) { return order(a) < order(b); });
  PacketResult result;
  result.chains = static_cast<int>(base.size());
  for (size_t first = 0; first < base.size();) {
    size_t last = first;
    while (last < base.size() && order(base[last]) == order(base[first])) ++last;
    std::vector<ChainEnd> ends;
    // The whole group is walked before any result is used. An accept ends its own base chain
    // alone, so the groups after it are still walked.
    for (size_t i = first; i < last; ++i) ends.push_back(end_of(*base[i]));
    for (const ChainEnd& end : ends) {
      if (end.certain) result.dropped.push_back(*end.certain);
    }
    if (!result.dropped.empty()) {
      // Possible drops of the group are named with the certain one, since accepting the packet in
      // one chain does not carry it through the others.
      for (const ChainEnd& end : ends) {
        if (end.possible) result.dropped.push_back(*end.possible);
      }
      break;
    }
    for (const ChainEnd& end : ends) {
      if (end.possible && !result.maybe) {
        result.maybe = end.possible;
        result.unknown = end.why;
      }
    }
    first = last;
  }
  // evaluate_nft hands this state to tracking_of for the packets that follow.
  result.tracking = tracking_;
  return result;
}

// How conntrack sees a packet when the terminal's packets (in) and this host's (out) were
// left untracked or not: a reply conntrack never saw the start of is invalid, and a later
// packet of a side it did not see begins a connection of its own.
Tracking tracking_of(Packet packet, const Tracking& syn, const Tracking& syn_ack) {
  // Gives the state a packet starts with; a notrack in the chains it then passes may still change
  // it.
  switch (packet) {
    case Packet::syn:
      return {"new", ""};
    case Packet::syn_ack:
      // Doubt about the SYN passes on to the SYN-ACK together with its reason.
      if (syn.state.empty()) return syn;
      // Example: a notrack for the SYN leaves it untracked, so the SYN-ACK starts as invalid, and
      // an output rule that drops invalid packets stops it.
      return {syn.state == "untracked" ? "invalid" : "established", ""};
    case Packet::later_in:
    case Packet::later_out: {
      // A later packet is judged by the handshake packet of the other side: the terminal's by the
      // SYN-ACK, this host's by the SYN.
      const Tracking& other = packet == Packet::later_in ? syn_ack : syn;
      if (other.state.empty()) return other;
      return {other.state == "untracked" ? "new" : "established", ""};
    }
    default:
      return {"untracked", ""};  // conntrack leaves neighbour discovery untracked
  }
  return {"", ""};
}

}  // namespace

// Returns at the first packet that is certainly dropped, even if an earlier one may have been
// dropped; failing that it returns the first possible drop, and otherwise the finding as it was
// set up. The packets have to stay in passing order, because the tracking of the SYN and the
// SYN-ACK feeds the packets after them.
FirewallFinding evaluate_nft(const nlohmann::json& ruleset, const InboundConnection& connection) {
  FirewallFinding finding;
  std::optional<FirewallFinding> maybe;
  Tracking syn, syn_ack;
  std::vector<Packet> packets = {Packet::syn, Packet::syn_ack, Packet::later_in, Packet::later_out};
  const bool loopback = connection.source && *connection.source == "0:0:0:0:0:0:0:1";
  if (connection.family == AF_INET6 && !loopback) {
    // Neither side can send to the other before it has found the other's link address.
    packets.insert(packets.begin(), {Packet::solicit_in, Packet::advert_out, Packet::solicit_out,
                                     Packet::advert_in});
  }
  for (Packet packet : packets) {
    const PacketResult r =
        Evaluator(ruleset, connection, packet, tracking_of(packet, syn, syn_ack)).run();
    if (packet == Packet::syn) {
      syn = r.tracking;
      // The number reported is that of the SYN's chains; the other packets' counts are not used.
      finding.input_chains = r.chains;
    }
    if (packet == Packet::syn_ack) syn_ack = r.tracking;
    if (!r.dropped.empty()) {
      finding.outcome = FirewallOutcome::dropped;
      finding.places = r.dropped;
      finding.packet = packet_text(packet);
      return finding;
    }
    if (r.maybe && !maybe) {
      maybe =
          FirewallFinding{FirewallOutcome::may_drop, {*r.maybe}, r.unknown, packet_text(packet), 0};
    }
  }
  if (maybe) {
    // A possible drop may have been noted during neighbour discovery, before the SYN's chains were
    // counted, so the number is filled in at the end.
    maybe->input_chains = finding.input_chains;
    return *maybe;
  }
  return finding;
}

namespace {

// The words of an iptables-save line, quotes removed.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // started tells an empty quoted word from a gap: "" between quotes gives an empty word, while
  // two spaces in a row give none. A space inside quotes stays part of the word.
  bool quoted = false, started = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      started = true;
    } else if (c == ' ' && !quoted) {
      if (started) words.push_back(word);
      word.clear();
      started = false;
    } else {
      word += c;
      started = true;
    }
  }
  if (started) words.push_back(word);
  return words;
}

json number_or_range(const std::string& text) {
  const size_t colon = text.find(':');
  auto number = [](const std::string& t) -> json {
    char* end = nullptr;
    const long n = std::strtol(t.c_str(), &end, 10);
    // Text that is not a number to its very end stays a string. Examples: "8443" becomes 8443,
    // "1024:2048" a range of two numbers, and "tcp" stays "tcp", to be compared with the names of
    // the value.
    return end != t.c_str() && *end == '\0' ? json(n) : json(t);
  };
  if (colon == std::string::npos) return number(text);
  return {{"range", {number(text.substr(0, colon)), number(text.substr(colon + 1))}}};
}

json address_or_prefix(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return text;
  return {
      {"prefix", {{"addr", text.substr(0, slash)}, {"len", std::atoi(text.c_str() + slash + 1)}}}};
}

// A list written "a,b,c" as one value, or a set of them.
json listed(const std::string& text, json (*one)(const std::string&)) {
  json items = json::array();
  std::istringstream parts(text);
  for (std::string part; std::getline(parts, part, ',');) items.push_back(one(part));
  // Example with number_or_range: "80" gives 80 and "80,443" gives {"set": [80, 443]}. Empty text
  // gives an empty set, which matches nothing.
  if (items.size() == 1) return items[0];
  return {{"set", items}};
}

// Builds the shape that match_value reads; the operator is "==" or "!=", and a caller that needs
// another one changes it afterwards.
json match_of(json left, json right, bool negate) {
  return {{"match",
           {{"op", negate ? "!=" : "=="}, {"left", std::move(left)}, {"right", std::move(right)}}}};
}

json lower_list(const std::string& text) {
  // The result is a plain array and not a set object, because wanted_bits reads an array as a list
  // of flags.
  json items = json::array();
  std::istringstream parts(text);
  for (std::string part; std::getline(parts, part, ',');) {
    std::transform(part.begin(), part.end(), part.begin(), ::tolower);
    items.push_back(part);
  }
  return items;
}

json payload(const std::string& protocol, const std::string& field) {
  return {{"payload", {{"protocol", protocol}, {"field", field}}}};
}

// "--tcp-flags MASK COMP" as a match of the flags under the mask.
json tcp_flags_match(const std::string& mask, const std::string& comparison, bool negate) {
  json masked = {{"&", {payload("tcp", "flags"), lower_list(mask)}}};
  // NONE becomes the number 0: the comparison then holds when none of the flags under the mask is
  // set.
  json compared = comparison == "NONE" ? json(0) : lower_list(comparison);
  return match_of(masked, compared, negate);
}

// An ICMPv6 type as ip6tables names it, in nft's name where it is one doctor reads.
json icmpv6_type_name(const std::string& name) {
  // The spellings and the number lead to one name, the one discovery_type gives; other types pass
  // on as a number or as text.
  if (name == "neighbour-solicitation" || name == "neighbor-solicitation" || name == "135") {
    return "nd-neighbor-solicit";
  }
  if (name == "neighbour-advertisement" || name == "neighbor-advertisement" || name == "136") {
    return "nd-neighbor-advert";
  }
  return number_or_range(name);
}

// What a match of iptables says in words, where doctor does not read it.
std::string unread_match(const std::string& module) {
  // The text becomes the reason shown when a drop or an accept hangs on this match.
  if (module == "limit" || module == "hashlimit") return "a rate limit";
  if (module == "recent") return "a rate limit (-m recent: the sources seen lately)";
  if (module == "mark" || module == "connmark") return "a mark";
  if (module == "connlimit") return "a connection limit";
  return "the iptables match -m " + module;
}

// The target of a rule: a verdict, a jump or goto to a chain of the table, or a statement that
// lets the packet go on.
json target_expression(const std::string& option, const std::vector<std::string>& rest,
                       const std::set<std::string>& chains) {
  const std::string target = rest.empty() ? "" : rest[0];
  if (target == "ACCEPT" || target == "DROP" || target == "REJECT" || target == "RETURN") {
    std::string verdict = target;
    std::transform(verdict.begin(), verdict.end(), verdict.begin(), ::tolower);
    // These verdicts need no body: decide reads one for jump and goto alone.
    return {{verdict, nullptr}};
  }
  // A user chain is recognised by its name being among the declared ones, so the set has to be
  // complete before rules are read. The built-in verdicts are tested first.
  if (chains.count(target) != 0) {
    return {{option == "-g" || option == "--goto" ? "goto" : "jump", {{"target", target}}}};
  }
  const bool notrack =
      target == "NOTRACK" ||
      (target == "CT" && std::find(rest.begin(), rest.end(), "--notrack") != rest.end());
  if (notrack) return {{"notrack", nullptr}};
  static const std::set<std::string> going_on = {
      "LOG", "NFLOG", "ULOG",     "MARK",  "CONNMARK", "CT",          "TCPMSS",
      "TOS", "DSCP",  "CLASSIFY", "AUDIT", "SECMARK",  "CONNSECMARK", "TRACE"};
  // "counter" stands for each target that lets the packet go on, since walk passes over a counter
  // without changing the truth of the rule.
  if (going_on.count(target) != 0) return {{"counter", nullptr}};
  return {{"queue", nullptr}};  // NFQUEUE, or a target doctor does not know: it decides
}

// The modules whose options doctor reads.
const std::set<std::string> READ_MODULES = {"tcp",   "udp",      "multiport", "conntrack",
                                            "state", "comment",  "addrtype",  "icmp",
                                            "icmp6", "ipv6-icmp"};

// One "-A CHAIN ..." line as the expressions of an nft rule; user chains are jump targets.
json iptables_expressions(const std::vector<std::string>& words,
                          const std::set<std::string>& chains, const std::string& family) {
  json exprs = json::array();
  bool negate = false;
  std::string module;
  // Words 0 and 1 are "-A" and the chain. Each round takes one option, with its value where it has
  // one; a "!" is remembered for the option after it.
  for (size_t i = 2; i < words.size(); ++i) {
    const std::string& word = words[i];
    const bool has_value = i + 1 < words.size();
    const std::string value = has_value ? words[i + 1] : "";
    if (word == "!") {
      negate = true;
      continue;
    }
    if ((word == "-j" || word == "--jump" || word == "-g" || word == "--goto") && has_value) {
      exprs.push_back(target_expression(
          word, std::vector<std::string>(words.begin() + static_cast<long>(i) + 1, words.end()),
          chains));
      break;  // the rest are the target's options
    }
    if (word == "--syn") {
      // --syn is short for --tcp-flags FIN,SYN,RST,ACK SYN.
      exprs.push_back(tcp_flags_match("FIN,SYN,RST,ACK", "SYN", negate));
      negate = false;
      continue;
    }
    // This option takes two values, the mask and the comparison, so it is handled before the
    // options with one value.
    if (word == "--tcp-flags" && i + 2 < words.size()) {
      exprs.push_back(tcp_flags_match(words[i + 1], words[i + 2], negate));
      negate = false;
      i += 2;
      continue;
    }
    if (!has_value) {
      exprs.push_back({{"unknown", "the iptables option " + word}});
      continue;
    }
    if (word == "-p" || word == "--protocol") {
      // "-p all" sets no condition, so it adds no expression.
      if (value != "all") {
        exprs.push_back(match_of({{"meta", {{"key", "l4proto"}}}}, number_or_range(value), negate));
      }
    } else if (word == "--dport" || word == "--destination-port" || word == "--sport" ||
               word == "--source-port") {
      const bool source = word == "--sport" || word == "--source-port";
      // "th" is nft's name for the transport header whatever the protocol is; the protocol itself
      // is tested by the rule's -p match.
      exprs.push_back(
          match_of(payload("th", source ? "sport" : "dport"), number_or_range(value), negate));
    } else if (word == "--dports" || word == "--destination-ports" || word == "--sports" ||
               word == "--source-ports") {
      const bool source = word == "--sports" || word == "--source-ports";
      exprs.push_back(match_of(payload("th", source ? "sport" : "dport"),
                               listed(value, number_or_range), negate));
    } else if (word == "-s" || word == "--source" || word == "-d" || word == "--destination") {
      const bool source = word == "-s" || word == "--source";
      // family has to be "ip" or "ip6", since it serves as the protocol name by which
      // payload_field finds the address.
      exprs.push_back(match_of(payload(family, source ? "saddr" : "daddr"),
                               listed(value, address_or_prefix), negate));
    } else if (word == "-i" || word == "--in-interface" || word == "-o" ||
               word == "--out-interface") {
      std::string name = value;
      // iptables writes a wildcard as "eth+", while equals expects nft's "eth*".
      if (!name.empty() && name.back() == '+') name.back() = '*';
      const bool in = word == "-i" || word == "--in-interface";
      exprs.push_back(match_of({{"meta", {{"key", in ? "iifname" : "oifname"}}}}, name, negate));
    } else if (word == "--ctstate" || word == "--state") {
      json m = match_of({{"ct", {{"key", "state"}}}}, lower_list(value), negate);
      // A list of states means any of them: RELATED,ESTABLISHED is 4 | 2 = 6, and an established
      // packet, 2, fits. With "==" the packet would need both at once.
      if (!negate) m["match"]["op"] = "in";
      exprs.push_back(m);
    } else if (word == "--dst-type" || word == "--src-type") {
      const json fib = {
          {"fib", {{"result", "type"}, {"flags", {word == "--dst-type" ? "daddr" : "saddr"}}}}};
      exprs.push_back(match_of(fib, lower_list(value).at(0), negate));
    } else if (word == "-m" || word == "--match") {
      module = value;
      // One unknown is enough to turn what the target does into a possibility, so the module's own
      // options add nothing more.
      if (READ_MODULES.count(value) == 0) exprs.push_back({{"unknown", unread_match(value)}});
    } else if (word == "--icmpv6-type") {
      exprs.push_back(match_of(payload("icmpv6", "type"), icmpv6_type_name(value), negate));
    } else if (word == "--comment" || word == "--icmp-type" || word == "--limit-iface-in" ||
               word == "--limit-iface-out") {
      // A comment; an icmp type, which a TCP packet never has after its -p icmp.
    } else {
      // An option doctor does not read; of a module it does not read, that module has already
      // made the rule one that may match. Its value, if any, is the next word.
      if (module.empty() || READ_MODULES.count(module) != 0) {
        exprs.push_back({{"unknown", "the iptables option " + word}});
      }
      negate = false;
      // Whether such an option takes a value is not known, so the next word is skipped unless it
      // looks like an option or is a "!".
      if (value.rfind('-', 0) != 0 && value != "!") ++i;
      continue;
    }
    negate = false;
    // Steps over the value; branches that take none or two words go on with continue instead.
    ++i;
  }
  return exprs;
}

// Where each built-in chain of iptables' tables hooks in, and at which priority.
std::optional<std::pair<std::string, long>> builtin_hook(const std::string& table,
                                                         const std::string& chain) {
  // raw lies before CONNTRACK_PRIORITY, so a NOTRACK in it takes effect. nat is not listed, so its
  // chains and rules are left out of the evaluation.
  static const std::map<std::string, long> priorities = {
      {"raw", -300}, {"mangle", -150}, {"filter", 0}, {"security", 50}};
  const auto priority = priorities.find(table);
  if (priority == priorities.end()) return std::nullopt;
  std::string hook = chain;
  std::transform(hook.begin(), hook.end(), hook.begin(), ::tolower);
  static const std::set<std::string> hooks = {"prerouting", "input", "output", "postrouting"};
  if (hooks.count(hook) == 0) return std::nullopt;
  // The hooks that a table does not have are refused, and a user chain that happens to bear such a
  // name stays a plain chain.
  if (table == "raw" && hook != "prerouting" && hook != "output") return std::nullopt;
  if ((table == "filter" || table == "security") && (hook == "prerouting" || hook == "postrouting"))
    return std::nullopt;
  return std::make_pair(hook, priority->second);
}

// The name iptables gives the table of a chain made from its rules.
std::string iptables_table_name(const std::string& table) {
  // Takes off the prefix iptables_as_nft was given, up to the first colon. This works when the
  // prefix is empty or has its first colon at its end.
  const size_t colon = table.find(':');
  return colon == std::string::npos ? table : table.substr(colon + 1);
}

}  // namespace

json iptables_as_nft(const std::string& saved, const std::string& tool, const std::string& family,
                     const std::string& table_prefix) {
  // Chains are collected first and rules turned into JSON afterwards, because target_expression
  // needs the chain names to tell a jump from an unknown target. Rules are numbered from 1 within
  // their table and chain; iptables_rule_text and with_accept rely on that numbering.
  json items = json::array();
  std::istringstream lines(saved);
  std::string table;
  std::map<std::string, std::set<std::string>> chains;
  std::vector<std::pair<std::string, std::string>> rule_lines;  // table, line
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind('*', 0) == 0) table = line.substr(1);
    // Asks for a chain that each of the read tables has: raw has no INPUT, so it is asked for
    // OUTPUT. The lines of other tables, and those before the first "*table" line, are skipped.
    if (!builtin_hook(table, table == "raw" ? "OUTPUT" : "INPUT")) continue;
    if (line.rfind(':', 0) == 0) {
      const std::vector<std::string> words = words_of(line.substr(1));
      if (words.size() < 2) continue;
      chains[table].insert(words[0]);
      json chain = {
          {"family", family}, {"table", table_prefix + table}, {"name", words[0]}, {"tool", tool}};
      // A user chain gets no hook and is then reached by jumps alone. For a built-in chain the
      // second word is the policy: ":INPUT DROP [0:0]" gives "drop".
      if (const auto hook = builtin_hook(table, words[0])) {
        std::string policy = words[1];
        std::transform(policy.begin(), policy.end(), policy.begin(), ::tolower);
        chain.update({{"type", "filter"},
                      {"hook", hook->first},
                      {"prio", hook->second},
                      {"policy", policy}});
      }
      items.push_back({{"chain", chain}});
    } else if (line.rfind("-A ", 0) == 0) {
      rule_lines.emplace_back(table, line);
    }
  }
  std::map<std::pair<std::string, std::string>, long> positions;
  for (const auto& [in_table, line] : rule_lines) {
    const std::vector<std::string> words = words_of(line);
    if (words.size() < 2) continue;
    items.push_back({{"rule",
                      {{"family", family},
                       {"table", table_prefix + in_table},
                       {"chain", words[1]},
                       {"handle", ++positions[{in_table, words[1]}]},
                       {"expr", iptables_expressions(words, chains[in_table], family)}}}});
  }
  return {{"nftables", items}};
}

std::string iptables_rule_text(const std::string& saved, const FirewallPlace& place) {
  // A place without a handle, such as a drop by a chain's policy, has no rule to show.
  if (!place.handle) return "";
  std::istringstream lines(saved);
  long position = 0;
  bool in_table = false;
  const std::string table = "*" + iptables_table_name(place.table);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind('*', 0) == 0) in_table = line == table;
    // The order of the tests does the counting: position goes up for the lines of this chain in
    // this table alone. The space after the name keeps INPUT from matching a longer name that
    // begins the same way.
    if (in_table && line.rfind("-A " + place.chain + " ", 0) == 0 && ++position == *place.handle) {
      return line;
    }
  }
  return "";
}

std::vector<std::string> iptables_tables(const std::string& saved) {
  std::vector<std::string> tables;
  std::istringstream lines(saved);
  for (std::string line; std::getline(lines, line);) {
    // Names each table in the text, including those that iptables_as_nft passes over, such as nat.
    if (line.rfind('*', 0) == 0) tables.push_back(line.substr(1));
  }
  return tables;
}

std::string nft_rule_text(const std::string& listing, const FirewallPlace& place) {
  if (!place.handle) return "";
  std::istringstream lines(listing);
  // The family is part of the head, since tables of two families may share a name; the brace after
  // the name keeps "input" from matching a longer name.
  const std::string table_head = "table " + place.family + " " + place.table + " {";
  const std::string chain_head = "chain " + place.chain + " {";
  // The listing has to be one printed with handles. The mark is compared with the end of the line:
  // " # handle 4" does not fit a line that ends in " # handle 14".
  const std::string handle_mark = " # handle " + std::to_string(*place.handle);
  bool in_table = false, in_chain = false;
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find_first_not_of(" \t");
    const std::string text = start == std::string::npos ? "" : line.substr(start);
    // Each table line and each chain line sets its flag anew, so closing braces need not be
    // followed.
    if (text.rfind("table ", 0) == 0) in_table = text.rfind(table_head, 0) == 0;
    if (text.rfind("chain ", 0) == 0) in_chain = in_table && text.rfind(chain_head, 0) == 0;
    if (!in_chain || text.size() < handle_mark.size() ||
        text.compare(text.size() - handle_mark.size(), handle_mark.size(), handle_mark) != 0) {
      continue;
    }
    return text.substr(0, text.size() - handle_mark.size());
  }
  return "";
}

namespace {

// The text of a listing's line without its indentation.
std::string stripped(const std::string& line) {
  const size_t start = line.find_first_not_of(" \t");
  return start == std::string::npos ? "" : line.substr(start);
}

// "table inet t { # handle 3" as its family and name.
std::optional<std::pair<std::string, std::string>> table_head(const std::string& text) {
  std::istringstream words(text);
  std::string keyword, family, name;
  // The first three words are enough; the brace and a handle comment after them are not read.
  if (!(words >> keyword >> family >> name) || keyword != "table") return std::nullopt;
  return std::make_pair(family, name);
}

bool is_rule_of(const json& item, const std::string& family, const std::string& table,
                const std::string& chain) {
  if (!item.contains("rule")) return false;
  const json& r = item["rule"];
  return r.value("family", "") == family && r.value("table", "") == table &&
         r.value("chain", "") == chain;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> nft_dormant_tables(const std::string& listing) {
  std::vector<std::pair<std::string, std::string>> dormant;
  std::optional<std::pair<std::string, std::string>> table;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const std::string text = stripped(line);
    if (const auto head = table_head(text)) table = head;
    // Sets have a flags line too, such as "flags interval", so the word dormant is looked for as
    // well. The pairs have the form that without_tables takes.
    if (table && text.rfind("flags ", 0) == 0 && text.find("dormant") != std::string::npos) {
      dormant.push_back(*table);
    }
  }
  return dormant;
}

std::vector<std::vector<std::string>> nft_chain_devices(const std::string& listing) {
  std::vector<std::vector<std::string>> devices;
  std::optional<std::pair<std::string, std::string>> table;
  std::string chain;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const std::string text = stripped(line);
    if (const auto head = table_head(text)) table = head;
    if (text.rfind("chain ", 0) == 0) {
      std::istringstream words(text.substr(6));
      // Reads the first word alone, so that the brace and the handle comment stay out of the name.
      words >> chain;
    }
    // The spaces on both sides limit this to the single word device. The line has to begin with
    // "type ", which keeps out rules that contain the same word.
    const size_t device = text.find(" device ");
    if (!table || chain.empty() || text.rfind("type ", 0) != 0 || device == std::string::npos) {
      continue;
    }
    // device "eth0" priority ...: the name between the quotes.
    const size_t open = text.find('"', device);
    const size_t close = open == std::string::npos ? open : text.find('"', open + 1);
    if (close == std::string::npos) continue;
    // Each entry holds four strings in this order: family, table, chain, device.
    devices.push_back(
        {table->first, table->second, chain, text.substr(open + 1, close - open - 1)});
  }
  return devices;
}

json without_tables(const json& ruleset,
                    const std::vector<std::pair<std::string, std::string>>& tables) {
  json kept = json::array();
  if (!ruleset.contains("nftables") || !ruleset["nftables"].is_array()) return ruleset;
  for (const json& item : ruleset["nftables"]) {
    // An item has one key, its kind, with the object under it. A table's own item gives its name
    // as "name", while chains, rules and sets give it as "table"; reading both removes a table
    // together with its contents.
    const json& body = item.is_object() && !item.empty() ? item.begin().value() : item;
    const std::pair<std::string, std::string> table =
        item.contains("table") ? std::make_pair(body.value("family", ""), body.value("name", ""))
                               : std::make_pair(body.is_object() ? body.value("family", "") : "",
                                                body.is_object() ? body.value("table", "") : "");
    // An item without a family, such as the listing's metainfo, yields two empty strings and is
    // kept unless that very pair is listed.
    if (std::find(tables.begin(), tables.end(), table) == tables.end()) kept.push_back(item);
  }
  return {{"nftables", kept}};
}

json merged(json ruleset, const json& extra) {
  // ruleset is a copy, so the caller's value stays as it was. The list is created when missing,
  // which also lets a null value serve as the start.
  if (!ruleset.contains("nftables")) ruleset["nftables"] = json::array();
  if (extra.contains("nftables")) {
    for (const json& item : extra["nftables"]) ruleset["nftables"].push_back(item);
  }
  return ruleset;
}

std::string accepting_rule(const InboundConnection& connection, const FirewallPlace& place) {
  // The wording has to stay in step with with_accept, which builds the same rule as JSON;
  // otherwise the rule shown would not be the rule evaluated.
  if (!place.icmpv6_type.empty()) {
    if (place.tool == "nft") return "icmpv6 type " + place.icmpv6_type + " accept";
    return std::string("-p ipv6-icmp -m icmp6 --icmpv6-type ") +
           (place.icmpv6_type == "nd-neighbor-solicit" ? "neighbour-solicitation"
                                                       : "neighbour-advertisement") +
           " -j ACCEPT";
  }
  const bool v6 = connection.family == AF_INET6;
  if (place.tool != "nft") {
    const std::string peer = place.outbound ? "-d " : "-s ";
    const std::string port = place.outbound ? "--sport " : "--dport ";
    return (connection.source ? peer + *connection.source + " " : "") + "-p tcp " + port +
           std::to_string(connection.port) + " -j ACCEPT";
  }
  const std::string peer =
      std::string(v6 ? "ip6 " : "ip ") + (place.outbound ? "daddr " : "saddr ");
  const std::string port = place.outbound ? "tcp sport " : "tcp dport ";
  return (connection.source ? peer + *connection.source + " " : "") + port +
         std::to_string(connection.port) + " accept";
}

json with_accept(const json& ruleset, const InboundConnection& connection,
                 const FirewallPlace& place) {
  json exprs = json::array();
  const std::string protocol = connection.family == AF_INET6 ? "ip6" : "ip";
  if (!place.icmpv6_type.empty()) {
    exprs.push_back(match_of(payload("icmpv6", "type"), place.icmpv6_type, false));
  } else if (connection.source) {
    exprs.push_back(
        match_of(payload(protocol, place.outbound ? "daddr" : "saddr"), *connection.source, false));
  }
  if (place.icmpv6_type.empty()) {
    exprs.push_back(
        match_of(payload("tcp", place.outbound ? "sport" : "dport"), connection.port, false));
  }
  exprs.push_back({{"accept", nullptr}});
  // The new rule goes ahead of the rule that dropped the packet or, for a policy reached through a
  // goto, ahead of that goto, since a rule behind it would not be reached. With neither, it goes
  // after the chain's last rule.
  const std::optional<long> before = place.handle ? place.handle : place.goto_handle;
  const bool numbered = place.tool != "nft";  // iptables counts positions, nft keeps handles
  json rule = {
      {"family", place.family}, {"table", place.table}, {"chain", place.chain}, {"expr", exprs}};
  json items = json::array();
  long last_position = 0;
  bool inserted = false;
  // Each item is copied, because its handle may change below while the caller's ruleset stays as
  // it is.
  for (json item : ruleset.value("nftables", json::array())) {
    if (is_rule_of(item, place.family, place.table, place.chain)) {
      const long handle = item["rule"].value("handle", 0L);
      if (!inserted && before && handle == *before) {
        // Under iptables the new rule takes over the position of the one it precedes. For nft the
        // listed handles stay, and the new rule gets a number of its own: ahead of handle 7 it is
        // 1000007.
        rule["handle"] = numbered ? handle : 1000000 + handle;
        items.push_back({{"rule", rule}});
        inserted = true;
      }
      // The rules behind the new one move down by one: inserted at position 3, it pushes 3 to 4
      // and 4 to 5, so that the numbers are still positions when the result is evaluated.
      if (numbered && inserted) item["rule"]["handle"] = handle + 1;
      last_position = std::max(last_position, item["rule"].value("handle", 0L));
    }
    items.push_back(item);
  }
  // Reached when there was no rule to go ahead of, or when its handle is not in the chain. Under
  // iptables the position is one past the last, and 1 in an empty chain.
  if (!inserted) {
    rule["handle"] = numbered ? last_position + 1 : 2000000 + last_position;
    items.push_back({{"rule", rule}});
  }
  return {{"nftables", items}};
}

}  // namespace qov_cli
