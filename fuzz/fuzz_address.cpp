// Address validation against the two patterns, compared with a checker of the same grammar
// written by hand: four dot-separated fields of 0-199 (up to three digits, leading zeros allowed),
// 200-249 or 250-255; or eight colon-separated groups of one to four lower-case hex digits.
// Inputs are capped at 64 bytes; libFuzzer's -timeout catches a match that takes too long.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ip/qov_pos_ip.h"

using namespace qov_fuzz;

namespace {

constexpr size_t MAX_ADDRESS = 64;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_lower_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f');
}

// The text cut at every separator; n separators give n + 1 parts.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (const char c : text) {
    if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// One or two digits; three digits starting with 0 or 1; 2, 0-4 and a digit; 25 and 0-5.
bool is_v4_field(const std::string& field) {
  for (const char c : field) {
    if (!is_digit(c)) return false;
  }
  switch (field.size()) {
    case 1:
    case 2:
      return true;
    case 3:
      return field[0] == '0' || field[0] == '1' || (field[0] == '2' && field[1] <= '4') ||
             (field[0] == '2' && field[1] == '5' && field[2] <= '5');
    default:
      return false;
  }
}

bool is_v6_group(const std::string& group) {
  if (group.empty() || group.size() > 4) return false;
  for (const char c : group) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

template <typename Predicate>
bool all_parts(const std::string& text, char separator, size_t count, Predicate part_ok) {
  const std::vector<std::string> parts = split(text, separator);
  if (parts.size() != count) return false;
  for (const std::string& part : parts) {
    if (!part_ok(part)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MAX_ADDRESS) return -1;  // not added to the corpus
  const std::string address(reinterpret_cast<const char*>(data), size);
  const bool v4 = qov_pos_ip::is_ip_v4(address);
  const bool v6 = qov_pos_ip::is_ip_v6(address);
  const bool valid = qov_pos_ip::is_ip_valid(address);
  const bool expected_v4 = all_parts(address, '.', 4, is_v4_field);
  const bool expected_v6 = all_parts(address, ':', 8, is_v6_group);
  check(v4 == expected_v4, "is_ip_v4(" + shown(address) + ") is " + std::to_string(v4));
  check(v6 == expected_v6, "is_ip_v6(" + shown(address) + ") is " + std::to_string(v6));
  check(valid == (v4 || v6), "is_ip_valid(" + shown(address) + ") is " + std::to_string(valid));
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  check(qov_pos_ip::IP_V4_PATTERN ==
            R"(^(([01]?\d\d?|2[0-4]\d|25[0-5])\.){3}([01]?\d\d?|2[0-4]\d|25[0-5])$)",
        "the IPv4 pattern changed");
  check(qov_pos_ip::IP_V6_PATTERN == R"(([0-9a-f]{1,4}:){7}([0-9a-f]){1,4})",
        "the IPv6 pattern changed");
  return 0;
}
