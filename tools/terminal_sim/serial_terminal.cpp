/*
 * Plays the terminal's end of a serial line over one non-blocking descriptor, the controlling side
 * of a new pseudo-terminal or a given tty. Once started, a serving thread gathers a request until
 * the line falls quiet, gets a reply from the base class, plays it and records the exchange, then
 * begins again. Without that thread, send() and the receiving calls work the same descriptor by
 * hand. open() and the destructor join the thread before they close the line it polls.
 */
#include "serial_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qov_sim {

namespace {

constexpr std::chrono::milliseconds SEND_BUDGET{5000};

// A write to the non-blocking line.
ssize_t write_at_once(int fd, const char* bytes, size_t length) {
  return ::write(fd, bytes, length);
}

std::string failure(const std::string& what) {
  return what + ": " + qov_sys::error_text(errno);
}

// Raw bytes at the protocol's speed; a line that is no terminal is left as it is.
void make_raw(int fd) {
  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) return;
  ::cfmakeraw(&settings);
  ::cfsetspeed(&settings, B115200);
  ::tcsetattr(fd, TCSANOW, &settings);
}

}  // namespace

// The base is initialised first, so it copies its PeerOptions part before the member moves from
// the parameter.
SerialTerminal::SerialTerminal(SerialOptions options)
    : ScriptedPeer(options), options(std::move(options)) {}

SerialTerminal::~SerialTerminal() {
  stop();
}

std::string SerialTerminal::open(const std::optional<std::string>& tty) {
  const qov_sys::fault::Unseen unseen;
  stop();
  keeper.reset();
  line.reset();
  gone = false;
  if (tty) {
    line.reset(qov_sys::retry_eintr(
        "open", [&] { return ::open(tty->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); }));
    if (!line) return failure("cannot open " + *tty);
    make_raw(line.get());
    device_path = *tty;
    return "";
  }
  line.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!line) return failure("posix_openpt");
  char name[128] = {};
  // The device side cannot be opened until unlockpt() has run, so these calls come before the open
  // of name below.
  if (::grantpt(line.get()) != 0 || ::unlockpt(line.get()) != 0 ||
      ::ptsname_r(line.get(), name, sizeof name) != 0) {
    return failure("cannot set up the pseudo-terminal");
  }
  // Raw from the start, so that nothing is echoed or translated before the host sets it up.
  keeper.reset(
      qov_sys::retry_eintr("open", [&] { return ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC); }));
  if (!keeper) return failure(std::string("cannot open ") + name);
  make_raw(keeper.get());
  device_path = name;
  return "";
}

std::string SerialTerminal::start() {
  if (!line) return "no line open";
  const std::string error = prepare();
  if (!error.empty()) return error;
  run([this] { serve(); });
  return "";
}

void SerialTerminal::stop() {
  halt();
}

bool SerialTerminal::hung_up() const {
  return gone.load();
}

void SerialTerminal::hang_up() {
  line.reset();
  keeper.reset();
  gone = true;
}

// reply_for() marks the terminal busy and answered() clears it, which end_round() waits for; the
// two stay paired even when the answer breaks off.
void SerialTerminal::serve() {
  for (;;) {
    Exchange exchange;
    if (!read_request(exchange.request)) return;
    answer(reply_for(exchange), exchange);
    answered(exchange);
    if (gone.load()) return;
  }
}

// Only the wait for the first byte has no deadline; each read starts the quiet time anew. With
// quiet at 100 ms, bytes at 0 and 80 ms end the request at about 180 ms.
bool SerialTerminal::read_request(std::string& request) {
  auto deadline = qov_sys::Deadline::never();
  for (;;) {
    const int ready = wait(line.get(), POLLIN, deadline);
    if (ready == STOPPED || ready == FAILED) return false;
    if (ready == TIMED_OUT) return true;  // quiet after the request: complete
    if ((ready & POLLIN) != 0) {
      char buffer[65536];
      const ssize_t n =
          qov_sys::retry_eintr("read", [&] { return ::read(line.get(), buffer, sizeof buffer); });
      if (n > 0) {
        request.append(buffer, static_cast<size_t>(n));
        if (!read_some(request.size())) return false;
        // Set after read_some(), so that a read_pause does not use up the quiet time.
        deadline = qov_sys::Deadline::after(options.quiet);
        continue;
      }
      if (n < 0 && errno == EAGAIN) continue;
    }
    // A line nobody holds on the device side hangs up (a pseudo-terminal reads EIO): wait for
    // the host to open it again.
    if (!pause(options.quiet)) return false;
    // The pause above keeps the loop from spinning on a line that reports its hang-up at once.
    // Bytes already read count as a whole request; with none, the line is polled again.
    if (!request.empty()) return true;
  }
}

void SerialTerminal::answer(const Reply& reply, Exchange& exchange) {
  if (!reply.connect_back || !pause(reply.delay)) return;
  exchange.answered = true;
  const auto write = [&](const std::string& chunk) {
    return write_all(line.get(), chunk, write_at_once, "write", exchange);
  };
  // A stop, the round's end or a failed write skips the ending too, so the line is not hung up.
  if (!play_chunks(reply, write) || !pause(reply.pause_before_end)) return;
  if (reply.ending == Ending::hold && !pause(reply.hold)) return;
  if (reply.ending == Ending::hang_up) hang_up();
}

void SerialTerminal::send(const std::string& bytes) {
  const qov_sys::fault::Unseen unseen;
  const auto deadline = qov_sys::Deadline::after(SEND_BUDGET);
  size_t done = 0;
  while (done < bytes.size() && line && !deadline.expired()) {
    const ssize_t n = ::write(line.get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      qov_sys::wait_fd(line.get(), POLLOUT, deadline);
    } else {
      return;
    }
  }
}

// With quiet equal to the limit, silence counted from a later byte never ends before the limit
// does, so only count and timeout matter. A read takes what is there, so more than count bytes may
// come back.
std::string SerialTerminal::receive(size_t count, std::chrono::milliseconds timeout) {
  return collect(count, timeout, timeout);
}

std::string SerialTerminal::receive_until_quiet(std::chrono::milliseconds quiet,
                                                std::chrono::milliseconds limit) {
  return collect(static_cast<size_t>(-1), quiet, limit);
}

std::string SerialTerminal::collect(size_t count, std::chrono::milliseconds quiet,
                                    std::chrono::milliseconds limit) {
  const qov_sys::fault::Unseen unseen;
  std::string got;
  const auto end = qov_sys::Deadline::after(limit);
  while (got.size() < count && line && !end.expired()) {
    auto deadline = end;
    if (!got.empty()) {
      const auto silence = qov_sys::Deadline::after(quiet);
      if (silence.remaining_ms() < end.remaining_ms()) deadline = silence;
    }
    const int ready = qov_sys::wait_fd(line.get(), POLLIN, deadline);
    if (ready <= 0) {
      // Silence ends the collection only after a first byte; before that the loop goes on until
      // the limit.
      if (!got.empty()) break;
      continue;
    }
    char buffer[4096];
    const ssize_t n = ::read(line.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace qov_sim
