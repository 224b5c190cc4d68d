// What the fuzz targets share: a reader over the input bytes, a failed check that libFuzzer
// keeps as a crash, the rules of reply verification written out on their own, and a recorder of
// everything a connector reports.
#pragma once

#include <linux/magic.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/qov_pos_base.h"
#include "core/qov_pos_exception.h"
#include "script.h"

namespace qov_fuzz {

// Prints what went wrong and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Fails with what unless ok.
inline void check(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

// The bytes with everything outside printable ASCII written as \xNN, for messages.
inline std::string shown(const std::string& bytes) {
  std::ostringstream out;
  out << '"';
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
      out << c;
    } else {
      out << "\\x" << std::hex << std::setw(2) << std::setfill('0') << int{byte} << std::dec;
    }
  }
  out << '"';
  return out.str();
}

// A fresh directory named from prefix, in memory (/dev/shm) where that is a tmpfs, so that the
// trees a target builds for every input cost no disk writes; else in the temporary directory.
// It is removed when the process exits normally.
inline std::string memory_directory(const std::string& prefix) {
  struct statfs shm {};
  const bool in_memory = ::statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC &&
                         ::access("/dev/shm", W_OK) == 0;
  const std::filesystem::path base =
      in_memory ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed in " + base.string());
  static std::vector<std::string> made;
  if (made.empty()) {
    std::atexit([] {
      std::error_code ignored;
      for (const std::string& directory : made) std::filesystem::remove_all(directory, ignored);
    });
  }
  made.push_back(pattern);
  return pattern;
}

// Takes the input from the front; past its end every byte is 0 and every text empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // True once everything has been taken.
  bool empty() const { return taken_ == size_; }

  // The next byte, or 0.
  uint8_t byte() { return empty() ? 0 : data_[taken_++]; }

  // The next count bytes, fewer at the end.
  std::string bytes(size_t count) {
    const size_t length = std::min(count, size_ - taken_);
    std::string text(reinterpret_cast<const char*>(data_ + taken_), length);
    taken_ += length;
    return text;
  }

  // Everything not taken yet.
  std::string rest() { return bytes(size_ - taken_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t taken_ = 0;
};

// The request both exchange targets send.
constexpr const char* REQUEST_DATA = "{\"amount\":\"1.00\"}";
// The time-out of an exchange in which the terminal answers: it only guards against a reader that
// never sees the answer, and never elapses on a working one.
constexpr int AMPLE_TIMEOUT_MS = 2000;
// How long a scripted terminal waits for the host at any step.
constexpr auto TERMINAL_BUDGET = std::chrono::milliseconds(3000);
// The most steps a script has.
constexpr size_t MAX_STEPS = 16;

// One step of a scripted terminal: a pause, then bytes written at once.
struct Step {
  int pause_ms;
  std::string bytes;
};

// Every byte of the steps, in order.
inline std::string stream_of(const std::vector<Step>& steps) {
  std::string all;
  for (const Step& step : steps) all += step.bytes;
  return all;
}

// One of the four characters that verification trims from both ends.
inline bool is_trimmed(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The text without the trimmed characters at either end.
inline std::string reference_trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_trimmed(text[begin])) ++begin;
  while (end > begin && is_trimmed(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// A reply the terminal sends without a checksum: "OK", XML, "TTM:DISCONNECT", "TTM:CONNECTED".
inline bool is_plain_reply(const std::string& trimmed) {
  return trimmed == "OK" || trimmed.substr(0, 5) == "<?xml" || trimmed == "TTM:DISCONNECT" ||
         trimmed == "TTM:CONNECTED";
}

// The one text verification must hand on for response under key (empty for a signature that
// does not hold), or nothing when the response is of neither form.
inline std::optional<std::string> expected_verification(const std::string& response,
                                                        const std::string& key) {
  const std::string trimmed = reference_trim(response);
  if (is_plain_reply(trimmed)) return trimmed;
  const size_t brace = trimmed.find('{');
  if (brace == std::string::npos) return std::nullopt;
  // Position 0 is not examined, even when the brace stands there.
  const std::string signature = brace == 0 ? trimmed.substr(1) : trimmed.substr(1, brace - 1);
  const std::string data = trimmed.substr(brace);
  const bool holds = !signature.empty() && signature == qov_sim::checksum(data, key);
  return holds ? data : std::string();
}

// What a second host thread does to an exchange: nothing, a cancel, a release, or a release
// followed by a new connector (as a re-initialisation does).
enum class Act : uint8_t { NONE, CANCEL, RELEASE, REINIT };

// The moment after which it acts: the host's thread starts the send, or the wait; the terminal
// is about to write the first byte, or has written the last.
enum class Moment : uint8_t { SEND, WAIT, FIRST_BYTE, AFTER_REPLY };

// An act, its moment and a delay after that moment.
struct Interference {
  Act act = Act::NONE;
  Moment moment = Moment::SEND;
  int delay_ms = 0;
};

// Reads an interference from one byte: bits 0-1 the act, bits 2-3 the moment, bits 4-7 the
// delay in units of delay_unit_ms.
inline Interference parse_interference(uint8_t choice, int delay_unit_ms) {
  return {static_cast<Act>(choice & 3), static_cast<Moment>((choice >> 2) & 3),
          (choice >> 4) * delay_unit_ms};
}

// Runs act once on a thread of its own, the plan's delay after its moment is reached, or, when
// the exchange ends before the moment comes, at the end.
class SecondHostThread {
 public:
  SecondHostThread(const Interference& plan, std::function<void()> act)
      : plan_(plan), act_(std::move(act)) {
    if (plan_.act != Act::NONE) thread_ = std::thread([this] { run(); });
  }
  ~SecondHostThread() { finish(); }
  SecondHostThread(const SecondHostThread&) = delete;
  SecondHostThread& operator=(const SecondHostThread&) = delete;

  // Tells that the exchange has reached moment.
  void reached(Moment moment) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (moment == plan_.moment) go_ = true;
    changed_.notify_all();
  }

  // Lets the act run if it has not, and waits until it has; harmless twice.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      go_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return go_; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(plan_.delay_ms));
    act_();
  }

  const Interference plan_;
  const std::function<void()> act_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool go_ = false;
  std::thread thread_;
};

// One error report.
struct Error {
  int code;
  std::string message;
  bool operator==(const Error& other) const {
    return code == other.code && message == other.message;
  }
};

// Everything a connector reported, from whichever thread reported it.
class Recorder {
 public:
  void waiting() {
    locked([&] { ++waiting_; });
  }
  void received(const std::string& reply) {
    locked([&] { received_.push_back(reply); });
  }
  void timed_out() {
    locked([&] { ++timeouts_; });
  }
  void error(const qov::PosConnectorException& e) {
    locked([&] { errors_.push_back({e.get_error_code(), e.get_message()}); });
  }
  void verified(const std::string& text) {
    locked([&] { verified_.push_back(text); });
  }
  // The four connector callbacks, each recording here.
  qov::WaitingCallback on_waiting() {
    return [this] { waiting(); };
  }
  qov::ReceivedCallback on_received() {
    return [this](std::string reply) { received(reply); };
  }
  qov::TimeoutCallback on_timeout() {
    return [this] { timed_out(); };
  }
  qov::ErrorCallback on_error() {
    return [this](qov::PosConnectorException e) { error(e); };
  }

  void log(const std::string& line) {
    static const std::string RECEIVED = "Received data: ";
    if (line.compare(0, RECEIVED.size(), RECEIVED) != 0) return;
    locked([&] { chunks_.push_back(line.substr(RECEIVED.size())); });
  }

  // The counts and texts, once the exchange is over.
  int waiting_count() const { return waiting_; }
  int timeouts() const { return timeouts_; }
  const std::vector<std::string>& received_replies() const { return received_; }
  const std::vector<Error>& errors() const { return errors_; }
  const std::vector<std::string>& verified_texts() const { return verified_; }
  // The chunks the reader logged with "Received data: ", in order.
  const std::vector<std::string>& chunks() const { return chunks_; }

  // The logged chunks joined: the reply as the reader assembled it.
  std::string joined_chunks() const {
    std::string joined;
    for (const std::string& chunk : chunks_) joined += chunk;
    return joined;
  }

 private:
  template <typename Fn>
  void locked(Fn fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    fn();
  }

  std::mutex mutex_;
  int waiting_ = 0;
  int timeouts_ = 0;
  std::vector<std::string> received_;
  std::vector<Error> errors_;
  std::vector<std::string> verified_;
  std::vector<std::string> chunks_;
};

// A connector that logs into recorder and records what its verification hands on.
template <typename Connector>
class Recording : public Connector {
 public:
  template <typename... Arguments>
  explicit Recording(Recorder& recorder, Arguments&&... arguments)
      : Connector(std::forward<Arguments>(arguments)...), recorder_(recorder) {
    this->set_log_callback([&recorder](std::string line) { recorder.log(line); });
  }

  void handle_verified_response(const std::string& reply) override {
    if (!handing_on_) recorder_.verified(reply);
    Connector::handle_verified_response(reply);
  }

  // The path a connector that moves its reply on takes; it may end in the one above.
  void hand_on_verified_response(std::string&& reply) override {
    recorder_.verified(reply);
    handing_on_ = true;
    Connector::hand_on_verified_response(std::move(reply));
    handing_on_ = false;
  }

 private:
  Recorder& recorder_;
  bool handing_on_ = false;  // on the reading thread only
};

// The connectors an exchange under a second host thread runs on: the first, and the one a
// re-initialisation makes (fresh() builds it ready to use); the first lives on until the
// exchange is over.
template <typename Connector>
class Connectors {
 public:
  Connectors(std::unique_ptr<Connector> first, std::function<std::unique_ptr<Connector>()> fresh)
      : first_(std::move(first)), fresh_(std::move(fresh)) {}

  // The connector the exchange began on.
  Connector& first() { return *first_; }

  // The connector the exchange ends on: the first, or the one a re-initialisation made.
  Connector& last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return second_ ? *second_ : *first_;
  }

  // What the second host thread does.
  void act(Act act) {
    if (act == Act::CANCEL) first_->cancel_waiting_pos_terminal();
    if (act == Act::RELEASE || act == Act::REINIT) first_->release();
    if (act != Act::REINIT) return;
    std::unique_ptr<Connector> made = fresh_();
    std::lock_guard<std::mutex> lock(mutex_);
    second_ = std::move(made);
  }

 private:
  std::unique_ptr<Connector> first_;
  std::function<std::unique_ptr<Connector>()> fresh_;
  std::unique_ptr<Connector> second_;
  std::mutex mutex_;
};

// Checks what every exchange must show: the terminal got the signed request, the waiting
// callback fired once, and the time-out at most once, and then alone and only when
// time_out_allowed. Returns whether the time-out was the outcome.
inline bool check_request_and_time_out(const std::string& request_seen,
                                       const std::string& signed_request, const Recorder& recorder,
                                       bool time_out_allowed) {
  check(request_seen == signed_request, "the terminal got " + shown(request_seen));
  check(recorder.waiting_count() == 1, "the waiting callback did not fire once");
  check(recorder.timeouts() <= 1, "the time-out was reported more than once");
  if (recorder.timeouts() == 0) return false;
  check(time_out_allowed, "the reader timed out although bytes came in time");
  check(recorder.chunks().empty() && recorder.errors().empty() &&
            recorder.verified_texts().empty() && recorder.received_replies().empty(),
        "the time-out was reported along with another outcome");
  return true;
}

// Checks what a connector did with a complete, non-empty reply: verification handed on what its
// rules say, the received callback got it when it was a text, an empty one became code 8.
inline void check_verified_outcome(const Recorder& recorder, const std::string& reply,
                                   const std::string& key) {
  const std::optional<std::string> expected = expected_verification(reply, key);
  const std::vector<std::string>& verified = recorder.verified_texts();
  check(verified.size() == (expected ? 1u : 0u),
        "verification ran " + std::to_string(verified.size()) + " times on " + shown(reply));
  if (!expected) {
    check(recorder.received_replies().empty() && recorder.errors().empty(),
          "a reply of neither form was reported: " + shown(reply));
    return;
  }
  check(verified[0] == *expected, "verification handed on " + shown(verified[0]) + " instead of " +
                                      shown(*expected) + " for " + shown(reply));
  if (expected->empty()) {
    check(recorder.received_replies().empty() &&
              recorder.errors() == std::vector<Error>{{8, "Invalid hash."}},
          "a failed signature was not reported as code 8 alone: " + shown(reply));
  } else {
    check(recorder.received_replies() == std::vector<std::string>{*expected} &&
              recorder.errors().empty(),
          "a verified reply did not reach the received callback alone: " + shown(reply));
  }
}

// Checks an exchange that a second host thread cancelled, released or re-initialised: one outcome
// at most, a time-out alone, and a reply the reader assembled (non-empty, so verified_whole)
// handed to verification and reported as the rules say.
inline void check_interfered_outcome(const Recorder& recorder, const std::string& key,
                                     bool verified_whole) {
  const size_t outcomes =
      recorder.timeouts() + recorder.received_replies().size() + recorder.errors().size();
  check(outcomes <= 1, "an interrupted exchange reported " + std::to_string(outcomes) +
                           " outcomes (time-outs " + std::to_string(recorder.timeouts()) + ")");
  if (recorder.timeouts() == 1) {
    check(recorder.chunks().empty() && recorder.verified_texts().empty(),
          "the time-out was reported along with a reply");
  }
  const std::string reply = recorder.joined_chunks();
  if (verified_whole && !reply.empty()) {
    check_verified_outcome(recorder, reply, key);
  } else {
    check(recorder.verified_texts().empty() && recorder.received_replies().empty(),
          "an interrupted exchange verified " + shown(reply));
  }
}

// The steps as the simulated terminal's reply, each chunk after its pause, telling second when
// the first byte and the end of the reply are reached.
inline qov_sim::Reply reply_of_steps(const std::vector<Step>& steps, SecondHostThread& second) {
  qov_sim::Reply reply;
  size_t first_byte = steps.size();
  for (const Step& step : steps) {
    if (first_byte == steps.size() && !step.bytes.empty()) first_byte = reply.chunks.size();
    reply.chunks.push_back(step.bytes);
    reply.pauses.push_back(std::chrono::milliseconds(step.pause_ms));
  }
  const size_t count = steps.size();
  reply.before_chunk = [&second, first_byte, count](size_t i) {
    if (i == first_byte) second.reached(Moment::FIRST_BYTE);
    if (i == count) second.reached(Moment::AFTER_REPLY);
  };
  return reply;
}

}  // namespace qov_fuzz
