/*
 * Converts text between wide characters and bytes, sleeps through signals, and appends stamped
 * lines to a log file. The two conversions undo each other for bytes without NULs: widening
 * sign-extends each byte and narrowing keeps the low 8 bits. The stamps in the log and in its file
 * name both come from timestamp, so they follow local time and the name changes with the hour.
 */
#include "util/util.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <stdexcept>

namespace qov_pos_sdk_util {

std::string wchar_to_string(const wchar_t* text) {
  if (text == nullptr) throw std::logic_error("wchar_to_string: null text");
  const size_t length = std::wcslen(text);
  std::string narrow(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    // A widened 0xE9 is -23, or 0xFFFFFFE9 in 32 bits, and the mask brings back 0xE9; a character
    // such as U+20AC is cut to 0xAC.
    narrow[i] = static_cast<char>(static_cast<uint32_t>(text[i]) & 0xFFu);
  }
  return narrow;
}

std::unique_ptr<wchar_t[]> alloc_memory_wchar_from_string(std::string text) {
  auto wide = std::make_unique<wchar_t[]>(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    wide[i] = static_cast<wchar_t>(static_cast<signed char>(text[i]));
  }
  wide[text.size()] = L'\0';
  return wide;
}

bool is_windows() {
  return false;
}

bool is_unix() {
  return true;
}

void sleep(uint32_t ms) {
  if (ms == 0) return;
  timespec remaining{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the unslept time back into remaining, so a signal resumes the sleep instead
  // of restarting it.
  while (nanosleep(&remaining, &remaining) != 0) {
    if (errno != EINTR) return;
  }
}

std::string timestamp(const char* format) {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char buffer[80] = {};
  strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer);
}

std::string get_file_name_timestamp() {
  return timestamp("%Y-%m-%d-%HH");
}

std::string log_timestamp() {
  return timestamp("%Y-%m-%d %H:%M:%S");
}

std::string log_file_name() {
  return "QOV-POS-LOG-" + get_file_name_timestamp() + ".txt";
}

std::string file_divider() {
  return is_windows() ? "\\" : "/";
}

void log_file(std::string path, std::string message) {
  // Built before the file is opened: a line that cannot be built must not leave it open.
  const std::string line = log_timestamp() + ": " + message + "\n";
  // "e" opens close-on-exec, so no log descriptor leaks into the host's children.
  FILE* file = std::fopen(path.c_str(), "ae");
  if (file == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file);
  std::fflush(file);
  std::fclose(file);
}

}  // namespace qov_pos_sdk_util
