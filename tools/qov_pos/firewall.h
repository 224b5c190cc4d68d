// How nft would treat the TCP connection that a terminal opens to this host's port 9005, read
// from the ruleset as `nft -j list ruleset` prints it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qov_cli {

// The connection the terminal opens: a new TCP connection (a SYN) to port, from source when the
// terminal's address is known, over IPv4 (family AF_INET) or IPv6 (AF_INET6).
struct InboundConnection {
  int family;
  std::optional<std::string> source;
  int port = 9005;
};

enum class FirewallOutcome {
  accepted,  // every input chain lets it through, whatever doctor could not tell
  may_drop,  // a rule may drop it, depending on what doctor cannot tell
  dropped,   // dropped or rejected for certain
};

// Where nft decides: a rule (by handle) or, without one, the policy of a base chain.
struct FirewallPlace {
  std::string family, table, chain;
  std::optional<long> handle;  // none: the chain's policy
  std::string verdict;         // "drop" or "reject"
  // For a policy reached by a goto: the rule of the base chain that went there.
  std::optional<long> goto_handle;
};

struct FirewallFinding {
  FirewallOutcome outcome = FirewallOutcome::accepted;
  std::optional<FirewallPlace> place;  // for dropped and may_drop
  // For may_drop: what doctor could not tell, such as "meta iifname" or "limit".
  std::string unknown;
  int input_chains = 0;  // the base chains of the input hook that see the connection
};

// Evaluates the input hook's base chains in the order of their priority, each rule in order,
// for the connection. Throws nlohmann::json::exception for a ruleset of an unexpected shape.
FirewallFinding evaluate_nft(const nlohmann::json& ruleset, const InboundConnection& connection);

// The input rules of `iptables-save` output (IPv4, table filter) in the form of
// `nft -j list ruleset`, each rule's handle its position in its chain, as `iptables -I` counts.
nlohmann::json iptables_as_nft(const std::string& saved);

// The rule at place as `iptables-save` prints it (saved), or empty.
std::string iptables_rule_text(const std::string& saved, const FirewallPlace& place);

// The rule at place as `nft -a list ruleset` prints it (listing), without its handle comment;
// empty when it is not there.
std::string nft_rule_text(const std::string& listing, const FirewallPlace& place);

}  // namespace qov_cli
