/*
 * Runs TimerTask on real threads and real time to check when its callback fires, what a cancel
 * prevents, which lines the verbose mode prints and how early the owner may destroy the task.
 * Callbacks report through a Record, promises, a shared gate or atomics, and the test thread waits
 * on these with a limit, so a timer that never answers fails the test instead of hanging it. Where
 * calls are counted, the task is cancelled and destroyed first, so that a late call would still
 * show in the count.
 */
#include "util/timer_task.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "util/posix.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Generous bound for anything that should happen "at once": only there to stop a hang.
constexpr auto PATIENCE = 10s;

// What the timer's callback saw; shared with the callback so it outlives the task.
struct Record {
  // Guards calls, thread and when. A test may read thread and when without locking only after
  // wait_for_call() has returned true, because that lock makes the callback's writes visible.
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  std::thread::id thread;
  Clock::time_point when;

  // The returned lambda holds a bare pointer to this Record, not a copy. Tests therefore declare
  // the Record before the task: locals go in reverse order, so the task is destroyed first even
  // when an ASSERT leaves early.
  std::function<void()> callback() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      thread = std::this_thread::get_id();
      when = Clock::now();
      changed.notify_all();
    };
  }

  bool wait_for_call() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate looks at calls, so a callback that ran before this wait began still counts and
    // a spurious wake-up does not.
    return changed.wait_for(lock, PATIENCE, [this] { return calls > 0; });
  }

  int call_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

// Polls once a millisecond. The flag is read before the clock, so a task that has already finished
// returns true without sleeping.
bool wait_until_finished(TimerTask& task) {
  const auto give_up = Clock::now() + PATIENCE;
  while (!task.is_finished()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Sends standard output into a pipe from construction until finish().
class StdoutCapture {
 public:
  StdoutCapture() {
    // Text still in stdio's buffer would otherwise be flushed into the pipe later and pass for
    // captured output.
    std::fflush(stdout);
    // Asks for a descriptor of 3 or above, so the saved copy cannot take the place of a closed
    // standard one.
    saved_.reset(::fcntl(1, F_DUPFD_CLOEXEC, 3));
    int ends[2];
    if (saved_ && ::pipe2(ends, O_CLOEXEC) == 0) {
      // Once ends[1] is copied to descriptor 1 and closed, descriptor 1 is the only write end.
      // finish() depends on that: restoring descriptor 1 is what gives the reader its end of file.
      read_end_.reset(ends[0]);
      ::dup2(ends[1], 1);
      ::close(ends[1]);
    }
  }

  // Restores standard output when a failed ASSERT leaves the test early. After an explicit
  // finish() saved_ is empty, so this second call only returns the text.
  ~StdoutCapture() { finish(); }

  bool ok() const { return static_cast<bool>(read_end_); }

  // Reads until the captured text holds count line ends; false if they do not come.
  bool wait_for_lines(size_t count) {
    const auto deadline = qov_sys::Deadline::after(std::chrono::milliseconds(PATIENCE));
    // Counts over all text captured so far, so lines that arrived with an earlier read are
    // included. A count of 0 succeeds without touching the pipe.
    while (std::count(text_.begin(), text_.end(), '\n') < static_cast<long>(count)) {
      if (qov_sys::wait_fd(read_end_.get(), POLLIN, deadline) <= 0 || !read_some()) return false;
    }
    return true;
  }

  // Puts standard output back and returns everything written to it meanwhile.
  std::string finish() {
    if (saved_) {
      // Must come before descriptor 1 is switched back, or buffered text would go to the real
      // output and be missing from the capture.
      std::fflush(stdout);
      ::dup2(saved_.get(), 1);
      saved_.reset();
      // The pipe's only writer is gone: read to its end.
      const auto deadline = qov_sys::Deadline::after(std::chrono::milliseconds(PATIENCE));
      while (qov_sys::wait_fd(read_end_.get(), POLLIN, deadline) > 0 && read_some()) {
      }
    }
    return text_;
  }

 private:
  bool read_some() {
    char buffer[256];
    const ssize_t n = qov_sys::retry_eintr(
        "read", [&] { return ::read(read_end_.get(), buffer, sizeof buffer); });
    // Zero is the end of the pipe and a negative value an error; both end the caller's loop.
    if (n <= 0) return false;
    text_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  qov_sys::UniqueFd saved_;
  qov_sys::UniqueFd read_end_;
  std::string text_;
};

std::string ticking(int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += "TimerTask: ticking\n";
  return text;
}

TEST(TimerTask, FiresOnceAfterTheTimeoutOnItsOwnThread) {
  Record record;
  const auto start = Clock::now();
  auto task = std::make_unique<TimerTask>(300, false, record.callback());
  ASSERT_TRUE(record.wait_for_call());
  // Ten ticks of 30 ms; a spurious wake-up may cut one tick short, nothing more.
  EXPECT_GE(record.when - start, 270ms);
  EXPECT_NE(record.thread, std::this_thread::get_id());
  EXPECT_FALSE(task->is_finished());  // fired, but still holding its callback
  task->cancel_timer();
  EXPECT_TRUE(task->is_finished());
  task.reset();
  EXPECT_EQ(record.call_count(), 1);
}

TEST(TimerTask, CancelBeforeTheEndNeverFires) {
  struct Case {
    unsigned long timeout;
    std::chrono::milliseconds cancel_after;
  };
  // The ULONG_MAX rows catch arithmetic that wraps: a time-out turned into a short one would let
  // the callback run and make the count 1.
  const Case cases[] = {
      {1000, 0ms},       // right after construction
      {5000, 100ms},     // inside the first tick
      {ULONG_MAX, 0ms},  // the largest time-out
      {ULONG_MAX, 100ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.timeout << " ms, cancelled after " << c.cancel_after.count() << " ms");
    Record record;
    auto task = std::make_unique<TimerTask>(c.timeout, false, record.callback());
    std::this_thread::sleep_for(c.cancel_after);
    task->cancel_timer();
    task->cancel_timer();  // harmless twice
    ASSERT_TRUE(wait_until_finished(*task));
    EXPECT_TRUE(task->is_finished());
    task.reset();
    EXPECT_EQ(record.call_count(), 0);
  }
}

TEST(TimerTask, EmptyCallableIsDoneAtOnce) {
  // Nothing cancels this task: with no callback to hold, it has to report itself finished.
  TimerTask task(1000, false, std::function<void()>());
  EXPECT_TRUE(wait_until_finished(task));
}

TEST(TimerTask, TraceLinesAndCancelByTick) {
  // The number of tick lines does not depend on the time-out: 5 ms gives 5 / 10 = 0 ms per tick
  // and 50 ms gives 5 ms, and both print ten.
  const std::string fired = ticking(10) + "TimerTask: timeout\n~TimerTask()\n";
  struct Case {
    const char* name;
    unsigned long timeout;
    bool verbose;
    int cancel_after_lines;  // -1: let it fire, then cancel
    std::string expected;
    int calls;
  };
  // A tick's line marks its start. With 2000 ms a tick lasts 200 ms, so the tenth line leaves
  // about that long to cancel before the time-out.
  const Case cases[] = {
      {"fires, 5 ms: ten zero-length ticks", 5, true, -1, fired, 1},
      {"fires, 50 ms", 50, true, -1, fired, 1},
      {"quiet", 5, false, -1, "", 1},
      {"quiet, cancelled at once", 1000, false, 0, "", 0},
      {"cancelled in the first tick", 5000, true, 1, ticking(1) + "~TimerTask()\n", 0},
      {"cancelled in the last tick", 2000, true, 10, ticking(10) + "~TimerTask()\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record record;
    std::string output;
    bool reached = true;
    {
      StdoutCapture capture;
      ASSERT_TRUE(capture.ok());
      auto task = std::make_unique<TimerTask>(c.timeout, c.verbose, record.callback());
      // Kept in a variable and checked after the block, since a failure message printed here would
      // end up in the captured output.
      reached = c.cancel_after_lines < 0 ? record.wait_for_call()
                                         : capture.wait_for_lines(c.cancel_after_lines);
      task->cancel_timer();
      // The wait stands on the left of && so that it runs even when reached is already false.
      reached = wait_until_finished(*task) && reached;
      // Destroyed while the capture is still active, because the destructor's line belongs to the
      // expected text.
      task.reset();
      output = capture.finish();
    }
    EXPECT_TRUE(reached);
    EXPECT_EQ(output, c.expected);
    EXPECT_EQ(record.call_count(), c.calls);
  }
}

TEST(TimerTask, CallbackMayCancelItsOwnTaskAndSeeItFinished) {
  // The callback may start before make_unique has returned and task is set, so it gets the pointer
  // through this promise.
  std::promise<TimerTask*> task_ready;
  std::shared_future<TimerTask*> task_of = task_ready.get_future().share();
  std::promise<bool> finished_inside;
  auto task = std::make_unique<TimerTask>(20, false, [&] {
    if (task_of.wait_for(PATIENCE) != std::future_status::ready) return;
    TimerTask* self = task_of.get();
    self->cancel_timer();
    finished_inside.set_value(self->is_finished());
  });
  task_ready.set_value(task.get());
  std::future<bool> seen = finished_inside.get_future();
  ASSERT_EQ(seen.wait_for(PATIENCE), std::future_status::ready);
  EXPECT_TRUE(seen.get());
  EXPECT_TRUE(task->is_finished());
}

TEST(TimerTask, OwnerMayDestroyTheTaskWhileTheCallbackCopyRuns) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false, released = false, done = false;
    long sum = 0;
  };
  // Owned by both the test and the callback, so the gate lasts until the later of the two is done
  // with it.
  auto gate = std::make_shared<Gate>();
  std::vector<long> payload(1000);
  std::iota(payload.begin(), payload.end(), 1);
  auto task = std::make_unique<TimerTask>(10, false, [gate, payload] {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->started = true;
    gate->changed.notify_all();
    // Waiting releases the mutex, which lets the test see started and later set released.
    gate->changed.wait_for(lock, PATIENCE, [&] { return gate->released; });
    // The task is gone by now; what the callback holds is its own copy.
    gate->sum = std::accumulate(payload.begin(), payload.end(), 0L);
    gate->done = true;
    gate->changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, PATIENCE, [&] { return gate->started; }));
  }
  task->cancel_timer();
  ASSERT_TRUE(wait_until_finished(*task));
  task.reset();
  std::unique_lock<std::mutex> lock(gate->mutex);
  // Set only after task.reset(), which forces the sum to be computed once the task no longer
  // exists.
  gate->released = true;
  gate->changed.notify_all();
  ASSERT_TRUE(gate->changed.wait_for(lock, PATIENCE, [&] { return gate->done; }));
  // The payload is 1 to 1000, so an intact copy sums to 500500.
  EXPECT_EQ(gate->sum, 1000L * 1001 / 2);
}

// The connectors' pattern: the callback cancels on the timer thread while the owner, on
// another, destroys the task the moment it reports finished.
TEST(TimerTask, CancelInsideTheCallbackRacesWithDestruction) {
  // Repeated because each round may interleave the two threads differently; the zero time-out
  // brings the callback close to the construction.
  for (int round = 0; round < 200; ++round) {
    std::atomic<TimerTask*> self{nullptr};
    std::atomic<bool> cancelled{false};
    auto task = std::make_unique<TimerTask>(0, false, [&self, &cancelled] {
      const auto give_up = Clock::now() + PATIENCE;
      while (self.load() == nullptr && Clock::now() < give_up) std::this_thread::yield();
      if (TimerTask* t = self.load()) t->cancel_timer();
      cancelled.store(true);
    });
    self.store(task.get());
    const auto give_up = Clock::now() + PATIENCE;
    while (!task->is_finished() && Clock::now() < give_up) std::this_thread::yield();
    ASSERT_TRUE(task->is_finished());
    // is_finished() may turn true while cancel_timer() is still running on the timer thread, so
    // this destruction can overlap the end of that call.
    task.reset();
    while (!cancelled.load() && Clock::now() < give_up) std::this_thread::yield();
    // The callback refers to self and cancelled, which are locals of this round, so the round must
    // not end before it has made its last store.
    ASSERT_TRUE(cancelled.load());
  }
}

}  // namespace
