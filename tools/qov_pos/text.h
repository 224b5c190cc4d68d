// The byte-per-character texts the library speaks, and JSON output.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qov_cli {

// Each byte becomes one wide character, the form in which the library takes bytes.
inline std::wstring widen(const std::string& bytes) {
  std::wstring wide;
  wide.reserve(bytes.size());
  for (unsigned char byte : bytes) wide.push_back(static_cast<wchar_t>(byte));
  return wide;
}

// The library returns one byte per wide character (sign-extended); takes the bytes back.
inline std::string narrow(const wchar_t* wide) {
  std::string bytes;
  for (; *wide != L'\0'; ++wide) bytes.push_back(static_cast<char>(*wide & 0xFF));
  return bytes;
}

// JSON objects keep their keys in the order written.
using Json = nlohmann::ordered_json;

// value as one line of JSON; bytes that are not UTF-8 become U+FFFD, so that the line stays JSON
// whatever a terminal or a device sent.
inline std::string json_line(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace qov_cli
