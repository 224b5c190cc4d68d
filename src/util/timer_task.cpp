#include "util/timer_task.h"

#include <chrono>
#include <cstdio>

#include "util/posix.h"

namespace {

void trace(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Now plus tick, saturated: a huge time-out must wait for ever rather than overflow the
// clock's count and fire at once.
std::chrono::steady_clock::time_point tick_deadline(std::chrono::milliseconds tick) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  return tick < room ? now + tick : Clock::time_point::max();
}

}  // namespace

TimerTask::TimerTask(unsigned long timeout, bool verbose, const std::function<void()>& callback)
    : timeout(timeout), callback(callback), release(std::make_shared<Release>()), verbose(verbose) {
  qov_sys::fault::thread_start();
  std::thread thread([this, done = release] {
    std::function<void()> fire = wait_for_timeout();
    {
      std::lock_guard<std::mutex> lock(done->mutex);
      done->released = true;  // from here on the task may be gone
    }
    done->condition.notify_all();
    // An exception leaving this thread would end the host's process.
    try {
      if (fire) fire();
    } catch (...) {
    }
  });
  thread.detach();
}

TimerTask::~TimerTask() {
  cancel_timer();
  wait_until_released();
  if (verbose) trace("~TimerTask()");
}

void TimerTask::cancel_timer() {
  std::function<void()> dropped;
  std::lock_guard<std::mutex> lock(mutex);
  dropped.swap(callback);
  condition.notify_all();
  // dropped is destroyed after the lock is released, so a callable's destructor cannot
  // deadlock on it.
}

bool TimerTask::is_finished() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (callback) return false;
  }
  std::lock_guard<std::mutex> lock(release->mutex);
  return release->released;
}

void TimerTask::wait_until_released() {
  std::unique_lock<std::mutex> lock(release->mutex);
  release->condition.wait(lock, [this] { return release->released; });
}

std::function<void()> TimerTask::wait_for_timeout() {
  std::unique_lock<std::mutex> lock(mutex);
  const std::chrono::milliseconds tick(timeout / 10);
  for (int ticks = 10; ticks > 0; --ticks) {
    if (!callback) return nullptr;
    if (verbose) trace("TimerTask: ticking");
    // Deadline, cancel or spurious wake-up: each ends one tick.
    condition.wait_until(lock, tick_deadline(tick));
  }
  if (!callback) return nullptr;
  if (verbose) trace("TimerTask: timeout");
  return callback;
}
