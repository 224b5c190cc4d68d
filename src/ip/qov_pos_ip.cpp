#include "ip/qov_pos_ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/exchange_transport.h"
#include "util/posix.h"
#include "util/util.h"

namespace qov_pos_ip {

std::atomic<int> g_unix_client_socket{-1};
std::atomic<int> g_unix_server_socket{-1};
std::atomic<int> g_unix_connect_socket{-1};
// The reading thread decides every outcome (the lifecycle's decide); the timer only requests
// the time-out stop.
qov::ExchangeLifecycle g_exchange;
const std::unique_ptr<TimerTask>& g_ptr_timer_task = g_exchange.timer_registration();
const std::shared_ptr<std::thread>& g_ptr_reading_thread = g_exchange.reader_registration();
const std::atomic<bool>& g_is_timeout = g_exchange.timeout_flag();

// A failed step of the exchange: the host's message, and the call with its errno for the cause.
struct StepFailure {
  std::string message;  // empty when the step succeeded
  const char* call = "";
  int error = 0;
  std::string object;    // what the call was made on, for the cause line
  int code = 4;          // the host's code: a socket call failed
  std::string words;     // a cause told in words, when no errno tells it
  bool stopped = false;  // a stop came before the step could be made

  bool failed() const { return !message.empty() || stopped; }
};

// What the reader of one reply connection holds between its waits.
struct ReplyRead {
  explicit ReplyRead(std::string& reply) : reply(reply) {}

  std::string& reply;
  size_t received = 0;    // every byte that came, NULs included
  int receive_error = 0;  // errno of a failed receive, 0 for the terminal's close
  qov::ExchangeLifecycle::Progress progress;
  qov_sys::Deadline stall_at = qov_sys::Deadline::never();
};

// What the report of a read names besides its outcome.
struct ReadContext {
  const std::string& ip_address;
  int timeout;
  int family;
};

namespace {

constexpr uint16_t TERMINAL_PORT = 9002;
constexpr uint16_t REPLY_PORT = 9005;
constexpr size_t RECEIVE_BUFFER_SIZE = 3072;
constexpr auto FLAG_CHECK_INTERVAL = std::chrono::milliseconds(100);
// How often a connect or a send that cannot go on looks for a cancel.
constexpr auto CANCEL_CHECK_INTERVAL = std::chrono::milliseconds(100);
constexpr const char* SEPARATOR = "========================================";

void close_one(std::atomic<int>& socket) {
  const int fd = socket.exchange(-1);
  if (fd != -1) qov_sys::close_fd(fd);
}

// An address of either family with its port, ready for bind or connect.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Fills address with text (or the unspecified address when text is null) and port; returns
// what inet_pton returned, 1 for the unspecified address.
int make_address(int family, const char* text, uint16_t port, SocketAddress& address) {
  address = SocketAddress{};
  if (family == AF_INET6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address.storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    address.length = sizeof in6;
    return text == nullptr ? 1 : inet_pton(AF_INET6, text, &in6.sin6_addr);
  }
  auto& in4 = reinterpret_cast<sockaddr_in&>(address.storage);
  in4.sin_family = static_cast<sa_family_t>(family);
  in4.sin_port = htons(port);
  address.length = sizeof in4;
  return text == nullptr ? 1 : inet_pton(family, text, &in4.sin_addr);
}

// True when peer has the host part of terminal.
bool same_host(const sockaddr_storage& peer, const SocketAddress& terminal) {
  if (peer.ss_family != terminal.storage.ss_family) return false;
  if (peer.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(terminal.storage).sin6_addr,
                       sizeof(in6_addr)) == 0;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr,
                     &reinterpret_cast<const sockaddr_in&>(terminal.storage).sin_addr,
                     sizeof(in_addr)) == 0;
}

// "address port N", the object of a cause line.
std::string endpoint(const std::string& address, uint16_t port) {
  return address + " port " + std::to_string(port);
}

// The listening socket's own end, for cause lines.
std::string reply_endpoint(int family) {
  return endpoint(family == AF_INET6 ? "::" : "0.0.0.0", REPLY_PORT);
}

StepFailure failure_of(const char* call, int error, std::string message,
                       std::string object = std::string(), int code = qov::err::OPEN_SOCKET_ERROR) {
  return StepFailure{std::move(message), call, error, std::move(object), code, std::string()};
}

// A failed step whose cause no errno tells.
StepFailure failure_in_words(int code, std::string message, std::string words) {
  StepFailure failure;
  failure.message = std::move(message);
  failure.code = code;
  failure.words = std::move(words);
  return failure;
}

// The family of address: AF_INET, AF_INET6, or AF_UNSPEC for neither.
int family_of(const std::string& address) {
  if (is_ip_v4(address)) return AF_INET;
  return is_ip_v6(address) ? AF_INET6 : AF_UNSPEC;
}

using Outcome = qov::ExchangeLifecycle::Outcome;
using Progress = qov::ExchangeLifecycle::Progress;

// Guards the wait for the first byte. The first wait is a short one without a timer, so a
// terminal that answers within it costs no timer thread; after it the timer counts what is left
// of the time-out, which runs from the start of the read.
class FirstByteGuard {
 public:
  explicit FirstByteGuard(int timeout)
      : deadline(qov_sys::Deadline::after(std::chrono::milliseconds(timeout))) {}

  // How long the next wait before the first byte may last; the timer starts after the first.
  std::chrono::milliseconds next_slice() {
    if (!first_wait) {
      start_timer();
      return FLAG_CHECK_INTERVAL;
    }
    first_wait = false;
    return std::min(FIRST_WAIT, std::chrono::milliseconds(std::max(deadline.remaining_ms(), 0)));
  }

  // Starts the timer with what is left of the time-out, once.
  void start_timer() {
    if (started) return;
    started = true;
    g_exchange.start_timer(std::max(deadline.remaining_ms(), 0));
  }

 private:
  static constexpr std::chrono::milliseconds FIRST_WAIT{5};
  const qov_sys::Deadline deadline;
  bool first_wait = true;
  bool started = false;
};

// How the wait for the terminal's connection ended.
struct Accepted {
  Outcome outcome;  // going_on when a connection came
  int result;       // accept's return value when it failed
  int error;        // and its errno
};

// Waits for the terminal's reply connection, taking one already queued at once and otherwise
// waiting in slices, deciding between them; a connection from any other host is closed and the
// wait goes on. A connection accepted is read before anything is decided on it.
Accepted accept_terminal_connection(int server_fd, const SocketAddress& terminal,
                                    FirstByteGuard& guard) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const int fd = qov_sys::retry_eintr("accept4", [&] {
      return ::accept4(server_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    });
    if (fd >= 0) {
      g_unix_connect_socket.store(fd);
      if (same_host(peer, terminal)) return {Outcome::going_on, fd, 0};
      close_one(g_unix_connect_socket);
      continue;
    }
    // The listening socket does not block: nobody has called yet, or the caller has gone again.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {Outcome::failure, fd, errno};
    const Outcome outcome = g_exchange.decide(Progress{});
    if (outcome != Outcome::going_on) return {outcome, 0, 0};
    const int ready =
        qov_sys::wait_fd(server_fd, POLLIN, qov_sys::Deadline::after(guard.next_slice()));
    // A failed poll on our own listening socket leaves nothing to wait for.
    if (ready < 0) return {Outcome::failure, -1, errno};
  }
}

// Creates the listening socket for the reply and registers it.
StepFailure open_listener(int family) {
  const int server_fd = qov_sys::retry_eintr(
      "socket", [&] { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); });
  const int socket_error = errno;
  g_unix_server_socket.store(server_fd);
  if (server_fd < 0) {
    return failure_of("socket", socket_error,
                      "Connection error. [socket() server_fd = " + std::to_string(server_fd) + "]");
  }
  const int one = 1;
  const int option = qov_sys::retry_eintr("setsockopt", [&] {
    return ::setsockopt(server_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  if (option != 0) {
    return failure_of("setsockopt SO_REUSEADDR", errno,
                      "Connection error. [setsockopt() = " + std::to_string(option) + "]");
  }
  g_unix_connect_socket.store(-1);
  return StepFailure{};
}

// Binds server_fd to the reply port of family and listens.
StepFailure start_listening(int server_fd, int family) {
  SocketAddress any;
  make_address(family, nullptr, REPLY_PORT, any);
  const int bound =
      qov_sys::retry_eintr("bind", [&] { return ::bind(server_fd, any.get(), any.length); });
  if (bound != 0) {
    return failure_of("bind", errno,
                      "Connection error. The required host IP & port are being used by other "
                      "service. [bind() = " +
                          std::to_string(bound) + "]");
  }
  const int listening = qov_sys::retry_eintr("listen", [&] { return ::listen(server_fd, 1); });
  if (listening != 0) {
    return failure_of("listen", errno,
                      "Connection error. Listening incoming connection isn't allowed. Please "
                      "check Firewall. [listen() = " +
                          std::to_string(listening) + "]");
  }
  return StepFailure{};
}

// Takes a chunk that came: from its first byte on, the silence after a byte counts, not the
// time-out of the first.
void take_chunk(qov::BasePosConnector& connector, ReplyRead& read, const char* buffer, size_t count,
                std::chrono::milliseconds silence) {
  if (read.received == 0) cancel_timer();
  read.received += count;
  const std::string_view chunk(buffer, strnlen(buffer, count));
  read.reply.append(chunk);
  connector.on_logging("Received data: ", chunk);
  read.progress.bytes = true;
  read.progress.stalled = false;
  read.stall_at = qov_sys::Deadline::after(silence);
}

// The accepted reply connection as the reading loop sees it: each receive takes what is ready
// without blocking, cut at its first NUL, and each wait lasts one slice; timeout (ms) is the
// silence after a byte that ends the reply as a stall.
class ReplyConnection final : public qov::ExchangeTransport {
 public:
  ReplyConnection(qov::BasePosConnector& connector, int fd, int timeout, ReplyRead& read,
                  FirstByteGuard& guard)
      : connector(connector), fd(fd), silence(timeout), read(read), guard(guard) {}

  bool read_chunk(Progress& progress) override {
    progress.gone = g_unix_server_socket.load() == -1 || g_unix_connect_socket.load() == -1;
    if (progress.gone || progress.ended) return false;
    const ssize_t count = qov_sys::retry_transfer(
        "recv", [&](size_t size) { return ::recv(fd, buffer, size, MSG_DONTWAIT); }, sizeof buffer);
    if (count > 0) {
      take_chunk(connector, read, buffer, static_cast<size_t>(count), silence);
      return true;
    }
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    read.receive_error = count < 0 ? errno : 0;
    progress.ended = true;
    return true;
  }

  bool wait_for_bytes(Progress& progress) override {
    if (progress.ended && !progress.bytes) {
      // The terminal hung up without a word: the time-out or a cancel ends this, nothing else.
      guard.start_timer();
      g_exchange.wait_for_timeout_flag();
      return false;
    }
    if (progress.gone || progress.ended) return false;
    return wait_one_slice(progress);
  }

 private:
  // Waits for the next bytes for one slice; true when something is ready to receive.
  bool wait_one_slice(Progress& progress) {
    const std::chrono::milliseconds slice =
        read.received == 0 ? guard.next_slice()
                           : std::min(FLAG_CHECK_INTERVAL,
                                      std::chrono::milliseconds(read.stall_at.remaining_ms()));
    const int ready = qov_sys::wait_fd(fd, POLLIN, qov_sys::Deadline::after(slice));
    if (ready < 0) {
      read.receive_error = errno;
      progress.ended = true;
    }
    progress.stalled = progress.bytes && read.stall_at.expired();
    return ready > 0;
  }

  qov::BasePosConnector& connector;
  const int fd;
  const std::chrono::milliseconds silence;
  ReplyRead& read;
  FirstByteGuard& guard;
  char buffer[RECEIVE_BUFFER_SIZE] = {};
};

// Opens the listener for the reply on port 9005 and listens, registering it.
StepFailure open_reply_listener(int family) {
  StepFailure failure = open_listener(family);
  if (!failure.failed()) failure = start_listening(g_unix_server_socket.load(), family);
  failure.object = reply_endpoint(family);
  return failure;
}

// The failure of converting ip_address, which inet_pton answered with converted.
StepFailure conversion_failure(int converted, int error, const std::string& ip_address) {
  std::string message = "Connection error. Please check your IP address again. [inet_pton() = " +
                        std::to_string(converted) + "]";
  if (converted < 0) {
    return failure_of("inet_pton", error, std::move(message), ip_address);
  }
  return failure_in_words(
      qov::err::OPEN_SOCKET_ERROR, std::move(message),
      "inet_pton " + ip_address + ": not an address of its family in standard form");
}

// Creates the request connection, registered, and connects it to the terminal's port 9002; a stop
// before or during the connect gives up.
StepFailure connect_to_terminal(int family, const std::string& ip_address) {
  const std::string terminal_end = endpoint(ip_address, TERMINAL_PORT);
  const int client_fd = qov_sys::retry_eintr(
      "socket", [&] { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); });
  const int socket_error = errno;
  g_unix_client_socket.store(client_fd);
  if (client_fd < 0) {
    return failure_of("socket", socket_error,
                      "Connection error. [socket() client_fd = " + std::to_string(client_fd) + "]",
                      terminal_end);
  }
  SocketAddress terminal;
  const int converted = make_address(family, ip_address.c_str(), TERMINAL_PORT, terminal);
  if (converted <= 0) return conversion_failure(converted, errno, ip_address);
  StepFailure stopped;
  stopped.stopped = true;
  if (g_is_timeout.load()) return stopped;  // a cancel or a release since the send began
  const int connected = qov_sys::connect_watched(client_fd, terminal.get(), terminal.length,
                                                 g_is_timeout, CANCEL_CHECK_INTERVAL);
  if (connected == 0) return StepFailure{};
  return failure_of("connect", errno,
                    "Connection error. Target device cannot be reached. [connect() = " +
                        std::to_string(connected) + "]",
                    terminal_end);
}

// Sends the request's bytes up to its first NUL on the request connection, giving up at a stop;
// no signal if the terminal has gone.
StepFailure send_request_bytes(const std::string& wire, const std::string& ip_address) {
  const std::string terminal_end = endpoint(ip_address, TERMINAL_PORT);
  const size_t length = strnlen(wire.data(), wire.size());
  const ssize_t sent = qov_sys::send_all_watched(g_unix_client_socket.load(), wire.data(), length,
                                                 MSG_NOSIGNAL, g_is_timeout, CANCEL_CHECK_INTERVAL);
  if (sent > 0) return StepFailure{};
  if (sent < 0) {
    return failure_of("send", errno, "Unable to write data.", terminal_end,
                      qov::err::WRITE_SOCKET_ERROR);
  }
  return failure_in_words(qov::err::WRITE_SOCKET_ERROR, "Unable to write data.",
                          "send " + terminal_end + ": nothing was sent");
}

}  // namespace

void close_socket() {
  close_one(g_unix_connect_socket);
  close_one(g_unix_server_socket);
  // A request connection still open here was cut short by a stop or a failure: it ends with a
  // reset, so the terminal never takes what it got for a whole request.
  const int request = g_unix_client_socket.exchange(-1);
  if (request != -1) qov_sys::reset_fd(request);
}

void cancel_timer() {
  g_exchange.cancel_timer();
}

void cancel_reading_thread() {
  g_exchange.cancel_reading_thread();
}

}  // namespace qov_pos_ip

namespace qov {

using namespace qov_pos_ip;
using Sent = ExchangeLifecycle::Sent;

PosIpAddressConnector::PosIpAddressConnector(std::string ip_address, std::string key)
    : BasePosConnector(std::move(key)), ip_address(std::move(ip_address)) {
  qov_pos_sdk_util::secure_wipe(key);  // a short key was copied out of it, not moved
}

PosIpAddressConnector::~PosIpAddressConnector() {
  PosIpAddressConnector::release();
}

void PosIpAddressConnector::init(const WaitingCallback& waiting, const ReceivedCallback& received,
                                 const TimeoutCallback& timeout, const ErrorCallback& error) {
  install_callbacks(waiting, received, timeout, error);
}

void PosIpAddressConnector::update_ip_address(std::string address) {
  std::lock_guard<std::mutex> lock(address_mutex);
  ip_address.swap(address);
}

std::string PosIpAddressConnector::get_ip_address() const {
  std::lock_guard<std::mutex> lock(address_mutex);
  return ip_address;
}

bool PosIpAddressConnector::is_job_still_running() const {
  return g_exchange.is_job_still_running();
}

void PosIpAddressConnector::cancel_waiting_pos_terminal() {
  on_logging(SEPARATOR);
  g_exchange.cancel(close_socket);  // a listener no send or read owns is closed at once
  on_logging("Cancel waiting POS terminal...");
}

void PosIpAddressConnector::release() {
  g_exchange.release([this] {
    close_socket();
    clear_callbacks();
  });
}

void PosIpAddressConnector::handle_verified_response(const std::string& reply) {
  hand_on_verified_response(std::string(reply));
}

void PosIpAddressConnector::hand_on_verified_response(std::string&& reply) {
  if (reply.empty()) {
    on_operation_error(err::INVALID_HASH, "Invalid hash.");
    return;
  }
  // Called through a copy, so a callback that clears or replaces the slot does no harm; what it
  // throws is its own: the reply was this exchange's one report.
  const ReceivedCallback callback = received_callback;
  try {
    if (callback) callback(std::move(reply));
  } catch (...) {
  }
}

void PosIpAddressConnector::set_auto_read_response_after_sending(bool enabled) {
  auto_read_response_after_sending = enabled;
}

void PosIpAddressConnector::read_response_with_thread() {
  // Read once a send on another thread has ended; the thread reads copies, so a later send
  // cannot change them under it.
  int read_timeout = 0;
  int family = 0;
  g_exchange.read_on_thread(
      [&] {
        read_timeout = timeout;
        family = address_family;
        return read_timeout != 0;
      },
      [&] { read_response_on_unix(read_timeout, family); }, close_socket,
      [this](PosConnectorException failure) { report_failure(std::move(failure)); });
}

void PosIpAddressConnector::on_operation_error(const int& code, const std::string& message) {
  report_failure(PosConnectorException(code, message));
}

void PosIpAddressConnector::on_connection_error(const std::string& message) {
  on_operation_error(err::OPEN_SOCKET_ERROR, message);
}

void PosIpAddressConnector::on_invalid_ip_address() {
  on_operation_error(err::INVALID_IP_ADDRESS, "Invalid IP address: " + get_ip_address());
}

void PosIpAddressConnector::on_operation_timeout() {
  deliver_timeout();  // on the reading thread, which reports every outcome: nothing may escape
}

void PosIpAddressConnector::send_transaction(std::string data, int timeout) {
  send_request(NarrowRequest::from_narrow(data), timeout);
}

void PosIpAddressConnector::send_request(NarrowRequest&& request, int timeout) {
  on_logging(SEPARATOR);
  if (request.data().empty()) {
    on_operation_error(err::WRITE_SOCKET_ERROR, "Unable to write data.");
    return;
  }
  const bool delivered = g_exchange.run_send(
      [&] { return send_under_lock(request, timeout); },
      [this] { on_logging("Job is already running."); }, close_socket,
      [this](PosConnectorException failure) { report_failure(std::move(failure)); });
  // Outside the send claim: a release must be able to end this read, and a second send to find
  // the job running.
  if (delivered && auto_read_response_after_sending) read_response_with_thread();
}

ExchangeLifecycle::Sent PosIpAddressConnector::send_under_lock(NarrowRequest& request,
                                                               int timeout) {
  if (!is_ip_valid(get_ip_address())) {
    on_invalid_ip_address();
    return Sent::failed;
  }
  this->timeout = timeout;
  if (qov_pos_sdk_util::is_windows()) {
    send_on_windows(std::string(request.data()), timeout);
    return Sent::called_off;
  }
  return send_on_unix(request, timeout);
}

ExchangeLifecycle::Sent PosIpAddressConnector::send_on_unix(NarrowRequest& request,
                                                            const int& timeout) {
  const std::string ip_address = get_ip_address();
  const int family = family_of(ip_address);
  if (family == AF_UNSPEC) {
    on_invalid_ip_address();
    return Sent::failed;
  }
  close_socket();  // a listener left by an exchange whose reply was never waited for
  on_logging("Connecting to ", ip_address);
  // The listener comes first: a terminal may call back the moment it has the request, and a
  // request must not go out when its reply could not be taken.
  StepFailure failure = open_reply_listener(family);
  if (!failure.failed()) failure = connect_to_terminal(family, ip_address);
  if (!failure.failed()) {
    const std::string& wire = wire_message(request);
    on_logging("Write data: ", wire);
    failure = send_request_bytes(wire, ip_address);
  }
  if (g_is_timeout.load() || failure.stopped) {
    // A cancel or a release while connecting or sending: nothing is reported.
    close_socket();
    return Sent::called_off;
  }
  if (failure.failed()) return give_up(failure);
  address_family = family;
  this->timeout = timeout;
  if (is_logging()) {
    on_logging("Waiting data from IP: " + ip_address + " (timeout: " + std::to_string(timeout) +
               " ms).");
  }
  close_one(g_unix_client_socket);  // the end of the stream is the end of the request
  const WaitingCallback callback = waiting_callback;
  if (callback) callback();
  return Sent::delivered;
}

ExchangeLifecycle::Sent PosIpAddressConnector::give_up(const StepFailure& failure) {
  // Whatever was opened is closed, and no read follows: there is nothing to wait for.
  close_socket();
  const std::string cause =
      failure.words.empty() ? cause_of(failure.call, failure.object, failure.error) : failure.words;
  report_failure(PosConnectorException(failure.code, failure.message), cause);
  return Sent::failed;
}

void PosIpAddressConnector::read_response_on_unix(const int& timeout, const int& address_family) {
  g_exchange.run_read(
      [&] { read_on_unix(timeout, address_family); }, close_socket,
      [this](PosConnectorException failure) { report_failure(std::move(failure)); });
}

void PosIpAddressConnector::read_on_unix(const int& timeout, const int& address_family) {
  FirstByteGuard guard(timeout);
  // The send left its listener, whose backlog may already hold the terminal's call; a read
  // without a send before it listens itself.
  StepFailure failure;
  if (g_unix_server_socket.load() < 0) {
    failure = open_listener(address_family);
    if (!failure.failed()) failure = start_listening(g_unix_server_socket.load(), address_family);
  }
  std::string reply;
  ReplyRead read{reply};
  const std::string ip_address = get_ip_address();
  Outcome outcome = Outcome::failure;
  if (!failure.failed()) {
    SocketAddress terminal;
    make_address(address_family, ip_address.c_str(), 0, terminal);
    const Accepted accepted =
        accept_terminal_connection(g_unix_server_socket.load(), terminal, guard);
    outcome = accepted.outcome;
    if (outcome == Outcome::failure) {
      failure =
          failure_of("accept", accepted.error,
                     "Connection error. [accept() = " + std::to_string(accepted.result) + "]");
    } else if (outcome == Outcome::going_on) {
      ReplyConnection connection(*this, accepted.result, timeout, read, guard);
      outcome = qov::read_reply(g_exchange, connection, read.progress);
    }
  } else if (g_exchange.decide(Progress{}) != Outcome::going_on) {
    outcome = g_exchange.decide(Progress{});  // a failure found after a cancel is not reported
  }
  report_read(outcome, read, failure, ReadContext{ip_address, timeout, address_family});
  close_socket();
}

void PosIpAddressConnector::report_read(Outcome outcome, ReplyRead& read,
                                        const StepFailure& failure, const ReadContext& context) {
  if (outcome == Outcome::going_on || outcome == Outcome::called_off) return;  // nobody reports
  g_exchange.finish(outcome);
  try {
    deliver_read(outcome, read, failure, context);
  } catch (...) {
    report_failure(current_internal_error());  // the host heard nothing before it failed
  }
}

void PosIpAddressConnector::deliver_read(Outcome outcome, ReplyRead& read,
                                         const StepFailure& failure, const ReadContext& context) {
  const PosConnectorException unable_to_read(err::READ_SOCKET_ERROR, "Unable to read data.");
  const std::string& ip_address = context.ip_address;
  if (outcome == Outcome::timeout) {
    on_operation_timeout();
  } else if (outcome == Outcome::stall && !is_whole_reply(read.reply)) {
    report_failure(unable_to_read, "recv " + ip_address + ": no data for " +
                                       std::to_string(context.timeout) + " ms after " +
                                       std::to_string(read.received) + " bytes");
  } else if (outcome != Outcome::failure && !read.reply.empty()) {
    verify_response(std::move(read.reply));  // a reply, or a stalled one that is whole
  } else if (outcome == Outcome::reply) {
    const std::string cause =
        read.receive_error != 0
            ? cause_of("recv", ip_address, read.receive_error)
            : "recv " + ip_address + ": the connection was closed before any data arrived";
    report_failure(unable_to_read, cause);
  } else if (failure.failed()) {
    // A listening call or the accept: code 4, whatever the step.
    report_failure(PosConnectorException(err::OPEN_SOCKET_ERROR, failure.message),
                   cause_of(failure.call, reply_endpoint(context.family), failure.error));
  } else {
    report_failure(unable_to_read,
                   "recv " + ip_address + ": the sockets were closed under the read");
  }
}

void PosIpAddressConnector::send_on_windows(const std::string&, const int&) {}

void PosIpAddressConnector::read_response_on_windows(const int&, const std::string&) {}

}  // namespace qov
