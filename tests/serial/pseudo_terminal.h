// A pseudo-terminal whose master side plays the payment terminal. Its calls bypass the library's
// fault seam, so that a test that arms the seam fails only the library's calls.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "util/posix.h"

namespace qov_test {

class PseudoTerminal {
 public:
  PseudoTerminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    char name[128] = {};
    if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0 ||
        ::ptsname_r(master_.get(), name, sizeof name) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    slave_path_ = name;
    // Held open for the test's whole life, so the line stays up while the library has its port
    // closed; raw from the start, so nothing is echoed or translated before the library sets
    // the line up. The test never reads from it.
    slave_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios settings{};
    if (!slave_ || ::tcgetattr(slave_.get(), &settings) != 0) throw std::runtime_error("no slave");
    ::cfmakeraw(&settings);
    ::tcsetattr(slave_.get(), TCSANOW, &settings);
  }

  // The device path the library opens.
  const std::string& slave_path() const { return slave_path_; }

  // The test's own descriptor on the device side, for looking at the line settings.
  int slave() const { return slave_.get(); }

  // Sends bytes from the terminal to the host.
  void send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size() && master_) {
      const ssize_t n = ::write(master_.get(), bytes.data() + done, bytes.size() - done);
      if (n == -1 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Receives what the host writes until count bytes have come or timeout_ms has passed.
  std::string receive(size_t count, int timeout_ms) {
    return collect(count, timeout_ms, timeout_ms);
  }

  // Receives what the host writes until the line has been quiet for quiet_ms after the first
  // byte, or limit_ms has passed in all.
  std::string receive_until_quiet(int quiet_ms, int limit_ms) {
    return collect(static_cast<size_t>(-1), quiet_ms, limit_ms);
  }

  // Closes the terminal's side: the host sees the line hang up.
  void hang_up() { master_.reset(); }

 private:
  std::string collect(size_t count, int quiet_ms, int limit_ms) {
    std::string got;
    const auto limit = qov_sys::Deadline::after(std::chrono::milliseconds(limit_ms));
    while (got.size() < count && master_ && !limit.expired()) {
      auto deadline = limit;
      if (!got.empty()) {
        const auto quiet = qov_sys::Deadline::after(std::chrono::milliseconds(quiet_ms));
        if (quiet.remaining_ms() < limit.remaining_ms()) deadline = quiet;
      }
      pollfd entry{master_.get(), POLLIN, 0};
      const int ready = ::poll(&entry, 1, deadline.remaining_ms());
      if (ready == -1 && errno == EINTR) continue;
      if (ready <= 0) {
        if (!got.empty()) break;
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
      if (n == -1 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  qov_sys::UniqueFd master_;
  qov_sys::UniqueFd slave_;
  std::string slave_path_;
};

}  // namespace qov_test
