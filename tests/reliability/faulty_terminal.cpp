/*
 * Reads requests on a serving thread and answers the one that carries the armed plan's tag, with
 * the delays, pieces and ending the plan asks for. The serving loop hands what it has read to
 * take_plan(), plays the plan it gets back, then calls played(). The test's thread arms a plan
 * before it sends and calls end_round() afterwards; both threads meet in one mutex and one
 * condition variable. The network terminal replies on a second connection that it opens itself,
 * the serial one on the line the request came from.
 */
#include "faulty_terminal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "support/usb_namespace.h"

namespace qov_soak {

namespace {

constexpr uint16_t REQUEST_PORT = 9002;
constexpr uint16_t REPLY_PORT = 9005;
constexpr int SLICE_MS = 50;         // the serving thread looks at its flags this often
constexpr int SERIAL_QUIET_MS = 20;  // a request on the line ends when it falls quiet this long
constexpr size_t REMEMBERED = 16;    // requests kept for wait_for_request
constexpr auto CALL_BACK_BUDGET = std::chrono::seconds(5);
constexpr auto REQUEST_BUDGET = std::chrono::seconds(20);

// poll() on one descriptor, retried after interruptions; revents, 0 on time-out, -1 on failure.
int wait_for(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  return ready <= 0 ? ready : entry.revents;
}

void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

void Terminal::arm(Plan plan) {
  std::lock_guard<std::mutex> lock(mutex);
  armed = std::move(plan);
}

bool Terminal::wait_for_request(const std::string& tag, std::chrono::milliseconds budget) {
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate runs before the first sleep, so a request read before this call counts too while
  // it is among the last 16. A tag reused from an earlier round can therefore match an old
  // request.
  return changed.wait_for(lock, budget, [&] {
    for (const std::string& request : seen) {
      if (request.find(tag) != std::string::npos) return true;
    }
    return false;
  });
}

bool Terminal::end_round(std::chrono::milliseconds budget) {
  std::unique_lock<std::mutex> lock(mutex);
  abort = true;
  changed.notify_all();
  const bool idle = changed.wait_for(lock, budget, [this] { return !busy; });
  // The lock is held from the idle check to here, so no plan can be taken in between. A plan whose
  // request never came is dropped and cannot answer a later round.
  armed.reset();
  abort = false;
  return idle;
}

size_t Terminal::requests() const {
  std::lock_guard<std::mutex> lock(mutex);
  return seen.size();
}

std::optional<Plan> Terminal::take_plan(const std::string& request) {
  std::lock_guard<std::mutex> lock(mutex);
  // Only the last few are kept, so that a long soak does not grow the heap it measures.
  if (seen.size() == REMEMBERED) seen.erase(seen.begin());
  seen.push_back(request);
  changed.notify_all();
  if (!armed || request.find(armed->tag) == std::string::npos) return std::nullopt;
  std::optional<Plan> plan = std::move(armed);
  // Moving from an optional leaves it engaged, so without the reset a moved-from plan would stay
  // armed. busy is set under the same lock, so end_round() can't find the plan already taken but
  // not yet busy.
  armed.reset();
  busy = true;
  return plan;
}

void Terminal::played() {
  std::lock_guard<std::mutex> lock(mutex);
  busy = false;
  changed.notify_all();
}

bool Terminal::pause(int ms) {
  std::unique_lock<std::mutex> lock(mutex);
  // wait_for gives the predicate's value, so true here means the full time passed. With 0 ms this
  // is a plain check for an ended round.
  return !changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return aborted(); });
}

bool Terminal::aborted() const {
  return abort.load() || stop.load();
}

void Terminal::set_stopping(bool stopping) {
  {
    // stop is atomic, yet the lock is needed: without it the change and its notification could
    // fall between a pausing thread's check and its sleep, and that pause would run its full
    // length.
    std::lock_guard<std::mutex> lock(mutex);
    stop = stopping;
  }
  changed.notify_all();
}

FaultyIpTerminal::~FaultyIpTerminal() {
  set_stopping(true);
  if (thread.joinable()) thread.join();
  close_quietly(listener);
}

std::string FaultyIpTerminal::start() {
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in address = loopback(REQUEST_PORT);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    return std::string("listen on 9002: ") + std::strerror(errno);
  }
  thread = std::thread([this] { serve(); });
  return "";
}

void FaultyIpTerminal::serve() {
  while (!stopping()) {
    if (wait_for(listener, POLLIN, SLICE_MS) <= 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::string request = read_request(fd);
    close_quietly(fd);
    if (const std::optional<Plan> plan = take_plan(request)) {
      play(*plan);
      played();
    }
  }
}

std::string FaultyIpTerminal::read_request(int fd) {
  std::string request;
  const auto deadline = std::chrono::steady_clock::now() + REQUEST_BUDGET;
  char buffer[65536];
  while (!stopping() && std::chrono::steady_clock::now() < deadline) {
    const int ready = wait_for(fd, POLLIN, SLICE_MS);
    // Silence does not end a request here; the host's close, an error, the budget or a stop does,
    // and whatever has arrived by then is returned.
    if (ready == 0) continue;
    if (ready < 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;  // the host closes after its last byte
    request.append(buffer, static_cast<size_t>(n));
  }
  return request;
}

bool FaultyIpTerminal::write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (aborted()) return false;
    // MSG_DONTWAIT keeps a host that does not read from blocking this thread past the end of the
    // round. MSG_NOSIGNAL makes a write to a closed connection an error instead of a SIGPIPE.
    const ssize_t n =
        ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;  // the host has gone
    if (wait_for(fd, POLLOUT, SLICE_MS) < 0) return false;
  }
  return true;
}

void FaultyIpTerminal::play(const Plan& plan) {
  if (!plan.connect_back || !pause(plan.connect_delay_ms)) return;
  // The host listens only once it waits: a refused call is tried again.
  int fd = -1;
  const auto deadline = std::chrono::steady_clock::now() + CALL_BACK_BUDGET;
  while (!aborted() && std::chrono::steady_clock::now() < deadline) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in host = loopback(REPLY_PORT);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&host), sizeof host) == 0) break;
    close_quietly(fd);
    pause(1);
  }
  if (fd < 0) return;
  bool going = pause(plan.first_byte_delay_ms);
  const size_t piece = plan.piece == 0 ? plan.reply.size() : plan.piece;
  // A reply of 10 bytes with a piece of 4 goes out as 4, 4 and 2 bytes from offsets 0, 4 and 8,
  // with a gap before the second and third. An empty reply can make piece 0, but then the loop
  // body never runs.
  for (size_t at = 0; going && at < plan.reply.size(); at += piece) {
    going = (at == 0 || pause(plan.gap_ms)) && write_all(fd, plan.reply.substr(at, piece));
  }
  if (going) going = pause(plan.pause_before_end_ms);
  if (plan.ending == Plan::Ending::reset) {
    // Linger on with a time of 0 makes the close below send a reset instead of an orderly end,
    // even when the round was cut short.
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  } else if (plan.ending == Plan::Ending::hold) {
    char byte;
    while (going && !aborted()) {
      const int ready = wait_for(fd, POLLIN, SLICE_MS);
      if (ready != 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) break;  // the host closed
    }
  }
  close_quietly(fd);
}

FaultySerialTerminal::~FaultySerialTerminal() {
  unplug();
}

std::string FaultySerialTerminal::ready() {
  if (master >= 0 && !hung_up.load()) return "";
  unplug();
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  char name[128] = {};
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    return std::string("pseudo-terminal: ") + std::strerror(errno);
  }
  keeper = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Raw mode switches off echo and newline translation, so the bytes pass unchanged in both
  // directions.
  termios settings{};
  if (keeper < 0 || ::tcgetattr(keeper, &settings) != 0) return "pseudo-terminal slave";
  ::cfmakeraw(&settings);
  ::tcsetattr(keeper, TCSANOW, &settings);
  const std::string plugged = qov_test::plug_usb_terminal(name);
  if (!plugged.empty()) return plugged;
  hung_up = false;
  // unplug() left the stop flag set; a thread started before this line could end at once.
  set_stopping(false);
  thread = std::thread([this, line = master] { serve(line); });
  return "";
}

void FaultySerialTerminal::unplug() {
  set_stopping(true);
  if (thread.joinable()) thread.join();
  qov_test::unplug_usb_terminal();
  // play() has already closed both descriptors. Closing the same numbers again could hit files the
  // process has opened since.
  if (hung_up.load()) {
    master = keeper = -1;  // closed by the hang-up
  } else {
    close_quietly(master);
    close_quietly(keeper);
  }
}

void FaultySerialTerminal::serve(int line) {
  std::string request;
  char buffer[65536];
  while (!stopping()) {
    const int ready = wait_for(line, POLLIN, SERIAL_QUIET_MS);
    if (ready > 0 && (ready & POLLIN)) {
      const ssize_t n = ::read(line, buffer, sizeof buffer);
      if (n > 0) request.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // No close marks the end of a request on a serial line, so 20 ms of quiet does: bytes 10 ms
    // apart stay together. A result without POLLIN, such as a hang-up, comes back at once, and the
    // pause keeps the loop from spinning.
    if (ready != 0 || request.empty()) {
      if (ready != 0) pause(SERIAL_QUIET_MS);  // no reader on the line for a moment
      continue;
    }
    const std::optional<Plan> plan = take_plan(request);
    request.clear();
    if (!plan) continue;
    play(line, *plan);
    played();
    // line is closed by now, so this thread must not use it again; ready() starts another one on a
    // fresh line.
    if (hung_up.load()) return;
  }
}

bool FaultySerialTerminal::write_all(int line, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (aborted()) return false;
    const ssize_t n = ::write(line, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (wait_for(line, POLLOUT, SLICE_MS) < 0) return false;
  }
  return true;
}

void FaultySerialTerminal::play(int line, const Plan& plan) {
  bool going = pause(plan.first_byte_delay_ms);
  const size_t piece = plan.piece == 0 ? plan.reply.size() : plan.piece;
  for (size_t at = 0; going && at < plan.reply.size(); at += piece) {
    going = (at == 0 || pause(plan.gap_ms)) && write_all(line, plan.reply.substr(at, piece));
  }
  if (going) going = pause(plan.pause_before_end_ms);
  // A round cut short leaves the line up, even under a plan that ends in a hang-up.
  if (going && plan.ending == Plan::Ending::hang_up) {
    ::close(line);
    ::close(keeper);
    hung_up = true;
  }
}

}  // namespace qov_soak
