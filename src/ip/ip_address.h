// The address forms the IP connector accepts: no process-wide state, so a program may link its
// own copy to check an address the way the library will (qov-pos doctor).
#pragma once

#include <string>

namespace qov_pos_ip {

// The pattern an IPv4 address must match as a whole.
extern const std::string IP_V4_PATTERN;

// The pattern an IPv6 address must match as a whole: eight full groups, lower-case hex.
extern const std::string IP_V6_PATTERN;

// True when the whole of address matches IP_V4_PATTERN.
bool is_ip_v4(const std::string& address);

// True when the whole of address matches IP_V6_PATTERN.
bool is_ip_v6(const std::string& address);

// True when address is an IPv4 address or else an IPv6 address.
bool is_ip_valid(const std::string& address);

}  // namespace qov_pos_ip
