// What a host sees through the public header: wide texts in, bytes out, and the error state.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "qov_pos_sdk.h"

namespace qov_test {

// One byte per wide character, the form the library takes bytes in.
inline std::wstring wide(const std::string& bytes) {
  std::wstring text;
  for (unsigned char byte : bytes) text.push_back(static_cast<wchar_t>(byte));
  return text;
}

// The bytes of a wide text the library returned.
inline std::string bytes(const wchar_t* text) {
  std::string out;
  for (; *text != L'\0'; ++text) out.push_back(static_cast<char>(*text & 0xFF));
  return out;
}

// The last error as code and message.
struct Error {
  int code;
  std::string message;
  bool operator==(const Error& other) const {
    return code == other.code && message == other.message;
  }
};

inline Error last_error() {
  return {QOV_GetErrorCode(), bytes(QOV_GetErrorMessage())};
}

inline std::ostream& operator<<(std::ostream& out, const Error& e) {
  return out << e.code << " \"" << e.message << "\"";
}

// Waits and returns the reply as bytes.
inline std::string wait_reply() {
  return bytes(QOV_WaitForResponse());
}

}  // namespace qov_test
