// How the kernel's packet filter would treat the TCP connection that a terminal opens to this
// host's port 9005, every packet of it, read from the ruleset as `nft -j list ruleset` prints it
// (with the rules of iptables' tools brought into that form).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qov_cli {

// The connection the terminal opens: TCP to port, from source when the terminal's address is
// known, over IPv4 (family AF_INET) or IPv6 (AF_INET6).
struct InboundConnection {
  int family;
  std::optional<std::string> source;
  int port = 9005;
};

enum class FirewallOutcome {
  accepted,  // every chain lets each packet through, whatever doctor could not tell
  may_drop,  // a rule may stop a packet, depending on what doctor cannot tell
  dropped,   // a packet is dropped or rejected for certain
};

// Where the filter decides: a rule (by handle) or, without one, the policy of a base chain.
struct FirewallPlace {
  std::string tool;  // "nft", or the iptables tool whose rules these are ("iptables-nft", ...)
  std::string family, table, chain;
  std::optional<long> handle;  // none: the chain's policy
  std::string verdict;         // "drop" or "reject"
  // For a policy reached by a goto: the rule of the base chain that went there.
  std::optional<long> goto_handle;
  bool outbound = false;  // a chain that this host's answers pass (output, postrouting)
  // For a neighbour discovery packet over IPv6: its ICMPv6 type ("nd-neighbor-solicit"), else
  // empty for the packets of the connection itself.
  std::string icmpv6_type;
};

struct FirewallFinding {
  FirewallOutcome outcome = FirewallOutcome::accepted;
  // dropped: every rule or policy that may be the one to stop it (more than one where base
  // chains share a hook and a priority, whose order the kernel does not show); may_drop: one.
  std::vector<FirewallPlace> places;
  // For may_drop: what doctor could not tell, such as "the interface it comes in on".
  std::string unknown;
  std::string packet;    // the packet stopped, in words ("the SYN", ...)
  int input_chains = 0;  // the base chains that see the terminal's SYN
};

// Follows each packet of the connection (the terminal's SYN, this host's SYN-ACK, the terminal's
// later packets, this host's later answers) through the base chains of the hooks it passes, in
// the order of hook and priority. Throws nlohmann::json::exception for a ruleset of an unexpected
// shape.
FirewallFinding evaluate_nft(const nlohmann::json& ruleset, const InboundConnection& connection);

// The rules of `iptables-save` output (tables filter, raw and mangle; family "ip", or "ip6" for
// `ip6tables-save`) in the form of `nft -j list ruleset`, each rule's handle its position in its
// chain as `iptables -I` counts, each chain marked with tool and its table named table_prefix
// followed by the iptables table's name.
nlohmann::json iptables_as_nft(const std::string& saved, const std::string& tool = "iptables",
                               const std::string& family = "ip",
                               const std::string& table_prefix = "");

// The rule at place as `iptables-save` prints it (saved), or empty.
std::string iptables_rule_text(const std::string& saved, const FirewallPlace& place);

// The rule at place as `nft -a list ruleset` prints it (listing), without its handle comment;
// empty when it is not there.
std::string nft_rule_text(const std::string& listing, const FirewallPlace& place);

// The tables that `nft list ruleset` (listing) shows with "flags dormant": they filter nothing.
std::vector<std::pair<std::string, std::string>> nft_dormant_tables(const std::string& listing);

// Each base chain's device, as `nft list ruleset` (listing) names it after "device" (nft's JSON
// leaves it out): the chain's family, table and name with the device.
std::vector<std::vector<std::string>> nft_chain_devices(const std::string& listing);

// ruleset without the items of the given tables (family, name).
nlohmann::json without_tables(const nlohmann::json& ruleset,
                              const std::vector<std::pair<std::string, std::string>>& tables);

// ruleset with the items of extra appended.
nlohmann::json merged(nlohmann::json ruleset, const nlohmann::json& extra);

// The iptables table names that `iptables-save` output holds.
std::vector<std::string> iptables_tables(const std::string& saved);

// The accept that lets the whole connection through at place: the terminal's packets (or, for a
// chain of this host's answers, those to it) to or from port 9005, in the syntax of place.tool.
std::string accepting_rule(const InboundConnection& connection, const FirewallPlace& place);

// ruleset with that accept inserted before the rule at place (appended for a policy), as the
// printed fix would; positions after it move down for the tools that number rules.
nlohmann::json with_accept(const nlohmann::json& ruleset, const InboundConnection& connection,
                           const FirewallPlace& place);

}  // namespace qov_cli
