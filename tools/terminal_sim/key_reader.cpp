#include "key_reader.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "util/posix.h"

namespace qov_tool {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string read_terminal_hidden() {
  termios saved{};
  const bool can_hide = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (can_hide) {
    termios hidden = saved;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &hidden);
  }
  std::cerr << "key: " << std::flush;
  std::string key;
  std::getline(std::cin, key);
  if (can_hide) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::cerr << "\n";
  return key;
}

// Everything fd holds, read with read(2): a stream would throw on a read error, such as a
// directory given as the key file. Returns 0, or the errno of the failure.
int read_all(int fd, std::string& text) {
  char buffer[4096];
  for (;;) {
    const ssize_t n =
        qov_sys::retry_eintr("read", [&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) return errno;
    if (n == 0) return 0;
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<std::string> read_file(const std::string& file, std::string& problem) {
  std::string text;
  int error = 0;
  if (file == "-") {
    error = read_all(STDIN_FILENO, text);
  } else {
    const qov_sys::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    error = fd ? read_all(fd.get(), text) : errno;
  }
  if (error == 0) return text;
  problem = "cannot read " + (file == "-" ? std::string("standard input") : file) + ": " +
            qov_sys::error_text(error);
  return std::nullopt;
}

std::optional<std::string> read_key(const std::optional<std::string>& file, std::string& problem) {
  const std::string source = file ? *file : "standard input";
  std::string key;
  int error = 0;
  if (file) {
    const qov_sys::UniqueFd fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC));
    error = fd ? read_all(fd.get(), key) : errno;
  } else if (isatty(STDIN_FILENO)) {
    key = read_terminal_hidden();
  } else {
    error = read_all(STDIN_FILENO, key);
  }
  if (error != 0) {
    wipe(key);
    problem = "cannot read a key from " + source + ": " + qov_sys::error_text(error);
    return std::nullopt;
  }
  if (!key.empty() && key.back() == '\n') {
    key.pop_back();
    if (!key.empty() && key.back() == '\r') key.pop_back();
  }
  if (key.empty()) {
    problem = file ? "no key in " + source : "no key on standard input (or use --key-file FILE)";
    return std::nullopt;
  }
  // Signed with such a key every request fails as "Invalid hash.", which reads as a forged reply
  // rather than as a wrong key.
  if (is_blank(key.front()) || is_blank(key.back())) {
    wipe(key);
    problem = "the key from " + source +
              " begins or ends with a blank or a second line end; only one trailing line end "
              "is dropped. Remove the others: a key signed with them fails as \"Invalid hash.\"";
    return std::nullopt;
  }
  return key;
}

void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

}  // namespace qov_tool
