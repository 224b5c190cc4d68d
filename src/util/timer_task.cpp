#include "util/timer_task.h"

#include <chrono>
#include <cstdio>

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
    : timeout(timeout), callback(callback), finished(false), verbose(verbose) {
  thread = std::thread(&TimerTask::wait_then_call, this);
  thread.detach();
}

TimerTask::~TimerTask() {
  cancel_timer();
  if (verbose) trace("~TimerTask()");
}

void TimerTask::cancel_timer() {
  std::function<void()> dropped;
  std::lock_guard<std::mutex> lock(mutex);
  dropped.swap(callback);
  // Woken under the lock: once it is released, the timer thread may finish and the owner
  // destroy the task, so a later notify could touch a destroyed condition variable.
  condition.notify_all();
  // dropped is destroyed after the lock is released, so a callable's destructor cannot
  // deadlock on it.
}

bool TimerTask::is_finished() {
  std::lock_guard<std::mutex> lock(mutex);
  if (callback) return false;
  return finished.load();
}

void TimerTask::wait_then_call() {
  std::unique_lock<std::mutex> lock(mutex);
  const std::chrono::milliseconds tick(timeout / 10);
  for (int ticks = 10; ticks > 0; --ticks) {
    if (!callback) {
      lock.unlock();
      finished.store(true);  // last access to the task
      return;
    }
    if (verbose) trace("TimerTask: ticking");
    // Deadline, cancel or spurious wake-up: each ends one tick.
    condition.wait_until(lock, tick_deadline(tick));
  }
  if (!callback) {
    lock.unlock();
    finished.store(true);  // last access to the task
    return;
  }
  if (verbose) trace("TimerTask: timeout");
  std::function<void()> fire = callback;
  finished.store(true);
  lock.unlock();  // last access to the task
  fire();
}
