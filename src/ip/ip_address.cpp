// GCC 12 with the address and undefined-behaviour sanitizers warns, falsely, that <regex>'s own
// std::function members may be used uninitialized; the warning points into the library headers,
// so it is silenced for them alone.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "ip/ip_address.h"

#include <regex>
#pragma GCC diagnostic pop

namespace qov_pos_ip {

const std::string IP_V4_PATTERN =
    R"(^(([01]?\d\d?|2[0-4]\d|25[0-5])\.){3}([01]?\d\d?|2[0-4]\d|25[0-5])$)";
const std::string IP_V6_PATTERN = R"(([0-9a-f]{1,4}:){7}([0-9a-f]){1,4})";

namespace {

// The patterns are compiled once, on first use: compiling the IPv4 one takes about a
// millisecond, more than the rest of an exchange on a local network. A const regex may be
// matched from any thread.
const std::regex& compiled_ip_v4() {
  static const std::regex compiled(IP_V4_PATTERN, std::regex::ECMAScript);
  return compiled;
}

const std::regex& compiled_ip_v6() {
  static const std::regex compiled(IP_V6_PATTERN, std::regex::ECMAScript);
  return compiled;
}

}  // namespace

bool is_ip_v4(const std::string& address) {
  return std::regex_match(address, compiled_ip_v4());
}

bool is_ip_v6(const std::string& address) {
  return std::regex_match(address, compiled_ip_v6());
}

bool is_ip_valid(const std::string& address) {
  return is_ip_v4(address) || is_ip_v6(address);
}

}  // namespace qov_pos_ip
