// The error codes' names in the public header: the values the library stores, the names and
// values of docs/API.md's table, and a header that a C host compiles.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include "binding/qov_pos_sdk_binding.h"
#include "core/qov_pos_exception.h"
#include "qov_pos_sdk.h"

extern "C" const char* const qov_c_code_names[];
extern "C" const int qov_c_code_values[];
extern "C" const int qov_c_code_count;

namespace {

namespace binding = qov_pos_sdk_binding;

static_assert(QOV_ERROR_INVALID_VALUE == binding::INVALID_VALUE);
static_assert(QOV_ERROR_INVALID_DIRECTORY == binding::INVALID_DIRECTORY);
static_assert(QOV_ERROR_ALLOCATION == binding::ALLOCATION_ERROR);
static_assert(QOV_ERROR_ALLOCATION == qov::err::INTERNAL_ERROR);
static_assert(QOV_ERROR_NULL_CONNECTOR == binding::NULL_CONNECTOR);
static_assert(QOV_ERROR_OPEN_SERIAL_PORT == qov::err::OPEN_SERIAL_PORT_ERROR);
static_assert(QOV_ERROR_READ_SERIAL_PORT == qov::err::READ_SERIAL_PORT_ERROR);
static_assert(QOV_ERROR_WRITE_SERIAL_PORT == qov::err::WRITE_SERIAL_PORT_ERROR);
static_assert(QOV_ERROR_OPEN_SOCKET == qov::err::OPEN_SOCKET_ERROR);
static_assert(QOV_ERROR_WRITE_SOCKET == qov::err::WRITE_SOCKET_ERROR);
static_assert(QOV_ERROR_READ_SOCKET == qov::err::READ_SOCKET_ERROR);
static_assert(QOV_ERROR_INVALID_IP_ADDRESS == qov::err::INVALID_IP_ADDRESS);
static_assert(QOV_ERROR_INVALID_HASH == qov::err::INVALID_HASH);
static_assert(QOV_ERROR_NO_DEVICE_FOUND == qov::err::NO_DEVICE_FOUND);

using Codes = std::map<std::string, int>;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every match of pattern in text: its group name_group the name, value_group the value.
Codes matches(const std::string& text, const std::regex& pattern, int name_group, int value_group) {
  Codes codes;
  for (std::sregex_iterator m(text.begin(), text.end(), pattern), end; m != end; ++m) {
    const std::string name = (*m)[name_group];
    EXPECT_TRUE(codes.emplace(name, std::stoi((*m)[value_group])).second) << "twice: " << name;
  }
  return codes;
}

Codes header_codes() {
  return matches(read_file(QOV_SOURCE_DIR "/include/qov_pos_sdk.h"),
                 std::regex(R"(#define (QOV_OK|QOV_ERROR_\w+) \(?(-?\d+)\)?)"), 1, 2);
}

// The rows "| code | `NAME` | messages |" of the section "## Error codes".
Codes documented_codes() {
  const std::string api = read_file(QOV_SOURCE_DIR "/docs/API.md");
  const size_t start = api.find("\n## Error codes\n");
  EXPECT_NE(start, std::string::npos) << "docs/API.md has no section \"Error codes\"";
  if (start == std::string::npos) return {};
  const size_t end = api.find("\n## ", start + 1);
  return matches(api.substr(start, end - start), std::regex(R"(\n\| (-?\d+) \| `(\w+)` \|)"), 2, 1);
}

TEST(PublicHeader, NamesEveryCodeOfTheDocsTableWithItsValue) {
  const Codes header = header_codes();
  EXPECT_EQ(header.size(), 14u) << "0, -10001 to -10004 and 1 to 9";
  EXPECT_EQ(documented_codes(), header);
}

// The names as a C host sees them (a translation unit compiled as C), with the values the
// library stores (the static_asserts above).
TEST(PublicHeader, CompilesAsCWithTheSameValues) {
  Codes from_c;
  for (int i = 0; i < qov_c_code_count; ++i) from_c[qov_c_code_names[i]] = qov_c_code_values[i];
  EXPECT_EQ(from_c, header_codes());
}

}  // namespace
