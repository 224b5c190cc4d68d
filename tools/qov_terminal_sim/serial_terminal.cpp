/*
 * Plays a payment terminal over one descriptor, either a tty that exists already or the master
 * side of a pseudo-terminal that open() creates. Once open() has succeeded, serve() loops on the
 * caller's thread: it collects a request, checks its signature, shows it to the observer and
 * writes the scripted reply. The end of a request is inferred from a pause on the line. The waits
 * for input and the pauses also poll stop_fd, which is not read here, so it stays readable and
 * ends later waits too.
 */
#include "serial_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace qov_sim {

namespace {

// The host writes a request in one go; a pause this long means it is complete.
constexpr std::chrono::milliseconds QUIET{100};

// Call this straight after the failing call, since the text comes from errno.
std::string failure(const std::string& what) {
  return what + ": " + qov_sys::error_text(errno);
}

// Raw mode switches off echo, line buffering and the translation of carriage returns, which would
// alter or hold back the bytes of a message.
void make_raw(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return;  // not a terminal: nothing to set
  cfmakeraw(&settings);
  cfsetspeed(&settings, B115200);
  tcsetattr(fd, TCSANOW, &settings);
}

// Waits until fd is readable or stop_fd is; 1 for fd, 0 for time-out, -1 for stop or failure.
int wait_readable(int fd, int stop_fd, const qov_sys::Deadline& deadline) {
  for (;;) {
    pollfd entries[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(entries, 2, deadline.remaining_ms());
    if (ready < 0 && errno == EINTR) continue;
    // stop_fd is looked at before fd, so a stop wins when both are ready.
    if (ready < 0 || entries[1].revents != 0) return -1;
    if (ready == 0) return 0;
    return 1;
  }
}

}  // namespace

bool check_signature(const std::string& request, const std::string& key, std::string& data) {
  // 33 is "@" plus the 32 hex digits of the checksum, so a request of 40 bytes carries 7 bytes of
  // data.
  if (request.size() < 33 || request[0] != '@') return false;
  data = request.substr(33);
  return sign(data, key) == request;
}

SerialTerminal::SerialTerminal(std::string key) : key(std::move(key)) {}

std::string SerialTerminal::open(const std::optional<std::string>& tty) {
  if (tty) {
    line.reset(
        qov_sys::retry_eintr([&] { return ::open(tty->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); }));
    if (!line) return failure("cannot open " + *tty);
    make_raw(line.get());
    device_path = *tty;
    return "";
  }
  line.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!line) return failure("posix_openpt");
  char name[128] = {};
  if (grantpt(line.get()) != 0 || unlockpt(line.get()) != 0 ||
      ptsname_r(line.get(), name, sizeof name) != 0) {
    return failure("cannot set up the pseudo-terminal");
  }
  // Raw mode belongs to the device, so setting it through this descriptor also covers the one the
  // host opens later.
  keeper.reset(qov_sys::retry_eintr([&] { return ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC); }));
  if (!keeper) return failure(std::string("cannot open ") + name);
  make_raw(keeper.get());
  device_path = name;
  return "";
}

bool SerialTerminal::pause(int stop_fd, std::chrono::milliseconds length) {
  const auto deadline = qov_sys::Deadline::after(length);
  pollfd entry{stop_fd, POLLIN, 0};
  for (;;) {
    // Only stop_fd is polled, so running into the time-out is the success case.
    const int ready = ::poll(&entry, 1, deadline.remaining_ms());
    if (ready == 0) return true;
    if (ready > 0 || errno != EINTR) return false;
  }
}

bool SerialTerminal::read_request(int stop_fd, std::string& request) {
  request.clear();
  // There is no deadline before the first byte, and each read then sets a new one. Pieces arriving
  // at 0, 60 and 140 ms form one request, complete at about 240 ms.
  auto deadline = qov_sys::Deadline::never();
  for (;;) {
    const int ready = wait_readable(line.get(), stop_fd, deadline);
    if (ready < 0) return false;
    if (ready == 0) return true;  // quiet after the request: complete
    char buffer[4096];
    const ssize_t n =
        qov_sys::retry_eintr([&] { return ::read(line.get(), buffer, sizeof buffer); });
    if (n <= 0) {
      // A pseudo-terminal whose slave nobody holds reads EIO; wait for the host to come back.
      if (!pause(stop_fd, QUIET)) return false;
      continue;
    }
    request.append(buffer, static_cast<size_t>(n));
    deadline = qov_sys::Deadline::after(QUIET);
  }
}

bool SerialTerminal::answer(int stop_fd, const Reply& reply) {
  // True means that serving goes on, not that something was sent.
  if (!reply.connect_back) return true;
  if (!pause(stop_fd, reply.delay)) return false;
  for (size_t i = 0; i < reply.chunks.size(); ++i) {
    if (i > 0 && !pause(stop_fd, reply.gap)) return false;
    const std::string& chunk = reply.chunks[i];
    size_t written = 0;
    while (written < chunk.size()) {
      const ssize_t n = qov_sys::retry_eintr(
          [&] { return ::write(line.get(), chunk.data() + written, chunk.size() - written); });
      if (n <= 0) return true;  // the host is gone: this answer is lost, the next may land
      written += static_cast<size_t>(n);
    }
  }
  return true;
}

void SerialTerminal::serve(int stop_fd, const std::function<Reply()>& next_reply,
                           const std::function<void(const SerialExchange&)>& observer,
                           size_t max_requests) {
  for (size_t served = 0; max_requests == 0 || served < max_requests; ++served) {
    SerialExchange exchange;
    if (!read_request(stop_fd, exchange.request)) return;
    // A wrong signature is only recorded; the request is still answered and counted.
    exchange.signature_valid = check_signature(exchange.request, key, exchange.data);
    observer(exchange);
    if (!answer(stop_fd, next_reply())) return;
  }
}

}  // namespace qov_sim
