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
// Exactly one outcome: the time-out alone, with no chunk logged; with a time-out shorter than the
// script's pauses, a stalled reply (the first chunks verified: the reply when they are known
// whole, code 6 alone otherwise); or else the reader's:
// chunks that receives could have made of the bytes sent, each cut at its first NUL, whose join
// went to verification. With a second host thread acting, at most one outcome, by the same rules
// for what arrived, and afterwards the unit is idle and a plain transaction works. The ports are
// the protocol's, 9002 and 9005: run the target inside tests/run_in_netns.sh.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ip/qov_pos_ip.h"
#include "ip_terminal.h"

using namespace qov_fuzz;

namespace {

constexpr const char* KEY = "fuzz-ip-key";
// With nothing to send the time-out is the outcome, so it is short.
constexpr int SILENCE_TIMEOUT_MS = 250;
// A repeated step's bytes, and the stream's length past which no step is repeated.
constexpr int REPEATS = 16;
constexpr size_t LONG_STREAM = 8192;
constexpr const char* IPV6_TERMINAL = "0:0:0:0:0:0:0:1";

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

using std::chrono::milliseconds;

// The script as the simulated terminal's reply; second hears of the first byte and the last.
qov_sim::Reply reply_of(const Script& script, SecondHostThread& second) {
  qov_sim::Reply reply = reply_of_steps(script.steps, second);
  if (script.stranger_first) reply.stray_source = "127.0.0.2";
  reply.delay = milliseconds(script.connect_delay_ms);
  if (script.reset_at_end) reply.ending = qov_sim::Ending::reset;
  return reply;
}

// One exchange on connector against a terminal that plays script, started for it alone (so that
// nothing of it outlives the exchange); returns what the terminal saw.
qov_sim::Exchange run_exchange(qov::PosIpAddressConnector& connector, const Script& script,
                               const Recorder& recorder, SecondHostThread& second) {
  qov_sim::Options options;
  options.address = script.ipv6 ? "::1" : "127.0.0.1";
  options.key = KEY;
  options.retry_budget = TERMINAL_BUDGET;
  options.read_budget = TERMINAL_BUDGET;
  qov_sim::IpTerminal terminal(options);
  const std::string failed = terminal.start();
  if (!failed.empty()) fail("terminal: " + failed + " (run inside tests/run_in_netns.sh)");
  terminal.set_default_reply(reply_of(script, second));
  second.reached(Moment::SEND);
  connector.send_transaction(REQUEST_DATA, script.timeout_ms);
  second.reached(Moment::WAIT);
  connector.read_response_with_thread();
  // A request sent is read whole; a reply the reader took is played to its end; a terminal
  // still calling back a host that gave up is stopped.
  if (recorder.waiting_count() > 0) terminal.wait_for_requests(1, TERMINAL_BUDGET);
  if (!recorder.chunks().empty()) terminal.wait_for_exchanges(1, TERMINAL_BUDGET);
  terminal.stop();
  const std::vector<qov_sim::Exchange> seen = terminal.exchanges();
  return seen.empty() ? qov_sim::Exchange() : seen.front();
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

// True when the read ended as a stalled reply (terminal_done: the terminal wrote its whole
// script and ended as it meant to): with a time-out shorter than the script's pauses,
// a silence after the first bytes ends it and verifies what came, a beginning of the stream cut
// at NULs: a reply known whole is the reply, anything else is code 6 alone. An ample time-out
// never lets the script's pauses stall it.
bool stalled(const Script& script, const Recorder& recorder, bool terminal_done) {
  if (time_is_ample(script) || recorder.chunks().empty()) return false;
  const bool unable = recorder.errors() == std::vector<Error>{{6, "Unable to read data."}};
  // A reply that verified before the terminal was done: the host stopped reading at a silence.
  const bool cut_short =
      !terminal_done || !could_receive(script.stream(), recorder.chunks(), false);
  if (!unable && !(cut_short && recorder.received_replies().size() == 1)) return false;
  check(recorder.timeouts() == 0, "a stalled reply was reported along with a time-out");
  check(could_receive(script.stream(), recorder.chunks(), true),
        "the chunks of a stalled reply are not bytes sent, cut at NULs: sent " +
            shown(script.stream()) + ", assembled " + shown(recorder.joined_chunks()));
  if (unable) {
    check(recorder.verified_texts().empty() && recorder.received_replies().empty(),
          "a stalled reply was reported along with another outcome");
  } else {
    check_verified_outcome(recorder, recorder.joined_chunks(), KEY);
  }
  return true;
}

void check_outcome(const Script& script, const qov_sim::Exchange& peer, const Recorder& recorder,
                   const std::string& signed_request) {
  const std::string stream = script.stream();
  const bool may_time_out = !time_is_ample(script) || stream.empty() || script.reset_at_end;
  if (check_request_and_time_out(peer.request, signed_request, recorder, may_time_out)) return;
  if (stalled(script, recorder, peer.answered && peer.error.empty())) return;
  check(!script.stranger_first || peer.stray_turned_away, "the stranger was not turned away");
  check(peer.answered && peer.error.empty(), "the host did not take the whole reply");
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
void check_interfered(const Script& script, const qov_sim::Exchange& peer, const Recorder& recorder,
                      const std::string& signed_request) {
  check(signed_request.compare(0, peer.request.size(), peer.request) == 0,
        "the terminal got " + shown(peer.request));
  check(recorder.waiting_count() <= 1, "the waiting callback fired more than once");
  if (stalled(script, recorder, false)) return;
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

// After an interrupted exchange: a plain "OK" reply reaches the received callback.
void check_next_transaction_works(IpConnector& connector, bool ipv6) {
  Recorder recorder;
  install(connector, recorder);
  Script script;
  script.ipv6 = ipv6;
  script.steps.push_back({0, "OK"});
  script.timeout_ms = AMPLE_TIMEOUT_MS;
  SecondHostThread none(Interference{}, [] {});
  run_exchange(connector, script, recorder, none);
  check_unit_idle(connector);
  check(recorder.received_replies() == std::vector<std::string>{"OK"} && recorder.errors().empty(),
        "the transaction after an interrupted one did not bring its reply");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  const Interference plan = parse_interference(input.byte(), 1);
  const Script script = parse(input);
  Recorder recorder;
  const std::string address = script.ipv6 ? IPV6_TERMINAL : "127.0.0.1";
  const auto made = [&] {
    auto connector = std::make_unique<IpConnector>(recorder, address, KEY);
    install(*connector, recorder);
    return connector;
  };
  Connectors<IpConnector> connectors(made(), made);
  IpConnector& connector = connectors.first();
  const std::string expected_request = connector.create_sign_message(REQUEST_DATA);
  qov_sim::Exchange peer;
  {
    SecondHostThread second(plan, [&] { connectors.act(plan.act); });
    peer = run_exchange(connector, script, recorder, second);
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
