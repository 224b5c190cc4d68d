// The conversions between the host's wide texts and the library's bytes. The input is read twice:
// as bytes, which must survive narrow to wide to narrow up to their first NUL (a wide text ends
// at its first 0), and as 32-bit wide characters, of which narrowing keeps the low 8 bits.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "util/util.h"

using namespace qov_fuzz;
using qov_pos_sdk_util::alloc_memory_wchar_from_string;
using qov_pos_sdk_util::wchar_to_string;

namespace {

void check_narrow_wide_narrow(const std::string& bytes) {
  const std::unique_ptr<wchar_t[]> wide = alloc_memory_wchar_from_string(bytes);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto expected = static_cast<wchar_t>(static_cast<int8_t>(bytes[i]));
    if (wide[i] != expected) {
      fail("byte " + std::to_string(i) + " of " + shown(bytes) + " widened to " +
           std::to_string(wide[i]));
    }
  }
  check(wide[bytes.size()] == L'\0', "the widened " + shown(bytes) + " is not terminated");
  const std::string back = wchar_to_string(wide.get());
  check(back == bytes.substr(0, bytes.find('\0')),
        shown(bytes) + " came back from wide text as " + shown(back));
}

void check_wide_narrow(const uint8_t* data, size_t size) {
  std::vector<wchar_t> wide(size / sizeof(wchar_t) + 1, L'\0');
  std::memcpy(wide.data(), data, size / sizeof(wchar_t) * sizeof(wchar_t));
  size_t length = 0;
  while (wide[length] != L'\0') ++length;
  const std::string narrow = wchar_to_string(wide.data());
  check(narrow.size() == length, "narrowing changed the length " + std::to_string(length) + " to " +
                                     std::to_string(narrow.size()));
  const std::unique_ptr<wchar_t[]> again = alloc_memory_wchar_from_string(narrow);
  for (size_t i = 0; i < length; ++i) {
    const uint32_t character = static_cast<uint32_t>(wide[i]);
    if (static_cast<uint8_t>(narrow[i]) != (character & 0xFFu)) {
      fail("character " + std::to_string(character) + " narrowed to " + shown(narrow.substr(i, 1)));
    }
    // Only 7-bit characters come back as they were.
    if (character <= 0x7F && again[i] != wide[i]) {
      fail("character " + std::to_string(character) + " did not come back");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_narrow_wide_narrow(std::string(reinterpret_cast<const char*>(data), size));
  check_wide_narrow(data, size);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bool refused = false;
  try {
    wchar_to_string(nullptr);
  } catch (const std::logic_error&) {
    refused = true;
  }
  check(refused, "a null wide text was not refused with a logic error");
  return 0;
}
