// The USB connector's exchange against a terminal on a pseudo-terminal whose answer the input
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
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "serial/system_root.h"
#include "usb/qov_pos_usb.h"
#include "util/posix.h"
#include "util/util.h"

using namespace qov_fuzz;
using qov_sys::Deadline;
using qov_sys::UniqueFd;

namespace {

constexpr const char* KEY = "fuzz-usb-key";
// With nothing to send the time-out is the outcome, so it is short.
constexpr int SILENCE_TIMEOUT_MS = 100;
constexpr int MAX_PAUSE_MS = 40;
constexpr int REPEATS = 16;
constexpr int DELAY_UNIT_MS = 32;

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

// The terminal's side of a fresh pseudo-terminal, with ttyUSB0 of the device tree linked to it.
UniqueFd plug_terminal() {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  char name[128] = {};
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
      ::ptsname_r(master.get(), name, sizeof name) != 0) {
    fail("no pseudo-terminal");
  }
  std::error_code ignored;
  std::filesystem::remove(g_port, ignored);
  std::filesystem::create_symlink(name, g_port);
  return master;
}

// Reads what the host writes until count bytes have come; false when the deadline passes first,
// or when the host has given up (a request it never wrote is not waited for).
bool receive(int fd, size_t count, const Deadline& deadline, const std::atomic<bool>& host_done,
             std::string& got) {
  while (got.size() < count) {
    if (deadline.expired()) return false;
    const int ready = qov_sys::wait_fd(fd, POLLIN, Deadline::after(std::chrono::milliseconds(10)));
    if (ready < 0) return false;
    if (ready == 0 && host_done.load()) return false;
    if (ready == 0) continue;
    char buffer[4096];
    const ssize_t n = qov_sys::retry_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return false;
    got.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// Writes bytes to the line, waiting while it is full; false when it fails, or stays full until
// the host has given up.
bool send(int fd, const std::string& bytes, const std::atomic<bool>& host_done) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        qov_sys::retry_eintr([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN) return false;
    if (host_done.load()) return false;
    qov_sys::wait_fd(fd, POLLOUT, Deadline::after(std::chrono::milliseconds(10)));
  }
  return true;
}

// What the terminal saw.
struct PeerReport {
  std::string request;
  bool answer_refused = false;  // the line stopped taking the answer
  std::string problem;
};

// The terminal: takes the request, then plays the script and, if asked, hangs up, telling second
// when it is about to write the first byte and when it has written the last.
void play(const Script& script, UniqueFd& master, size_t request_size,
          const std::atomic<bool>& host_done, SecondHostThread& second, PeerReport& report) {
  if (!receive(master.get(), request_size, Deadline::after(TERMINAL_BUDGET), host_done,
               report.request)) {
    report.problem = "no complete request";
    return;
  }
  bool first = true;
  for (const Step& step : script.steps) {
    qov_pos_sdk_util::sleep(static_cast<uint32_t>(step.pause_ms));
    if (first && !step.bytes.empty()) second.reached(Moment::FIRST_BYTE);
    first = first && step.bytes.empty();
    if (!send(master.get(), step.bytes, host_done)) {
      report.answer_refused = true;
      return;
    }
  }
  second.reached(Moment::AFTER_REPLY);
  if (script.hang_up) master.reset();
}

void check_outcome(const Script& script, const PeerReport& peer, const Recorder& recorder,
                   const std::string& signed_request) {
  const std::string stream = script.stream();
  const std::string reply = recorder.joined_chunks();
  check(peer.problem.empty(), "terminal: " + peer.problem);
  if (check_request_and_time_out(peer.request, signed_request, recorder, !time_is_ample(script))) {
    return;
  }
  check(!peer.answer_refused, "the line stopped taking the answer");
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
void check_interfered(const Script& script, const PeerReport& peer, const Recorder& recorder,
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

// One exchange: the terminal plays script while this thread sends and waits.
void exchange(qov::PosUsbConnector& connector, const Script& script, SecondHostThread& second,
              size_t request_size, PeerReport& peer) {
  std::atomic<bool> host_done{false};
  UniqueFd master = plug_terminal();
  std::thread terminal([&] { play(script, master, request_size, host_done, second, peer); });
  second.reached(Moment::SEND);
  connector.send_transaction(REQUEST_DATA, script.timeout_ms);
  second.reached(Moment::WAIT);
  connector.read_response_with_thread();
  host_done.store(true);
  terminal.join();
  second.finish();
}

// After an interrupted exchange: a plain "OK" reply reaches the received callback.
void check_next_transaction_works(UsbConnector& connector, size_t request_size) {
  Recorder recorder;
  install(connector, recorder);
  Script script;
  script.timeout_ms = AMPLE_TIMEOUT_MS;
  script.steps.push_back({0, "OK"});
  SecondHostThread none(Interference{}, [] {});
  PeerReport peer;
  exchange(connector, script, none, request_size, peer);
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
  PeerReport peer;
  const auto made = [&] {
    auto connector = std::make_unique<UsbConnector>(recorder, KEY);
    install(*connector, recorder);
    return connector;
  };
  Connectors<UsbConnector> connectors(made(), made);
  const std::string expected_request = connectors.first().create_sign_message(REQUEST_DATA);
  {
    SecondHostThread second(plan, [&] { connectors.act(plan.act); });
    exchange(connectors.first(), script, second, expected_request.size(), peer);
  }
  check_unit_idle(connectors.last());
  if (plan.act == Act::NONE) {
    check_outcome(script, peer, recorder, expected_request);
    return 0;
  }
  check_interfered(script, peer, recorder, expected_request);
  check_next_transaction_works(connectors.last(), expected_request.size());
  return 0;
}
