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

// Whether a match holds for the connection, or doctor cannot tell.
enum class Truth { no, yes, unknown };

Truth both(Truth a, Truth b) {
  if (a == Truth::no || b == Truth::no) return Truth::no;
  if (a == Truth::unknown || b == Truth::unknown) return Truth::unknown;
  return Truth::yes;
}

Truth negated(Truth t) {
  return t == Truth::yes ? Truth::no : t == Truth::no ? Truth::yes : Truth::unknown;
}

// The first element that holds wins; one that doctor cannot tell leaves the answer open.
Truth any_of(const std::vector<Truth>& truths) {
  if (std::count(truths.begin(), truths.end(), Truth::yes) > 0) return Truth::yes;
  if (std::count(truths.begin(), truths.end(), Truth::unknown) > 0) return Truth::unknown;
  return Truth::no;
}

// What a field of the connection holds, as far as doctor knows it.
struct Value {
  enum Kind { unknown, numeric, symbol, address, flag_set, interface, tuple } kind = unknown;
  long number = 0;
  std::set<std::string> names;  // symbol: its names; flags: the flags set; interface: its name
  int family = 0;               // address: AF_INET or AF_INET6
  std::string bytes;            // address
  std::vector<Value> parts;     // tuple
  std::string what;             // how nft names the field, for an unknown one
};

Value unknown_value(const std::string& what) {
  Value v;
  v.what = what;
  return v;
}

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

Value flags_value(std::set<std::string> flags) {
  Value v;
  v.kind = Value::flag_set;
  v.names = std::move(flags);
  return v;
}

std::optional<std::string> address_bytes(int family, const std::string& text) {
  unsigned char buffer[16];
  if (::inet_pton(family, text.c_str(), buffer) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(buffer), family == AF_INET ? 4 : 16);
}

// How nft names the left side of a match, such as "meta iifname" or "ip saddr".
std::string describe(const json& m) {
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

// A named set of the ruleset, by family, table and name.
using SetKey = std::tuple<std::string, std::string, std::string>;

struct Chain {
  const json* object = nullptr;
  std::vector<const json*> rules;
};

class Evaluator {
 public:
  Evaluator(const json& ruleset, const InboundConnection& connection)
      : connection_(connection), v6_(connection.family == AF_INET6) {
    if (connection.source) source_ = address_bytes(connection.family, *connection.source);
    index(ruleset);
  }

  FirewallFinding run();

 private:
  // How a walk through one chain ends on the path doctor follows, and what may have happened
  // on the paths it cannot tell apart from it.
  struct Walk {
    enum End { fall, accept, drop } end = fall;
    std::optional<FirewallPlace> place;  // where it ended in a drop
    std::optional<long> goto_handle;     // the rule whose goto ended the path
    bool maybe_accepted = false;
    std::string accept_unknown;
    std::optional<FirewallPlace> maybe_dropped;
    std::string drop_unknown;
    bool maybe_left = false;  // a return doctor could not tell
  };

  void index(const json& ruleset);
  bool sees(const json& chain) const;
  Walk walk(const std::string& family, const std::string& table, const std::string& chain,
            int depth);
  Value field(const json& left, std::string& unknown);
  Truth compare(const Value& value, const json& right, const std::string& family,
                const std::string& table);
  Truth equals(const Value& value, const json& element, const std::string& family,
               const std::string& table);
  Truth match(const json& match, const std::string& family, const std::string& table,
              std::string& unknown);
  Truth match_value(const json& match, const std::string& family, const std::string& table,
                    std::string& unknown);
  const json* set_elements(const std::string& family, const std::string& table,
                           const std::string& reference) const;

  const InboundConnection& connection_;
  bool v6_;
  std::optional<std::string> source_;
  std::map<SetKey, Chain> chains_;
  std::map<SetKey, const json*> sets_;
  std::vector<SetKey> chain_order_;
};

void Evaluator::index(const json& ruleset) {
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
      const json& r = item["rule"];
      chains_[{r.value("family", ""), r.value("table", ""), r.value("chain", "")}].rules.push_back(
          &r);
    } else if (item.contains("set") || item.contains("map")) {
      const json& s = item.contains("set") ? item["set"] : item["map"];
      sets_[{s.value("family", ""), s.value("table", ""), s.value("name", "")}] = &s;
    }
  }
}

// Whether the connection passes through chain: a filter chain of the input hook in a table of
// its family.
bool Evaluator::sees(const json& chain) const {
  const std::string family = chain.value("family", "");
  const bool family_sees = family == "inet" || family == (v6_ ? "ip6" : "ip");
  return family_sees && chain.value("hook", "") == "input" && chain.value("type", "") == "filter";
}

const json* Evaluator::set_elements(const std::string& family, const std::string& table,
                                    const std::string& reference) const {
  const auto found = sets_.find({family, table, reference.substr(1)});
  if (found == sets_.end()) return nullptr;
  static const json none = json::array();
  const json& set = *found->second;
  return set.contains("elem") ? &set["elem"] : &none;
}

Value Evaluator::field(const json& left, std::string& unknown) {
  auto cannot_tell = [&](const std::string& what) {
    if (unknown.empty()) unknown = what;
    return unknown_value(what);
  };
  if (!left.is_object() || left.empty()) return cannot_tell("an expression");
  const std::string kind = left.begin().key();
  const json& body = left.begin().value();
  if (kind == "payload" && body.is_object()) {
    const std::string protocol = body.value("protocol", "");
    const std::string name = body.value("field", "");
    const std::string what = protocol + " " + name;
    if (protocol == "tcp" || protocol == "th") {
      if (name == "dport") return number_value(connection_.port);
      if (name == "flags") return flags_value({"syn"});
      return cannot_tell(what);
    }
    if (protocol == "ip" || protocol == "ip6") {
      Value absent;  // the connection has no such header: the rule cannot match
      absent.kind = Value::symbol;
      absent.what = "absent";
      if ((protocol == "ip6") != v6_) return absent;
      if (name == "saddr" && source_) {
        Value v;
        v.kind = Value::address;
        v.family = connection_.family;
        v.bytes = *source_;
        return v;
      }
      if (name == "protocol" || name == "nexthdr") return number_value(6, {"tcp"});
      if (name == "version") return number_value(v6_ ? 6 : 4);
      return cannot_tell(what);
    }
    if (body.contains("protocol")) {
      Value absent;  // udp, icmp, sctp, ...: another protocol than this connection's
      absent.kind = Value::symbol;
      absent.what = "absent";
      if (protocol != "ether" && protocol != "vlan") return absent;
    }
    return cannot_tell(what);
  }
  if (kind == "meta" && body.is_object()) {
    const std::string key = body.value("key", "");
    if (key == "l4proto") return number_value(6, {"tcp"});
    if (key == "nfproto") return symbol_value(v6_ ? "ipv6" : "ipv4");
    if (key == "protocol") return symbol_value(v6_ ? "ip6" : "ip");
    if (key == "pkttype") return symbol_value("host");
    if (key == "iifname" || key == "iif") {
      // A terminal's connection comes in on the loopback only when its address is this host's.
      Value v;
      v.kind = Value::interface;
      const bool loopback = source_ && (v6_ ? *source_ == std::string(15, '\0') + '\1'
                                            : static_cast<unsigned char>((*source_)[0]) == 127);
      if (loopback) v.names = {"lo"};
      v.what = "meta " + key;
      return v;
    }
    return cannot_tell("meta " + key);
  }
  if (kind == "ct" && body.is_object()) {
    const std::string key = body.value("key", "");
    if (key == "state") return flags_value({"new"});
    if (key == "status") return flags_value({});  // neither NATed nor expected
    if (key == "direction") return symbol_value("original");
    return cannot_tell("ct " + key);
  }
  if (kind == "&" && body.is_array() && body.size() == 2) {
    Value inner = field(body[0], unknown);
    if (inner.kind != Value::flag_set) return cannot_tell("a bitwise expression");
    std::set<std::string> mask;
    if (body[1].is_string()) mask.insert(body[1].get<std::string>());
    if (body[1].is_array()) {
      for (const json& flag : body[1]) {
        if (flag.is_string()) mask.insert(flag.get<std::string>());
      }
    }
    std::set<std::string> kept;
    for (const std::string& flag : inner.names) {
      if (mask.count(flag) != 0) kept.insert(flag);
    }
    return flags_value(kept);
  }
  if (kind == "concat" && body.is_array()) {
    Value v;
    v.kind = Value::tuple;
    for (const json& part : body) v.parts.push_back(field(part, unknown));
    return v;
  }
  return cannot_tell(kind);
}

// Whether value equals one element of a set or the right side of a match.
Truth Evaluator::equals(const Value& value, const json& element, const std::string& family,
                        const std::string& table) {
  if (element.is_object() && element.contains("elem")) {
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
        const long low = element["range"][0].get<long>(), high = element["range"][1].get<long>();
        return low <= value.number && value.number <= high ? Truth::yes : Truth::no;
      }
      return Truth::unknown;
    case Value::symbol:
      if (element.is_string())
        return value.names.count(element.get<std::string>()) ? Truth::yes : Truth::no;
      return Truth::unknown;
    case Value::flag_set: {
      std::set<std::string> wanted;
      if (element.is_string())
        wanted.insert(element.get<std::string>());
      else if (element.is_array())
        for (const json& flag : element)
          wanted.insert(flag.is_string() ? flag.get<std::string>() : "?");
      else
        return Truth::unknown;
      return wanted == value.names ? Truth::yes : Truth::no;
    }
    case Value::interface: {
      if (!element.is_string()) return Truth::unknown;
      const std::string pattern = element.get<std::string>();
      // nft writes a wildcard name as "eth*".
      const bool names_lo = ::fnmatch(pattern.c_str(), "lo", 0) == 0;
      if (!value.names.empty()) return names_lo ? Truth::yes : Truth::no;
      return pattern == "lo" ? Truth::no : Truth::unknown;
    }
    case Value::address: {
      std::string low, high;
      if (element.is_string()) {
        const auto bytes = address_bytes(value.family, element.get<std::string>());
        if (!bytes) return Truth::unknown;
        low = high = *bytes;
      } else if (element.is_object() && element.contains("prefix")) {
        const json& prefix = element["prefix"];
        const auto bytes = address_bytes(value.family, prefix.value("addr", ""));
        const int length = prefix.value("len", -1);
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
  if (right.is_string() && right.get<std::string>().rfind('@', 0) == 0) {
    elements = set_elements(family, table, right.get<std::string>());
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
  const Truth truth = match_value(m, family, table, unknown);
  if (truth == Truth::unknown && unknown.empty()) unknown = "a match on " + describe(m);
  return truth;
}

Truth Evaluator::match_value(const json& m, const std::string& family, const std::string& table,
                             std::string& unknown) {
  const std::string op = m.value("op", "==");
  Value value = field(m.contains("left") ? m["left"] : json(), unknown);
  const json& right = m.contains("right") ? m["right"] : json();
  if (value.what == "absent") return Truth::no;  // the implied protocol does not hold
  if (op == "in" && value.kind == Value::flag_set) {
    // A flag test: any of the flags named is set.
    std::set<std::string> wanted;
    if (right.is_string()) wanted.insert(right.get<std::string>());
    if (right.is_array()) {
      for (const json& flag : right) {
        if (flag.is_string()) wanted.insert(flag.get<std::string>());
      }
    }
    if (right.is_object() && right.contains("set")) return compare(value, right, family, table);
    for (const std::string& flag : wanted) {
      if (value.names.count(flag) != 0) return Truth::yes;
    }
    return Truth::no;
  }
  if (op == "==" || op == "in") return compare(value, right, family, table);
  if (op == "!=") return negated(compare(value, right, family, table));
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
  static const std::set<std::string> kinds = {
      "counter",   "log",        "mangle",         "set",     "map",     "notrack", "dup", "flow",
      "ct helper", "ct timeout", "ct expectation", "secmark", "continue"};
  return kinds.count(kind) != 0;
}

Evaluator::Walk Evaluator::walk(const std::string& family, const std::string& table,
                                const std::string& chain_name, int depth) {
  Walk result;
  const auto found = chains_.find({family, table, chain_name});
  if (found == chains_.end() || depth > 16) {
    result.maybe_accepted = true;
    result.accept_unknown = "chain " + chain_name;
    result.maybe_dropped = FirewallPlace{family, table, chain_name, std::nullopt, "drop", {}};
    result.drop_unknown = "chain " + chain_name;
    return result;
  }
  for (const json* rule : found->second.rules) {
    if (!rule->contains("expr") || !(*rule)["expr"].is_array()) continue;
    const long handle = rule->value("handle", -1L);
    const FirewallPlace here{family, table, chain_name, handle, "", {}};
    Truth truth = Truth::yes;
    std::string unknown;
    // Records what the rule does, given that its matches hold (truth yes) or may hold.
    std::optional<Walk> ended;
    auto decide = [&](const std::string& verdict, const json& body) {
      auto may_accept = [&](const std::string& why) {
        if (!result.maybe_accepted) result.accept_unknown = why;
        result.maybe_accepted = true;
      };
      auto may_drop = [&](const FirewallPlace& place, const std::string& why) {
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
          may_accept(unknown);
        } else {
          may_drop(place, unknown);
        }
      } else if (verdict == "jump" || verdict == "goto") {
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
        inner.maybe_left = false;
        if (inner.maybe_accepted) may_accept(inner.accept_unknown);
        if (inner.maybe_dropped) may_drop(*inner.maybe_dropped, inner.drop_unknown);
        if (truth == Truth::yes && (inner.end != Walk::fall || verdict == "goto")) {
          Walk end = inner;
          if (inner.end == Walk::fall) end.goto_handle = handle;
          ended = end;
        } else if (truth != Truth::yes && inner.end == Walk::accept) {
          may_accept(unknown);
        } else if (truth != Truth::yes && inner.end == Walk::drop) {
          may_drop(*inner.place, unknown);
        } else if (truth != Truth::yes && verdict == "goto") {
          result.maybe_left = true;
        }
      } else if (verdict == "return") {
        if (truth == Truth::yes) {
          ended = Walk{};
        } else {
          result.maybe_left = true;
        }
      } else {  // queue, or a verdict doctor does not know: a program or nft decides
        const std::string why = !unknown.empty()     ? unknown
                                : verdict == "queue" ? "the program that packets are queued to"
                                                     : "the verdict " + verdict;
        may_accept(why);
        may_drop(here, why);
        if (truth == Truth::yes) ended = Walk{};
      }
    };
    for (const json& expr : (*rule)["expr"]) {
      if (truth == Truth::no || ended || !expr.is_object() || expr.empty()) break;
      const std::string kind = expr.begin().key();
      const json& body = expr.begin().value();
      if (kind == "match") {
        truth = both(truth, match(body, family, table, unknown));
      } else if (kind == "vmap" && body.is_object()) {
        const Value key = field(body.contains("key") ? body["key"] : json(), unknown);
        const json& data = body.contains("data") ? body["data"] : json();
        const json* entries = data.is_object() && data.contains("set") ? &data["set"] : nullptr;
        if (data.is_string()) entries = set_elements(family, table, data.get<std::string>());
        if (entries == nullptr || !entries->is_array()) {
          truth = both(truth, Truth::unknown);
          if (unknown.empty()) unknown = "a verdict map";
          decide("queue", json());
          break;
        }
        const Truth before = truth;
        for (const json& entry : *entries) {
          const json& pair = entry.is_object() && entry.contains("elem") ? entry["elem"] : entry;
          if (!pair.is_array() || pair.size() != 2 || !pair[1].is_object() || pair[1].empty()) {
            continue;
          }
          const Truth hit = equals(key, pair[0], family, table);
          if (hit == Truth::no) continue;
          truth = both(before, hit);
          decide(pair[1].begin().key(), pair[1].begin().value());
          if (ended) break;
        }
        truth = Truth::no;  // a map without the key decides nothing: the next rule follows
      } else if (kind == "accept" || kind == "drop" || kind == "reject" || kind == "jump" ||
                 kind == "goto" || kind == "return" || kind == "queue") {
        decide(kind, body);
        break;
      } else if (!is_side_effect(kind)) {
        truth = both(truth, Truth::unknown);  // limit, quota, xt, ...: a match doctor cannot read
        if (unknown.empty()) unknown = kind;
      }
    }
    if (ended) {
      Walk end = *ended;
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

FirewallFinding Evaluator::run() {
  std::vector<const json*> base;
  for (const SetKey& key : chain_order_) {
    const json& chain = *chains_[key].object;
    if (sees(chain)) base.push_back(&chain);
  }
  std::stable_sort(base.begin(), base.end(), [](const json* a, const json* b) {
    return a->value("prio", 0L) < b->value("prio", 0L);
  });
  FirewallFinding finding;
  finding.input_chains = static_cast<int>(base.size());
  std::optional<FirewallFinding> maybe;
  for (const json* chain : base) {
    const std::string family = chain->value("family", ""), table = chain->value("table", ""),
                      name = chain->value("name", "");
    Walk w = walk(family, table, name, 0);
    std::optional<FirewallPlace> dropped_at;
    if (w.end == Walk::drop) dropped_at = w.place;
    if (w.end == Walk::fall && chain->value("policy", "accept") == "drop") {
      dropped_at = FirewallPlace{family, table, name, std::nullopt, "drop", w.goto_handle};
    }
    if (dropped_at && !w.maybe_accepted && !w.maybe_left) {
      finding.outcome = FirewallOutcome::dropped;
      finding.place = dropped_at;
      return finding;
    }
    if (maybe) continue;
    if (dropped_at) {
      maybe = FirewallFinding{FirewallOutcome::may_drop, dropped_at,
                              w.maybe_accepted ? w.accept_unknown : "a return", 0};
    } else if (w.maybe_dropped) {
      maybe = FirewallFinding{FirewallOutcome::may_drop, w.maybe_dropped, w.drop_unknown, 0};
    }
  }
  if (maybe) {
    maybe->input_chains = finding.input_chains;
    return *maybe;
  }
  return finding;
}

// The words of an iptables-save line, quotes removed.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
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
  if (items.size() == 1) return items[0];
  return {{"set", items}};
}

json match_of(json left, json right, bool negate) {
  return {{"match",
           {{"op", negate ? "!=" : "=="}, {"left", std::move(left)}, {"right", std::move(right)}}}};
}

// One "-A CHAIN ..." line as the expressions of an nft rule; user chains are jump targets.
json iptables_expressions(const std::vector<std::string>& words,
                          const std::set<std::string>& chains) {
  json exprs = json::array();
  bool negate = false;
  for (size_t i = 2; i < words.size(); ++i) {
    const std::string& word = words[i];
    const bool has_value = i + 1 < words.size();
    const std::string value = has_value ? words[i + 1] : "";
    if (word == "!") {
      negate = true;
      continue;
    }
    if ((word == "-p" || word == "--protocol") && has_value) {
      if (value != "all") {
        exprs.push_back(match_of({{"meta", {{"key", "l4proto"}}}}, number_or_range(value), negate));
      }
    } else if ((word == "--dport" || word == "--destination-port") && has_value) {
      exprs.push_back(match_of({{"payload", {{"protocol", "th"}, {"field", "dport"}}}},
                               number_or_range(value), negate));
    } else if ((word == "--dports" || word == "--destination-ports") && has_value) {
      exprs.push_back(match_of({{"payload", {{"protocol", "th"}, {"field", "dport"}}}},
                               listed(value, number_or_range), negate));
    } else if ((word == "-s" || word == "--source") && has_value) {
      exprs.push_back(match_of({{"payload", {{"protocol", "ip"}, {"field", "saddr"}}}},
                               listed(value, address_or_prefix), negate));
    } else if ((word == "-i" || word == "--in-interface") && has_value) {
      std::string name = value;
      if (!name.empty() && name.back() == '+') name.back() = '*';
      exprs.push_back(match_of({{"meta", {{"key", "iifname"}}}}, name, negate));
    } else if ((word == "--ctstate" || word == "--state") && has_value) {
      json states = json::array();
      std::istringstream parts(value);
      for (std::string part; std::getline(parts, part, ',');) {
        std::transform(part.begin(), part.end(), part.begin(), ::tolower);
        states.push_back(part);
      }
      json m = match_of({{"ct", {{"key", "state"}}}}, states, false);
      m["match"]["op"] = "in";
      exprs.push_back(negate ? json{{"xt", "! --ctstate"}} : m);
    } else if ((word == "-m" || word == "--match" || word == "--comment") && has_value) {
      // A module's name or a comment: what it matches comes in its own options.
    } else if ((word == "-j" || word == "--jump" || word == "-g" || word == "--goto") &&
               has_value) {
      if (value == "ACCEPT" || value == "DROP" || value == "REJECT" || value == "RETURN") {
        std::string verdict = value;
        std::transform(verdict.begin(), verdict.end(), verdict.begin(), ::tolower);
        exprs.push_back({{verdict, nullptr}});
      } else if (chains.count(value) != 0) {
        exprs.push_back(
            {{word == "-g" || word == "--goto" ? "goto" : "jump", {{"target", value}}}});
      } else if (value == "LOG" || value == "NFLOG") {
        exprs.push_back({{"log", nullptr}});
      } else {
        exprs.push_back({{"queue", nullptr}});  // a target doctor does not know
      }
      break;  // the rest are the target's options
    } else {
      exprs.push_back({{"xt", word}});  // a match doctor does not read
      while (i + 1 < words.size() && words[i + 1].rfind('-', 0) != 0 && words[i + 1] != "!") ++i;
      negate = false;
      continue;
    }
    negate = false;
    ++i;
  }
  return exprs;
}

}  // namespace

json iptables_as_nft(const std::string& saved) {
  json items = json::array();
  std::istringstream lines(saved);
  bool filter = false;
  std::set<std::string> chains;
  std::vector<std::string> rule_lines;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind('*', 0) == 0) filter = line == "*filter";
    if (!filter) continue;
    if (line.rfind(':', 0) == 0) {
      const std::vector<std::string> words = words_of(line.substr(1));
      if (words.size() < 2) continue;
      chains.insert(words[0]);
      json chain = {{"family", "ip"}, {"table", "filter"}, {"name", words[0]}};
      if (words[0] == "INPUT") {
        std::string policy = words[1];
        std::transform(policy.begin(), policy.end(), policy.begin(), ::tolower);
        chain.update({{"type", "filter"}, {"hook", "input"}, {"prio", 0}, {"policy", policy}});
      }
      items.push_back({{"chain", chain}});
    } else if (line.rfind("-A ", 0) == 0) {
      rule_lines.push_back(line);
    }
  }
  std::map<std::string, long> positions;
  for (const std::string& line : rule_lines) {
    const std::vector<std::string> words = words_of(line);
    if (words.size() < 2) continue;
    items.push_back({{"rule",
                      {{"family", "ip"},
                       {"table", "filter"},
                       {"chain", words[1]},
                       {"handle", ++positions[words[1]]},
                       {"expr", iptables_expressions(words, chains)}}}});
  }
  return {{"nftables", items}};
}

std::string iptables_rule_text(const std::string& saved, const FirewallPlace& place) {
  if (!place.handle) return "";
  std::istringstream lines(saved);
  long position = 0;
  bool filter = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind('*', 0) == 0) filter = line == "*filter";
    if (filter && line.rfind("-A " + place.chain + " ", 0) == 0 && ++position == *place.handle) {
      return line;
    }
  }
  return "";
}

FirewallFinding evaluate_nft(const nlohmann::json& ruleset, const InboundConnection& connection) {
  return Evaluator(ruleset, connection).run();
}

std::string nft_rule_text(const std::string& listing, const FirewallPlace& place) {
  if (!place.handle) return "";
  std::istringstream lines(listing);
  const std::string table_head = "table " + place.family + " " + place.table + " {";
  const std::string chain_head = "chain " + place.chain + " {";
  const std::string handle_mark = " # handle " + std::to_string(*place.handle);
  bool in_table = false, in_chain = false;
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find_first_not_of(" \t");
    const std::string text = start == std::string::npos ? "" : line.substr(start);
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

}  // namespace qov_cli
