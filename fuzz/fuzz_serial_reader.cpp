// The USB connector's exchange against the simulated serial terminal, whose answer the input
// scripts. First an interference byte (fuzz_support.h: a cancel, a release or a
// re-initialisation by a second host thread, at the send, the wait, the first byte or after the
// last, 0-480 ms later, so within the drain, the write or any read window), then a flags byte
// (bit 0: hang up after the last step; bit 1: the answer starts with "<?xml ", so that it is
// passed on; bit 2: a time-out byte follows, 5-404 ms, which races the first byte), then up to 16
// steps of a pause byte (bits 0-4: ms; bit 7: the step's bytes are repeated 16 times, so that a
// reply runs past one 3072-byte read), a length byte and that many bytes, each written in one
// write. Pauses stay far below the 300 ms read window (at most 40 ms between two writes), so
// everything the terminal writes is one reply.
//
// Exactly one outcome: the time-out alone, with nothing logged as received, or else the reader's:
// after a hang-up code 2 alone, otherwise exactly the bytes written, NULs included, handed to
// verification. With a second host thread acting, at most one outcome, by the same rules for what
// arrived, and afterwards the port is closed and a plain transaction works. The port is found by
// discovery, under a device tree of the target's own that links ttyUSB0 to the pseudo-terminal.
// Every exchange lasts at least two read windows (the drain and the end of the reply).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "serial/system_root.h"
#include "serial_terminal.h"
#include "usb/qov_pos_usb.h"

using namespace qov_fuzz;
using std::chrono::milliseconds;

namespace {

constexpr const char* KEY = "fuzz-usb-key";
// With nothing to send the time-out is the outcome, so it is short.
constexpr int SILENCE_TIMEOUT_MS = 100;
constexpr int MAX_PAUSE_MS = 40;
constexpr int REPEATS = 16;
constexpr int DELAY_UNIT_MS = 32;
// The host writes its request at once: this much quiet after it ends it.
constexpr milliseconds REQUEST_QUIET{20};
// How long the terminal waits for a full line to take more of its answer: far longer than a
// reading host needs, and short enough for a host that has stopped reading.
constexpr milliseconds WRITE_BUDGET{1000};

// The device tree discovery reads, and the port in it.
std::string g_root;
std::string g_port;

struct Script {
  bool hang_up = false;
  int timeout_ms = 0;
  std::vector<Step> steps;

  // Every byte the terminal sends, in order.
  std::string stream() const { return stream_of(steps); }
};

// Pauses of steps without bytes add up to the next write's (or the hang-up's), kept under
// MAX_PAUSE_MS.
Script parse(Input& input) {
  Script script;
  const uint8_t flags = input.byte();
  script.hang_up = flags & 0x01;
  if (flags & 0x04) script.timeout_ms = 5 + input.byte() % 400;
  int pause = 0;
  while (!input.empty() && script.steps.size() < MAX_STEPS) {
    const uint8_t pause_byte = input.byte();
    pause = std::min(MAX_PAUSE_MS, pause + pause_byte % 32);
    std::string bytes = input.bytes(input.byte());
    if (bytes.empty()) continue;
    if (pause_byte & 0x80) {
      const std::string once = bytes;
      for (int i = 1; i < REPEATS; ++i) bytes += once;
    }
    script.steps.push_back({pause, bytes});
    pause = 0;
  }
  if (pause > 0 && script.hang_up) script.steps.push_back({pause, ""});
  if (flags & 0x02) {
    if (script.steps.empty()) script.steps.push_back({0, ""});
    script.steps[0].bytes.insert(0, "<?xml ");
  }
  if (script.timeout_ms == 0) {
    script.timeout_ms =
        !script.hang_up && script.stream().empty() ? SILENCE_TIMEOUT_MS : AMPLE_TIMEOUT_MS;
  }
  return script;
}

// True when the script gives the reader its usual time, which a working reader never overruns.
bool time_is_ample(const Script& script) {
  return script.timeout_ms == AMPLE_TIMEOUT_MS;
}

// The script as the simulated terminal's reply; second hears of the first byte and the last.
qov_sim::Reply reply_of(const Script& script, SecondHostThread& second) {
  qov_sim::Reply reply = reply_of_steps(script.steps, second);
  if (script.hang_up) reply.ending = qov_sim::Ending::hang_up;
  return reply;
}

void check_outcome(const Script& script, const qov_sim::Exchange& peer, const Recorder& recorder,
                   const std::string& signed_request) {
  const std::string stream = script.stream();
  const std::string reply = recorder.joined_chunks();
  if (check_request_and_time_out(peer.request, signed_request, recorder, !time_is_ample(script))) {
    return;
  }
  check(peer.error.empty(), "the line stopped taking the answer: " + peer.error);
  if (script.hang_up) {
    check(stream.compare(0, reply.size(), reply) == 0,
          "before the hang-up the reader logged " + shown(reply) + " of " + shown(stream));
    check(recorder.errors() == std::vector<Error>{{2, "Unable to read data."}} &&
              recorder.verified_texts().empty() && recorder.received_replies().empty(),
          "a hang-up was not code 2 alone");
    return;
  }
  check(!stream.empty(), "a silent terminal did not end in the time-out");
  check(reply == stream, "the reader logged " + shown(reply) + " of " + shown(stream));
  check_verified_outcome(recorder, reply, KEY);
}

// With a second host thread acting, the request may be cut short or never written, and the reply
// cut short; what did arrive follows the rules.
void check_interfered(const Script& script, const qov_sim::Exchange& peer, const Recorder& recorder,
                      const std::string& signed_request) {
  const std::string stream = script.stream();
  const std::string reply = recorder.joined_chunks();
  check(signed_request.compare(0, peer.request.size(), peer.request) == 0,
        "the terminal got " + shown(peer.request));
  check(recorder.waiting_count() <= 1, "the waiting callback fired more than once");
  check(stream.compare(0, reply.size(), reply) == 0,
        "the reader logged " + shown(reply) + " of " + shown(stream));
  check_interfered_outcome(recorder, KEY, !script.hang_up);
}

using UsbConnector = Recording<qov::PosUsbConnector>;

// Installs recorder's callbacks and the port, and leaves the read to the host's wait.
void install(qov::PosUsbConnector& connector, Recorder& recorder) {
  connector.init(recorder.on_waiting(), recorder.on_received(), recorder.on_timeout(),
                 recorder.on_error(), g_port);
  connector.set_auto_read_response_after_sending(false);
}

void check_unit_idle(qov::PosUsbConnector& connector) {
  check(!connector.is_job_still_running(), "the exchange left a job running");
  check(!qov_pos_usb::g_serial_port, "the exchange left the port open");
}

// One exchange: a terminal started for it alone, with ttyUSB0 of the device tree linked to its
// line, plays script while this thread sends and waits; returns what the terminal saw.
qov_sim::Exchange exchange(qov::PosUsbConnector& connector, const Script& script,
                           const Recorder& recorder, SecondHostThread& second) {
  qov_sim::SerialOptions options;
  options.key = KEY;
  options.quiet = REQUEST_QUIET;
  options.read_budget = WRITE_BUDGET;
  qov_sim::SerialTerminal terminal(options);
  std::string failed = terminal.open();
  if (!failed.empty()) fail("terminal: " + failed);
  std::error_code ignored;
  std::filesystem::remove(g_port, ignored);
  std::filesystem::create_symlink(terminal.path(), g_port);
  terminal.set_default_reply(reply_of(script, second));
  failed = terminal.start();
  if (!failed.empty()) fail("terminal: " + failed);
  second.reached(Moment::SEND);
  connector.send_transaction(REQUEST_DATA, script.timeout_ms);
  second.reached(Moment::WAIT);
  connector.read_response_with_thread();
  // A request sent is read whole, and its answer played to its end, as far as the line takes it.
  if (recorder.waiting_count() > 0) terminal.wait_for_requests(1, TERMINAL_BUDGET);
  if (terminal.requests() > 0) terminal.wait_for_exchanges(1, TERMINAL_BUDGET);
  terminal.stop();
  second.finish();
  const std::vector<qov_sim::Exchange> seen = terminal.exchanges();
  return seen.empty() ? qov_sim::Exchange() : seen.front();
}

// After an interrupted exchange: a plain "OK" reply reaches the received callback.
void check_next_transaction_works(UsbConnector& connector) {
  Recorder recorder;
  install(connector, recorder);
  Script script;
  script.timeout_ms = AMPLE_TIMEOUT_MS;
  script.steps.push_back({0, "OK"});
  SecondHostThread none(Interference{}, [] {});
  exchange(connector, script, recorder, none);
  check_unit_idle(connector);
  check(recorder.received_replies() == std::vector<std::string>{"OK"} && recorder.errors().empty(),
        "the transaction after an interrupted one did not bring its reply");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = memory_directory("qov-fuzz-usb");
  std::filesystem::create_directories(g_root + "/dev");
  g_port = g_root + "/dev/ttyUSB0";
  serial::detail::set_system_root(g_root);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  const Interference plan = parse_interference(input.byte(), DELAY_UNIT_MS);
  const Script script = parse(input);
  Recorder recorder;
  qov_sim::Exchange peer;
  const auto made = [&] {
    auto connector = std::make_unique<UsbConnector>(recorder, KEY);
    install(*connector, recorder);
    return connector;
  };
  Connectors<UsbConnector> connectors(made(), made);
  const std::string expected_request = connectors.first().create_sign_message(REQUEST_DATA);
  {
    SecondHostThread second(plan, [&] { connectors.act(plan.act); });
    peer = exchange(connectors.first(), script, recorder, second);
  }
  check_unit_idle(connectors.last());
  if (plan.act == Act::NONE) {
    check_outcome(script, peer, recorder, expected_request);
    return 0;
  }
  check_interfered(script, peer, recorder, expected_request);
  check_next_transaction_works(connectors.last());
  return 0;
}
