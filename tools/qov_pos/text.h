// The byte-per-character texts the library speaks, and JSON output.
#pragma once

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

// Escapes text for a JSON string; bytes from 0x80 pass through (UTF-8 stays UTF-8).
inline std::string json_escape(const std::string& text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Overwrites a secret before its memory is given back.
inline void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

}  // namespace qov_cli
