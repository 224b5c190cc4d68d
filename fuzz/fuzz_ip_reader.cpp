// The IP connector's exchange against a terminal on the loopback whose reply connection the input
// scripts. First an interference byte (fuzz_support.h: a cancel, a release or a re-initialisation
// by a second host thread, at the send, the wait, the first byte or after the last, 0-15 ms
// later), then a flags byte (bit 0: end with a reset instead of a close; bit 1: a stranger from
// 127.0.0.2 calls first, over IPv4 only; bit 2: the reply starts with "<?xml ", so that it is
// passed on; bits 3-5: a pause in ms before calling back; bit 6: a time-out byte follows, 1-64
// ms, which races the first byte; bit 7: the terminal is ::1, written in eight groups), then up
// to 16 steps of a pause byte (bits 0-2: 0-7 ms; bit 7: the step's bytes are repeated 16 times,
// so that replies run past one 3072-byte receive), a length byte and that many bytes, each sent
// in one send.
//
// Exactly one outcome: the time-out alone, with no chunk logged, or else the reader's: chunks
// that receives could have made of the bytes sent, each cut at its first NUL, whose join went to
// verification. With a second host thread acting, at most one outcome, by the same rules for what
// arrived, and afterwards the unit is idle and a plain transaction works. The ports are the
// protocol's, 9002 and 9005: run the target inside tests/run_in_netns.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "ip/qov_pos_ip.h"
#include "util/posix.h"
#include "util/util.h"

using namespace qov_fuzz;
using qov_sys::Deadline;
using qov_sys::UniqueFd;

namespace {

constexpr const char* KEY = "fuzz-ip-key";
constexpr uint16_t REQUEST_PORT = 9002;
constexpr uint16_t REPLY_PORT = 9005;
// With nothing to send the time-out is the outcome, so it is short.
constexpr int SILENCE_TIMEOUT_MS = 250;
// A repeated step's bytes, and the stream's length past which no step is repeated.
constexpr int REPEATS = 16;
constexpr size_t LONG_STREAM = 8192;
constexpr const char* IPV6_TERMINAL = "0:0:0:0:0:0:0:1";

// The terminal's request port on both loopbacks, listening for the whole run.
UniqueFd g_request_listener;
UniqueFd g_request_listener_v6;

struct Script {
  bool ipv6 = false;
  bool reset_at_end = false;
  bool stranger_first = false;
  int connect_delay_ms = 0;
  int timeout_ms = 0;  // 0: the default for the script
  std::vector<Step> steps;

  // Every byte the terminal sends, in order.
  std::string stream() const { return stream_of(steps); }
};

Script parse(Input& input) {
  Script script;
  const uint8_t flags = input.byte();
  script.ipv6 = flags & 0x80;
  script.reset_at_end = flags & 0x01;
  script.stranger_first = (flags & 0x02) && !script.ipv6;
  script.connect_delay_ms = (flags >> 3) & 0x07;
  if (flags & 0x40) script.timeout_ms = 1 + input.byte() % 64;
  size_t length = 0;
  while (!input.empty() && script.steps.size() < MAX_STEPS) {
    Step step;
    const uint8_t pause = input.byte();
    step.pause_ms = pause % 8;
    const std::string bytes = input.bytes(input.byte());
    const int copies = (pause & 0x80) && length < LONG_STREAM ? REPEATS : 1;
    for (int i = 0; i < copies; ++i) step.bytes += bytes;
    length += step.bytes.size();
    script.steps.push_back(std::move(step));
  }
  if (flags & 0x04) {
    if (script.steps.empty()) script.steps.push_back({0, ""});
    script.steps[0].bytes.insert(0, "<?xml ");
  }
  if (script.timeout_ms == 0) {
    script.timeout_ms = script.stream().empty() ? SILENCE_TIMEOUT_MS : AMPLE_TIMEOUT_MS;
  }
  return script;
}

// True when the script gives the reader its usual time, which a working reader never overruns.
bool time_is_ample(const Script& script) {
  return script.timeout_ms == AMPLE_TIMEOUT_MS;
}

// A loopback address of either family with its port.
struct Endpoint {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Endpoint loopback(const char* address, uint16_t port) {
  Endpoint endpoint;
  auto& in4 = reinterpret_cast<sockaddr_in&>(endpoint.storage);
  auto& in6 = reinterpret_cast<sockaddr_in6&>(endpoint.storage);
  if (::inet_pton(AF_INET, address, &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    endpoint.length = sizeof in4;
  } else {
    ::inet_pton(AF_INET6, address, &in6.sin6_addr);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    endpoint.length = sizeof in6;
    endpoint.family = AF_INET6;
  }
  return endpoint;
}

// Accepts on listener once a connection comes, in slices, until the deadline passes or the host
// has given up (a request the host never sent is not waited for).
UniqueFd accept_within(int listener, const Deadline& deadline, const std::atomic<bool>& host_done) {
  while (!deadline.expired()) {
    const int ready =
        qov_sys::wait_fd(listener, POLLIN, Deadline::after(std::chrono::milliseconds(10)));
    if (ready > 0) {
      return UniqueFd(
          qov_sys::retry_eintr([&] { return ::accept4(listener, nullptr, nullptr, 0); }));
    }
    if (ready < 0 || host_done.load()) break;
  }
  return UniqueFd();
}

// Reads until the other side closes; false when the deadline passes first.
bool read_to_end(int fd, const Deadline& deadline, std::string& got) {
  for (;;) {
    if (qov_sys::wait_fd(fd, POLLIN, deadline) <= 0) return false;
    char buffer[4096];
    const ssize_t n = qov_sys::retry_eintr([&] { return ::recv(fd, buffer, sizeof buffer, 0); });
    if (n <= 0) return true;
    got.append(buffer, static_cast<size_t>(n));
  }
}

// Calls the host's reply port from source, again while nothing listens there yet, until the
// deadline passes or the host has given up.
UniqueFd connect_back(const char* source, const char* host, const Deadline& deadline,
                      const std::atomic<bool>& host_done) {
  const Endpoint from = loopback(source, 0);
  const Endpoint to = loopback(host, REPLY_PORT);
  while (!deadline.expired() && !host_done.load()) {
    UniqueFd fd(::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), from.get(), from.length) != 0) return UniqueFd();
    if (qov_sys::connect_fd(fd.get(), to.get(), to.length) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return UniqueFd();
}

// What the terminal saw.
struct PeerReport {
  std::string request;
  bool connected_back = false;
  bool stranger_turned_away = false;
  bool reply_refused = false;  // a send of the reply failed
  std::string problem;
};

// The terminal: takes the request on port 9002, then calls back and plays the script, telling
// second when it is about to write the first byte and when it has written the last.
void play(const Script& script, const std::atomic<bool>& host_done, SecondHostThread& second,
          PeerReport& report) {
  const Deadline deadline = Deadline::after(TERMINAL_BUDGET);
  const int listener = script.ipv6 ? g_request_listener_v6.get() : g_request_listener.get();
  const char* host = script.ipv6 ? "::1" : "127.0.0.1";
  const UniqueFd request = accept_within(listener, deadline, host_done);
  if (!request) return;
  if (!read_to_end(request.get(), deadline, report.request)) {
    report.problem = "no complete request on port 9002";
    return;
  }
  if (script.stranger_first) {
    const UniqueFd stranger = connect_back("127.0.0.2", host, deadline, host_done);
    std::string ignored;
    report.stranger_turned_away = stranger && read_to_end(stranger.get(), deadline, ignored);
  }
  qov_pos_sdk_util::sleep(static_cast<uint32_t>(script.connect_delay_ms));
  const UniqueFd reply = connect_back(host, host, deadline, host_done);
  if (!reply) return;
  report.connected_back = true;
  bool first = true;
  for (const Step& step : script.steps) {
    qov_pos_sdk_util::sleep(static_cast<uint32_t>(step.pause_ms));
    if (step.bytes.empty()) continue;
    if (first) second.reached(Moment::FIRST_BYTE);
    first = false;
    const ssize_t sent =
        qov_sys::send_all(reply.get(), step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(step.bytes.size())) {
      report.reply_refused = true;
      return;
    }
  }
  second.reached(Moment::AFTER_REPLY);
  if (script.reset_at_end) {
    const linger reset{1, 0};
    ::setsockopt(reply.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
}

// True when chunks are what receives could have made of stream: each receive takes the next
// bytes, at least one, and keeps those before its first NUL. With may_stop_early the chunks need
// only account for a beginning of the stream (a reset may cut it short).
bool could_receive(const std::string& stream, const std::vector<std::string>& chunks,
                   bool may_stop_early) {
  const size_t n = stream.size();
  std::vector<bool> start(n + 1, false);  // where the next receive may begin
  start[0] = true;
  for (const std::string& chunk : chunks) {
    std::vector<bool> next(n + 1, false);
    size_t first_after_cut = n + 1;
    for (size_t p = 0; p + chunk.size() <= n; ++p) {
      if (!start[p] || stream.compare(p, chunk.size(), chunk) != 0) continue;
      const size_t end = p + chunk.size();
      if (end > p) next[end] = true;  // the receive ended with the chunk
      if (end < n && stream[end] == '\0') first_after_cut = std::min(first_after_cut, end + 1);
    }
    for (size_t q = first_after_cut; q <= n; ++q) next[q] = true;  // it went on past a NUL
    start.swap(next);
  }
  if (!may_stop_early) return start[n];
  for (const bool possible : start) {
    if (possible) return true;
  }
  return false;
}

void check_outcome(const Script& script, const PeerReport& peer, const Recorder& recorder,
                   const std::string& signed_request) {
  const std::string stream = script.stream();
  check(peer.problem.empty(), "terminal: " + peer.problem);
  const bool may_time_out = !time_is_ample(script) || stream.empty() || script.reset_at_end;
  if (check_request_and_time_out(peer.request, signed_request, recorder, may_time_out)) return;
  check(!script.stranger_first || peer.stranger_turned_away, "the stranger was not turned away");
  check(peer.connected_back && !peer.reply_refused, "the host did not take the whole reply");
  check(could_receive(stream, recorder.chunks(), script.reset_at_end),
        "the logged chunks are not the bytes sent, cut at NULs: sent " + shown(stream) +
            ", assembled " + shown(recorder.joined_chunks()));
  check(!recorder.chunks().empty(), "neither the time-out nor the reader reported");
  const std::string reply = recorder.joined_chunks();
  if (reply.empty()) {
    check(recorder.errors() == std::vector<Error>{{6, "Unable to read data."}} &&
              recorder.verified_texts().empty() && recorder.received_replies().empty(),
          "a reply of NUL-led chunks only was not code 6 alone");
    return;
  }
  check_verified_outcome(recorder, reply, KEY);
}

// With a second host thread acting, the request may be cut short or never sent, and the reply
// cut short; what did arrive follows the rules.
void check_interfered(const Script& script, const PeerReport& peer, const Recorder& recorder,
                      const std::string& signed_request) {
  check(peer.problem.empty(), "terminal: " + peer.problem);
  check(signed_request.compare(0, peer.request.size(), peer.request) == 0,
        "the terminal got " + shown(peer.request));
  check(recorder.waiting_count() <= 1, "the waiting callback fired more than once");
  check(could_receive(script.stream(), recorder.chunks(), true),
        "the logged chunks are not bytes sent, cut at NULs: sent " + shown(script.stream()) +
            ", assembled " + shown(recorder.joined_chunks()));
  check_interfered_outcome(recorder, KEY, true);
}

void check_unit_idle(qov::PosIpAddressConnector& connector) {
  check(!connector.is_job_still_running(), "a job is still running after the exchange");
  check(qov_pos_ip::g_unix_client_socket.load() == -1 &&
            qov_pos_ip::g_unix_server_socket.load() == -1 &&
            qov_pos_ip::g_unix_connect_socket.load() == -1,
        "a socket is still open after the exchange");
}

using IpConnector = Recording<qov::PosIpAddressConnector>;

void install(qov::PosIpAddressConnector& connector, Recorder& recorder) {
  connector.init(recorder.on_waiting(), recorder.on_received(), recorder.on_timeout(),
                 recorder.on_error());
}

// The connector the exchange ends on: the first, or the one a re-initialisation made.
struct Connectors {
  Recorder& recorder;
  std::string address;
  std::unique_ptr<IpConnector> first;
  std::unique_ptr<IpConnector> second;
  std::mutex mutex;

  IpConnector& last() {
    std::lock_guard<std::mutex> lock(mutex);
    return second ? *second : *first;
  }
  // What the second host thread does; the first connector lives on until the exchange is over.
  void act(Act act) {
    if (act == Act::CANCEL) first->cancel_waiting_pos_terminal();
    if (act == Act::RELEASE || act == Act::REINIT) first->release();
    if (act != Act::REINIT) return;
    auto fresh = std::make_unique<IpConnector>(recorder, address, KEY);
    install(*fresh, recorder);
    std::lock_guard<std::mutex> lock(mutex);
    second = std::move(fresh);
  }
};

// Takes whatever request connections are left on either listener, so that the next exchange
// starts afresh.
void drain_listeners() {
  for (const UniqueFd* listener : {&g_request_listener, &g_request_listener_v6}) {
    while (qov_sys::wait_fd(listener->get(), POLLIN,
                            Deadline::after(std::chrono::milliseconds(0))) > 0) {
      UniqueFd(::accept4(listener->get(), nullptr, nullptr, 0));
    }
  }
}

// After an interrupted exchange: a plain "OK" reply reaches the received callback.
void check_next_transaction_works(IpConnector& connector, bool ipv6) {
  drain_listeners();
  Recorder recorder;
  install(connector, recorder);
  Script script;
  script.ipv6 = ipv6;
  script.steps.push_back({0, "OK"});
  std::atomic<bool> host_done{false};
  SecondHostThread none(Interference{}, [] {});
  PeerReport peer;
  std::thread terminal([&] { play(script, host_done, none, peer); });
  connector.send_transaction(REQUEST_DATA, AMPLE_TIMEOUT_MS);
  connector.read_response_with_thread();
  host_done.store(true);
  terminal.join();
  check_unit_idle(connector);
  check(recorder.received_replies() == std::vector<std::string>{"OK"} && recorder.errors().empty(),
        "the transaction after an interrupted one did not bring its reply");
}

UniqueFd listen_on(const char* address) {
  const Endpoint endpoint = loopback(address, REQUEST_PORT);
  UniqueFd listener(::socket(endpoint.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (endpoint.family == AF_INET6) {
    ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (::bind(listener.get(), endpoint.get(), endpoint.length) != 0 ||
      ::listen(listener.get(), 4) != 0) {
    fail("port 9002 is taken: run this target inside tests/run_in_netns.sh");
  }
  return listener;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_request_listener = listen_on("127.0.0.1");
  g_request_listener_v6 = listen_on("::1");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  const Interference plan = parse_interference(input.byte(), 1);
  const Script script = parse(input);
  Recorder recorder;
  PeerReport peer;
  std::atomic<bool> host_done{false};
  Connectors connectors{recorder, script.ipv6 ? IPV6_TERMINAL : "127.0.0.1", nullptr, nullptr, {}};
  connectors.first = std::make_unique<IpConnector>(recorder, connectors.address, KEY);
  IpConnector& connector = *connectors.first;
  install(connector, recorder);
  const std::string expected_request = connector.create_sign_message(REQUEST_DATA);
  {
    SecondHostThread second(plan, [&] { connectors.act(plan.act); });
    std::thread terminal([&] { play(script, host_done, second, peer); });
    second.reached(Moment::SEND);
    connector.send_transaction(REQUEST_DATA, script.timeout_ms);
    second.reached(Moment::WAIT);
    connector.read_response_with_thread();
    host_done.store(true);
    terminal.join();
    second.finish();
  }
  check_unit_idle(connectors.last());
  if (plan.act == Act::NONE) {
    check_outcome(script, peer, recorder, expected_request);
    return 0;
  }
  check_interfered(script, peer, recorder, expected_request);
  check_next_transaction_works(connectors.last(), script.ipv6);
  return 0;
}
