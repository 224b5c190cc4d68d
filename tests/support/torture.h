// Fails every fault point of one transaction in turn, the way a hostile host environment
// would: each system call and thread start (through the library's system-call layer) and each
// allocation (through a replaced operator new). Whatever fails, the host's process lives on,
// the transaction ends with a designed outcome, nothing is left open, and the next transaction
// works without a new initialisation. The terminal is a separate process, so only the library
// allocates and makes system calls while a fault is armed. A transport's test derives from
// Torture and says how to start its terminal, send and release.
#pragma once

#include <gtest/gtest.h>
#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "binding/host.h"
#include "support/child_process.h"
#include "support/failing_new.h"
#include "support/proc_entries.h"
#include "util/posix.h"

namespace qov_test {

// What this process holds.
struct Resources {
  int descriptors;
  int threads;
  bool operator==(const Resources& other) const {
    return descriptors == other.descriptors && threads == other.threads;
  }
};

inline Resources resources() {
  // Less the descriptor that reads /proc/self/fd itself.
  return {count_entries("/proc/self/fd") - 1, count_entries("/proc/self/task")};
}

// The resources once they are back to baseline, or as they are when a budget has passed (a
// detached timer thread ends a moment after its transaction).
inline Resources settle(const Resources& baseline) {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + 3s;
  Resources now = resources();
  while (!(now == baseline) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
    now = resources();
  }
  return now;
}

// What the host saw of one transaction.
struct TortureOutcome {
  std::string reply;
  int code;
  std::string message;
};

class Torture : public ::testing::Test {
 protected:
  static constexpr int TIMEOUT_MS = 1500;

  // Starts the transport's terminal and initialises its connection; sets terminal.
  virtual void start_terminal_and_connect() = 0;

  // The transport's send export.
  virtual int32_t send(const wchar_t* request, int32_t timeout) = 0;

  // The transport's release export.
  virtual void release() = 0;

  void SetUp() override {
    char pattern[] = "/tmp/qov-torture-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    start_terminal_and_connect();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(QOV_SetLogDirectoryPath(wide(dir + "/logs").c_str()), 0);
    // One-time work (patterns compiled on first use) stays out of the count.
    ASSERT_EQ(faultless("warm-up").reply, approved);
    // Only this thread once the warm-up's detached timer thread has gone.
    baseline = settle({resources().descriptors, 1});
  }

  void TearDown() override {
    release();
    terminal.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // One transaction with arm(nth, call) in force for exactly the library's calls (the test's
  // own conversions allocate outside it); the points met under it go to *met.
  TortureOutcome transact(const std::string& data, long nth = 0, long* met = nullptr,
                          const char* call = nullptr) {
    const std::wstring request = wide(data);
    arm(nth, call);
    const int32_t sent = send(request.c_str(), TIMEOUT_MS);
    const wchar_t* reply = sent == 0 ? QOV_WaitForResponse() : L"";
    const int32_t code = QOV_GetErrorCode();
    const wchar_t* message = QOV_GetErrorMessage();
    const long points = disarm();
    if (met != nullptr) *met = points;
    // The terminal reports every request on its output: read it, or the pipe fills and the
    // terminal stops answering.
    while (terminal->read_line(std::chrono::milliseconds(0))) {
    }
    return {bytes(reply), code, bytes(message)};
  }

  // Runs one transaction under the fault that arm() sets up and disarm() lifts, for each
  // point from 1 to the count of a fault-free run; returns the outcomes by kind.
  std::map<std::string, int> fail_each_in_turn(bool must_succeed, long& counted,
                                               long most_runs = 1000) {
    const TortureOutcome free_run = transact("count", 0, &counted);
    EXPECT_EQ(free_run.reply, approved) << "the fault-free run";
    // The seam's points are targeted by name, so that a call added elsewhere moves no target.
    const std::vector<std::string> names =
        named ? qov_sys::fault::met() : std::vector<std::string>();
    std::map<std::string, int> tally;
    // Every point, or every stride-th where that would make more than most_runs runs (set
    // QOV_TORTURE_ALL to run them all); the offset turns with the count, so that runs with
    // other counts meet other points.
    const long stride =
        std::getenv("QOV_TORTURE_ALL") != nullptr ? 1 : (counted + most_runs - 1) / most_runs;
    runs = 0;
    for (long nth = 1 + counted % stride; nth <= counted && !HasFatalFailure(); nth += stride) {
      ++runs;
      const Point point = point_at(names, nth);
      SCOPED_TRACE("fault at point " + std::to_string(nth) + " of " + std::to_string(counted) +
                   point.label);
      const TortureOutcome outcome =
          transact("torture" + std::to_string(nth), point.nth, nullptr, point.call);
      if (must_succeed) {
        EXPECT_EQ(outcome.reply, approved);
      } else if (outcome.reply.empty() && outcome.code == 0) {
        EXPECT_EQ(outcome.message, "") << "a time-out has no message";
      } else if (!outcome.reply.empty()) {
        EXPECT_EQ(outcome.reply, approved);
        EXPECT_EQ(outcome.code, 0);
      }
      ++tally[outcome.reply.empty()
                  ? (outcome.code == 0 ? "time-out" : "code " + std::to_string(outcome.code))
                  : "reply"];
      const Resources after = settle(baseline);
      EXPECT_EQ(after.descriptors, baseline.descriptors) << "descriptors left open";
      EXPECT_EQ(after.threads, baseline.threads) << "threads left running";
      const TortureOutcome next = faultless("next" + std::to_string(nth));
      EXPECT_EQ(next.reply, approved) << "the next transaction, without a new initialisation";
    }
    return tally;
  }

  void print(const char* what, long counted, const std::map<std::string, int>& tally) {
    std::string text;
    for (const auto& [kind, count] : tally) text += " " + kind + "=" + std::to_string(count);
    std::printf("figures torture %s: %ld points, %ld runs:%s\n", what, counted, runs, text.c_str());
  }

  // A transaction with no fault armed.
  TortureOutcome faultless(const std::string& data) {
    const auto saved_arm = arm;
    const auto saved_disarm = disarm;
    arm = [](long, const char*) {};
    disarm = [] { return 0L; };
    const TortureOutcome outcome = transact(data);
    arm = saved_arm;
    disarm = saved_disarm;
    return outcome;
  }

  // A target of the seam: the nth point of call, or the nth point of all when call is null.
  struct Point {
    long nth;
    const char* call;
    std::string label;  // ", the nth call of call", for traces
  };

  // The index-th point (from 1) of a run whose points had names; by number without names.
  static Point point_at(const std::vector<std::string>& names, long index) {
    if (index < 1 || static_cast<size_t>(index) > names.size()) return {index, nullptr, ""};
    const std::string& call = names[static_cast<size_t>(index) - 1];
    const long nth = std::count(names.begin(), names.begin() + index, call);
    return {nth, call.c_str(), ", call " + std::to_string(nth) + " of " + call};
  }

  // Every system call and thread start fails in turn (EIO).
  void every_system_call(const char* transport) {
    long counted = 0;
    const auto tally = fail_each_in_turn(false, counted);
    print((std::string(transport) + " system calls (EIO)").c_str(), counted, tally);
  }

  // An interruption at any call still ends in the reply.
  void interruption_anywhere(const char* transport) {
    arm = [](long nth, const char* call) { qov_sys::fault::arm({nth, false, EINTR, false, call}); };
    long counted = 0;
    const auto tally = fail_each_in_turn(true, counted);
    print((std::string(transport) + " system calls (EINTR once)").c_str(), counted, tally);
  }

  // A read or write of one byte at any point still ends in the reply.
  void one_byte_anywhere(const char* transport) {
    arm = [](long nth, const char* call) { qov_sys::fault::arm({nth, false, EIO, true, call}); };
    long counted = 0;
    const auto tally = fail_each_in_turn(true, counted);
    print((std::string(transport) + " transfers (one byte)").c_str(), counted, tally);
  }

  // Every allocation fails in turn, or every stride-th where that makes more than most_runs.
  void every_allocation(const char* transport, long most_runs = 1000) {
    arm = [](long nth, const char*) { fail_allocation(nth); };
    disarm = stop_failing_allocations;
    named = false;  // allocations have no names: counted
    long counted = 0;
    const auto tally = fail_each_in_turn(false, counted, most_runs);
    print((std::string(transport) + " allocations").c_str(), counted, tally);
  }

  // A host near its limits: every call from the nth on fails until the fault is lifted, after
  // which the library works on without a new initialisation.
  void every_call_from_the_nth_on() {
    long counted = 0;
    transact("count", 0, &counted);
    const std::vector<std::string> names = qov_sys::fault::met();
    for (long index : {1L, counted / 2, counted}) {
      const Point point = point_at(names, index);
      SCOPED_TRACE("failing from point " + std::to_string(index) + point.label);
      arm = [](long from, const char* call) {
        qov_sys::fault::arm({from, true, EAGAIN, false, call});
      };
      for (const char* round : {"sticky", "still"}) {
        const TortureOutcome outcome =
            transact(round + std::to_string(index), point.nth, nullptr, point.call);
        if (outcome.reply.empty() && outcome.code == 0) {
          EXPECT_EQ(outcome.message, "");
        }
      }
      EXPECT_EQ(faultless("lifted" + std::to_string(index)).reply, approved);
    }
  }

  std::string dir;
  std::unique_ptr<ChildProcess> terminal;
  Resources baseline{0, 0};
  // The runs of the last fail_each_in_turn.
  long runs = 0;
  // The reply the terminal approves every request with.
  std::string approved = "{\"result\":\"APPROVED\",\"code\":\"00\"}";
  // Arms the fault of the test at the nth point of call (all points when null; 0: only count);
  // lifts it, returning the count.
  std::function<void(long, const char*)> arm = [](long nth, const char* call) {
    qov_sys::fault::arm({nth, false, EIO, false, call});
  };
  bool named = true;  // the points are the seam's, which have names
  std::function<long()> disarm = qov_sys::fault::disarm;
};

}  // namespace qov_test
