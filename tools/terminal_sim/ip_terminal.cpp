#include "ip_terminal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qov_sim {

namespace {

// An address of either family with its port.
struct Endpoint {
  // Large enough for both families; length tells bind and connect how much of it is in use.
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Parses an IPv4 or IPv6 address text; false when it is neither.
bool parse_endpoint(const std::string& text, uint16_t port, Endpoint& endpoint) {
  endpoint = Endpoint{};
  auto& in4 = reinterpret_cast<sockaddr_in&>(endpoint.storage);
  if (inet_pton(AF_INET, text.c_str(), &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    // Ports are stored in network byte order. call_back() passes 0 for its source, which lets the
    // kernel choose a free port.
    in4.sin_port = htons(port);
    endpoint.length = sizeof in4;
    endpoint.family = AF_INET;
    return true;
  }
  // Starts from zeroes again, so nothing of the IPv4 attempt can remain in the IPv6 fields.
  endpoint = Endpoint{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(endpoint.storage);
  if (inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    endpoint.length = sizeof in6;
    endpoint.family = AF_INET6;
    return true;
  }
  return false;
}

// The host part of address as text.
std::string host_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
              sizeof text);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  }
  return text;
}

// A send that neither blocks nor raises SIGPIPE when the host has gone.
ssize_t send_at_once(int fd, const char* bytes, size_t length) {
  // Because a full buffer gives EAGAIN here, write_all() can wait for room in a poll that also
  // watches the wake-up pipe.
  return ::send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string failure(const std::string& what) {
  return what + ": " + qov_sys::error_text(errno);
}

}  // namespace

// The base is constructed before the members, so it copies its part of the parameter before the
// member moves from it.
IpTerminal::IpTerminal(Options options) : ScriptedPeer(options), options(std::move(options)) {}

IpTerminal::~IpTerminal() {
  // The thread runs serve(), which uses listener and options, so it has to be joined while these
  // members still exist.
  stop();
}

std::string IpTerminal::start() {
  if (listener) return "already started";
  Endpoint local;
  if (!parse_endpoint(options.address, options.request_port, local)) {
    return "not an IP address: " + options.address;
  }
  // Non-blocking, so a caller that disappears between the poll and the accept cannot leave the
  // thread stuck in accept4().
  listener.reset(::socket(local.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return failure("socket");
  const int one = 1;
  // Lets a restarted terminal bind the port while connections of an earlier run are still in
  // TIME_WAIT.
  if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return failure("setsockopt");
  }
  if (::bind(listener.get(), local.get(), local.length) != 0) {
    // The message is built before the reset, because closing the socket could change errno.
    const std::string what =
        failure("bind " + options.address + " port " + std::to_string(options.request_port));
    listener.reset();
    return what;
  }
  if (::listen(listener.get(), 8) != 0) return failure("listen");
  // Makes the wake-up pipe, which the waits in serve() poll, so it has to come before the thread
  // starts.
  const std::string error = prepare();
  if (!error.empty()) return error;
  run([this] { serve(); });
  return std::string();
}

void IpTerminal::stop() {
  // The thread is joined first; with the listener closed earlier, it could poll a descriptor
  // number already reused for something else.
  halt();
  listener.reset();
}

void IpTerminal::serve() {
  for (;;) {
    const int ready = wait(listener.get(), POLLIN, qov_sys::Deadline::never());
    if (ready == STOPPED || ready < 0) return;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = qov_sys::retry_eintr("accept4", [&] {
      return ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    });
    if (fd < 0) {
      // A caller that vanished before the accept leaves EAGAIN; anything else, wait a moment.
      if (errno != EAGAIN && !pause(std::chrono::milliseconds(10)) && stopping()) return;
      continue;
    }
    answered(handle(fd, host_text(peer)));
  }
}

Exchange IpTerminal::handle(int request_fd, const std::string& sender) {
  Exchange exchange;
  exchange.sender = sender;
  {
    // The inner block closes the request connection before answer() opens the one for the reply.
    const qov_sys::UniqueFd request(request_fd);
    read_request(request.get(), exchange);
  }
  // Only the sender's close marks a request as complete. After a stop, a time-out or a receive
  // error, no reply is taken from the queue.
  if (exchange.closed_by_sender) answer(reply_for(exchange), sender, exchange);
  return exchange;
}

void IpTerminal::read_request(int fd, Exchange& exchange) {
  const auto deadline = qov_sys::Deadline::after(options.read_budget);
  char buffer[64 * 1024];  // large requests come in large reads
  for (;;) {
    const int ready = wait(fd, POLLIN, deadline);
    if (ready == STOPPED) {
      exchange.error = "stopped while reading the request";
      return;
    }
    if (ready == 0) {
      exchange.error = "the sender did not close the request connection";
      return;
    }
    const ssize_t count =
        qov_sys::retry_eintr("recv", [&] { return ::recv(fd, buffer, sizeof buffer, 0); });
    if (count < 0) {
      exchange.error = failure("recv");
      return;
    }
    if (count == 0) {
      exchange.closed_by_sender = true;
      return;
    }
    exchange.request.append(buffer, static_cast<size_t>(count));
    if (!read_some(exchange.request.size())) {
      exchange.error = "stopped while reading the request";
      return;
    }
  }
}

void IpTerminal::answer(const Reply& reply, const std::string& sender, Exchange& exchange) {
  if (!reply.connect_back) return;
  if (!reply.stray_source.empty()) {
    const qov_sys::UniqueFd stray = call_back(reply.stray_source, sender, exchange);
    if (!stray) return;
    exchange.stray_turned_away = closed_by_peer(stray.get(), options.read_budget);
  }
  if (!pause(reply.delay)) return;
  const qov_sys::UniqueFd connection = call_back(options.address, sender, exchange);
  if (!connection) return;
  exchange.answered = true;
  const auto send = [&](const std::string& chunk) {
    return write_all(connection.get(), chunk, send_at_once, "send", exchange);
  };
  if (!play_chunks(reply, send) || !pause(reply.pause_before_end)) return;
  if (reply.ending == Ending::hold) {
    const auto budget = reply.hold.count() > 0 ? reply.hold : options.read_budget;
    exchange.reply_closed_by_host = closed_by_peer(connection.get(), budget);
  }
  if (reply.ending == Ending::reset) {
    const linger reset{1, 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
}

qov_sys::UniqueFd IpTerminal::call_back(const std::string& source, const std::string& target,
                                        Exchange& exchange) {
  Endpoint from;
  Endpoint to;
  if (!parse_endpoint(source, 0, from) || !parse_endpoint(target, options.reply_port, to)) {
    exchange.error = "cannot call back from " + source + " to " + target;
    return qov_sys::UniqueFd();
  }
  // The budget is checked only after a refusal, so at least one attempt is made. With the
  // defaults, 1000 microseconds between tries for 5000 ms, there are at most about 5000 attempts.
  const auto give_up = qov_sys::Deadline::after(options.retry_budget);
  for (;;) {
    // Each attempt gets a new socket, since the state of one whose connect failed is unspecified.
    // It has the target's family, so a source of the other family fails in bind.
    qov_sys::UniqueFd fd(::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      exchange.error = failure("socket");
      return fd;
    }
    if (::bind(fd.get(), from.get(), from.length) != 0) {
      exchange.error = failure("bind " + source);
      return qov_sys::UniqueFd();
    }
    if (qov_sys::connect_fd(fd.get(), to.get(), to.length) == 0) return fd;
    // The host listens only once it waits for the reply, so a refusal is worth another try.
    if (errno != ECONNREFUSED || !options.retry_refused || give_up.expired()) {
      exchange.error = failure("connect to " + target);
      return qov_sys::UniqueFd();
    }
    // A stop during this pause returns an empty descriptor without setting an error.
    if (!pause(options.retry_interval)) return qov_sys::UniqueFd();
  }
}

bool IpTerminal::closed_by_peer(int fd, std::chrono::milliseconds budget) {
  const auto deadline = qov_sys::Deadline::after(budget);
  char buffer[512];
  for (;;) {
    const int ready = wait(fd, POLLIN, deadline);
    if (ready == STOPPED || ready == 0) return false;
    const ssize_t count =
        qov_sys::retry_eintr("recv", [&] { return ::recv(fd, buffer, sizeof buffer, 0); });
    if (count <= 0) return true;
  }
}

}  // namespace qov_sim
