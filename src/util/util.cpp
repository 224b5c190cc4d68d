#include "util/util.h"

#include <fcntl.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cwchar>
#include <iterator>
#include <stdexcept>

#include "util/posix.h"

namespace qov_pos_sdk_util {

namespace {

// Reads a wide text as the bytes it narrows to, so that a string can be built from it in one
// pass into storage allocated once, with nothing filled in beforehand.
class NarrowingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  explicit NarrowingIterator(const wchar_t* at) : at(at) {}
  char operator*() const { return static_cast<char>(static_cast<uint32_t>(*at) & 0xFFu); }
  NarrowingIterator& operator++() {
    ++at;
    return *this;
  }
  NarrowingIterator operator++(int) {
    const NarrowingIterator before = *this;
    ++at;
    return before;
  }
  bool operator==(const NarrowingIterator& other) const { return at == other.at; }
  bool operator!=(const NarrowingIterator& other) const { return at != other.at; }

 private:
  const wchar_t* at;
};

}  // namespace

std::string wchar_to_string(const wchar_t* text) {
  if (text == nullptr) throw std::logic_error("wchar_to_string: null text");
  const size_t length = std::wcslen(text);
  return std::string(NarrowingIterator(text), NarrowingIterator(text + length));
}

std::unique_ptr<wchar_t[]> alloc_memory_wchar_from_string(std::string text) {
  // Left uninitialised: every character is written below.
  std::unique_ptr<wchar_t[]> wide(new wchar_t[text.size() + 1]);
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
  const std::string line = log_timestamp() + ": " + message + "\n";
  // The lines hold every payment, so the file is never for others; what its group may do is the
  // host's umask's to say (002 lets a second account of the group append to the same hour). The
  // name of each hour is predictable and the directory may be shared: a link planted at that
  // name is never followed, and a FIFO planted there fails the open instead of blocking it.
  const qov_sys::UniqueFd file = qov_sys::open_file(
      path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0660);
  if (!file || !qov_sys::is_regular_file(file.get())) return;
  qov_sys::write_all(file.get(), line.data(), line.size());
}

}  // namespace qov_pos_sdk_util
