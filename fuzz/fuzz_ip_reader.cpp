// The IP connector's exchange against a terminal on the loopback whose reply connection the input
// scripts: a flags byte (bit 0: end with a reset instead of a close; bit 1: a stranger from
// 127.0.0.2 calls first; bit 2: the reply starts with "<?xml ", so that it is passed on; bits 3-5:
// a pause in ms before calling back; bit 6: a time-out byte follows, 1-64 ms, which races the
// first byte), then up to 16 steps of a pause (0-7 ms), a length byte and that many bytes, each
// sent in one send.
//
// Exactly one outcome: the time-out alone, with no chunk logged, or else the reader's: chunks
// that receives could have made of the bytes sent, each cut at its first NUL, whose join went to
// verification. The ports are the protocol's, 9002 and 9005: run the target inside
// tests/run_in_netns.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

// The terminal's request port, listening for the whole run.
UniqueFd g_request_listener;

struct Script {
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
  script.reset_at_end = flags & 0x01;
  script.stranger_first = flags & 0x02;
  script.connect_delay_ms = (flags >> 3) & 0x07;
  if (flags & 0x40) script.timeout_ms = 1 + input.byte() % 64;
  while (!input.empty() && script.steps.size() < MAX_STEPS) {
    Step step;
    step.pause_ms = input.byte() % 8;
    step.bytes = input.bytes(input.byte());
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

sockaddr_in loopback(const char* address, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &in.sin_addr);
  return in;
}

UniqueFd accept_within(int listener, const Deadline& deadline) {
  if (qov_sys::wait_fd(listener, POLLIN, deadline) <= 0) return UniqueFd();
  return UniqueFd(qov_sys::retry_eintr([&] { return ::accept4(listener, nullptr, nullptr, 0); }));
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
UniqueFd connect_back(const char* source, const Deadline& deadline,
                      const std::atomic<bool>& host_done) {
  const sockaddr_in from = loopback(source, 0);
  const sockaddr_in to = loopback("127.0.0.1", REPLY_PORT);
  while (!deadline.expired() && !host_done.load()) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      return UniqueFd();
    }
    if (qov_sys::connect_fd(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      return fd;
    }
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

// The terminal: takes the request on port 9002, then calls back and plays the script.
void play(const Script& script, const std::atomic<bool>& host_done, PeerReport& report) {
  const Deadline deadline = Deadline::after(TERMINAL_BUDGET);
  const UniqueFd request = accept_within(g_request_listener.get(), deadline);
  if (!request || !read_to_end(request.get(), deadline, report.request)) {
    report.problem = "no complete request on port 9002";
    return;
  }
  if (script.stranger_first) {
    const UniqueFd stranger = connect_back("127.0.0.2", deadline, host_done);
    std::string ignored;
    report.stranger_turned_away = stranger && read_to_end(stranger.get(), deadline, ignored);
  }
  qov_pos_sdk_util::sleep(static_cast<uint32_t>(script.connect_delay_ms));
  const UniqueFd reply = connect_back("127.0.0.1", deadline, host_done);
  if (!reply) return;
  report.connected_back = true;
  for (const Step& step : script.steps) {
    qov_pos_sdk_util::sleep(static_cast<uint32_t>(step.pause_ms));
    if (step.bytes.empty()) continue;
    const ssize_t sent =
        qov_sys::send_all(reply.get(), step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(step.bytes.size())) {
      report.reply_refused = true;
      return;
    }
  }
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

void check_unit_idle(qov::PosIpAddressConnector& connector) {
  check(!connector.is_job_still_running(), "a job is still running after the exchange");
  check(qov_pos_ip::g_unix_client_socket.load() == -1 &&
            qov_pos_ip::g_unix_server_socket.load() == -1 &&
            qov_pos_ip::g_unix_connect_socket.load() == -1,
        "a socket is still open after the exchange");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_request_listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(g_request_listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in address = loopback("127.0.0.1", REQUEST_PORT);
  if (::bind(g_request_listener.get(), reinterpret_cast<const sockaddr*>(&address),
             sizeof address) != 0 ||
      ::listen(g_request_listener.get(), 4) != 0) {
    fail("port 9002 is taken: run this target inside tests/run_in_netns.sh");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  const Script script = parse(input);
  Recorder recorder;
  PeerReport peer;
  std::atomic<bool> host_done{false};
  std::string expected_request;
  {
    Recording<qov::PosIpAddressConnector> connector(recorder, "127.0.0.1", KEY);
    connector.init(recorder.on_waiting(), recorder.on_received(), recorder.on_timeout(),
                   recorder.on_error());
    expected_request = connector.create_sign_message(REQUEST_DATA);
    std::thread terminal([&] { play(script, host_done, peer); });
    connector.send_transaction(REQUEST_DATA, script.timeout_ms);
    connector.read_response_with_thread();
    host_done.store(true);
    terminal.join();
    check_unit_idle(connector);
  }
  check_outcome(script, peer, recorder, expected_request);
  return 0;
}
