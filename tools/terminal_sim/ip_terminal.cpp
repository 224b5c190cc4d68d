#include "ip_terminal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/md5.h"

namespace qov_sim {

namespace {

constexpr int STOPPED = -2;
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// An address of either family with its port.
struct Endpoint {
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
    in4.sin_port = htons(port);
    endpoint.length = sizeof in4;
    endpoint.family = AF_INET;
    return true;
  }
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

std::string failure(const std::string& what) {
  return what + ": " + qov_sys::error_text(errno);
}

}  // namespace

std::string sign(const std::string& data, const std::string& key) {
  Md5State state;
  md5Init(&state);
  md5Update(&state, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  md5Update(&state, reinterpret_cast<const uint8_t*>(key.data()), key.size());
  md5Finalize(&state);
  std::string signed_text = "@";
  for (const uint8_t byte : state.digest) {
    signed_text += HEX_DIGITS[byte >> 4];
    signed_text += HEX_DIGITS[byte & 0x0F];
  }
  return signed_text + data;
}

Reply signed_reply(const std::string& data, const std::string& key) {
  return plain_reply(sign(data, key));
}

Reply plain_reply(const std::string& text) {
  Reply reply;
  reply.chunks = {text};
  return reply;
}

Reply bad_hash_reply(const std::string& data) {
  return plain_reply("@" + std::string(32, '0') + data);
}

Reply chunked_reply(std::vector<std::string> chunks, std::chrono::milliseconds gap) {
  Reply reply;
  reply.chunks = std::move(chunks);
  reply.gap = gap;
  return reply;
}

Reply silent_reply() {
  Reply reply;
  reply.hold_open = true;
  return reply;
}

Reply connect_and_close_reply() {
  return Reply{};
}

Reply no_reply() {
  Reply reply;
  reply.connect_back = false;
  return reply;
}

IpTerminal::IpTerminal(Options options) : options(std::move(options)), default_reply(no_reply()) {}

IpTerminal::~IpTerminal() {
  stop();
}

std::string IpTerminal::start() {
  if (thread.joinable()) return "already started";
  Endpoint local;
  if (!parse_endpoint(options.address, options.request_port, local)) {
    return "not an IP address: " + options.address;
  }
  listener.reset(::socket(local.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return failure("socket");
  const int one = 1;
  if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return failure("setsockopt");
  }
  if (::bind(listener.get(), local.get(), local.length) != 0) {
    return failure("bind " + options.address + " port " + std::to_string(options.request_port));
  }
  if (::listen(listener.get(), 8) != 0) return failure("listen");
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) return failure("pipe2");
  wake_read.reset(pipe_ends[0]);
  wake_write.reset(pipe_ends[1]);
  thread = std::thread(&IpTerminal::serve, this);
  return std::string();
}

void IpTerminal::stop() {
  if (!thread.joinable()) return;
  const char byte = 1;
  // The pipe stays readable from now on, so every wait of the serving thread ends at once.
  qov_sys::retry_eintr([&] { return ::write(wake_write.get(), &byte, 1); });
  thread.join();
  listener.reset();
  wake_read.reset();
  wake_write.reset();
}

void IpTerminal::queue_reply(Reply reply) {
  std::lock_guard<std::mutex> lock(mutex);
  queued.push_back(std::move(reply));
}

void IpTerminal::set_default_reply(Reply reply) {
  std::lock_guard<std::mutex> lock(mutex);
  default_reply = std::move(reply);
}

void IpTerminal::set_observer(std::function<void(const Exchange&)> callback) {
  std::lock_guard<std::mutex> lock(mutex);
  observer = std::move(callback);
}

std::vector<Exchange> IpTerminal::exchanges() const {
  std::lock_guard<std::mutex> lock(mutex);
  return completed;
}

bool IpTerminal::wait_for_requests(size_t count, std::chrono::milliseconds budget) const {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, budget, [&] { return requests_read >= count; });
}

bool IpTerminal::wait_for_exchanges(size_t count, std::chrono::milliseconds budget) const {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, budget, [&] { return completed.size() >= count; });
}

void IpTerminal::serve() {
  for (;;) {
    const int ready = wait(listener.get(), POLLIN, qov_sys::Deadline::never());
    if (ready == STOPPED || ready < 0) return;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = qov_sys::retry_eintr([&] {
      return ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    });
    if (fd < 0) {
      // A caller that vanished before the accept leaves EAGAIN; anything else, wait a moment.
      if (errno != EAGAIN && !pause(std::chrono::milliseconds(10))) return;
      continue;
    }
    const Exchange exchange = handle(fd, host_text(peer));
    std::function<void(const Exchange&)> report;
    {
      std::lock_guard<std::mutex> lock(mutex);
      completed.push_back(exchange);
      report = observer;
    }
    changed.notify_all();
    if (report) report(exchange);
  }
}

Exchange IpTerminal::handle(int request_fd, const std::string& sender) {
  Exchange exchange;
  exchange.sender = sender;
  {
    const qov_sys::UniqueFd request(request_fd);
    read_request(request.get(), exchange);
  }
  if (exchange.closed_by_sender) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++requests_read;
    }
    changed.notify_all();
  }
  if (!options.inspect_requests) {
    std::string().swap(exchange.request);
  } else if (exchange.request.size() >= 33 && exchange.request[0] == '@') {
    exchange.data = exchange.request.substr(33);
    exchange.signature_valid = sign(exchange.data, options.key) == exchange.request;
  }
  if (exchange.error.empty()) answer(next_reply(), sender, exchange);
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
        qov_sys::retry_eintr([&] { return ::recv(fd, buffer, sizeof buffer, 0); });
    if (count < 0) {
      exchange.error = failure("recv");
      return;
    }
    if (count == 0) {
      exchange.closed_by_sender = true;
      return;
    }
    exchange.request.append(buffer, static_cast<size_t>(count));
  }
}

void IpTerminal::answer(const Reply& reply, const std::string& sender, Exchange& exchange) {
  if (!reply.connect_back) return;
  if (!reply.stray_source.empty()) {
    const qov_sys::UniqueFd stray = call_back(reply.stray_source, sender, exchange);
    if (!stray) return;
    exchange.stray_turned_away = closed_by_peer(stray.get());
  }
  if (!pause(reply.delay)) return;
  const qov_sys::UniqueFd connection = call_back(options.address, sender, exchange);
  if (!connection) return;
  exchange.connected_back = true;
  for (size_t i = 0; i < reply.chunks.size(); ++i) {
    if (i < reply.pauses.size() ? !pause(reply.pauses[i]) : i > 0 && !pause(reply.gap)) return;
    if (reply.before_chunk) reply.before_chunk(i);
    const std::string& chunk = reply.chunks[i];
    if (qov_sys::send_all(connection.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
      exchange.error = failure("send");
      return;
    }
  }
  if (reply.before_chunk) reply.before_chunk(reply.chunks.size());
  if (reply.hold_open) exchange.reply_closed_by_host = closed_by_peer(connection.get());
  if (reply.reset_at_end) {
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
  const auto give_up = qov_sys::Deadline::after(options.retry_budget);
  for (;;) {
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
    if (!pause(options.retry_interval)) return qov_sys::UniqueFd();
  }
}

bool IpTerminal::closed_by_peer(int fd) {
  const auto deadline = qov_sys::Deadline::after(options.read_budget);
  char buffer[512];
  for (;;) {
    const int ready = wait(fd, POLLIN, deadline);
    if (ready == STOPPED || ready == 0) return false;
    const ssize_t count =
        qov_sys::retry_eintr([&] { return ::recv(fd, buffer, sizeof buffer, 0); });
    if (count <= 0) return true;
  }
}

bool IpTerminal::pause(std::chrono::microseconds length) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length);
  timespec left{static_cast<time_t>(seconds.count()),
                static_cast<long>(std::chrono::nanoseconds(length - seconds).count())};
  pollfd wake{wake_read.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + length;
  for (;;) {
    const int ready = ::ppoll(&wake, 1, &left, nullptr);
    if (ready > 0) return false;
    if (ready == 0) return true;
    if (errno != EINTR) return true;
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    if (rest.count() <= 0) return true;
    left = timespec{static_cast<time_t>(rest.count() / 1000000000),
                    static_cast<long>(rest.count() % 1000000000)};
  }
}

int IpTerminal::wait(int fd, short events, const qov_sys::Deadline& deadline) {
  pollfd entries[2] = {{fd, events, 0}, {wake_read.get(), POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(entries, 2, deadline.remaining_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    if (entries[1].revents != 0) return STOPPED;
    return entries[0].revents;
  }
}

Reply IpTerminal::next_reply() {
  std::lock_guard<std::mutex> lock(mutex);
  if (queued.empty()) return default_reply;
  Reply reply = std::move(queued.front());
  queued.pop_front();
  return reply;
}

}  // namespace qov_sim
