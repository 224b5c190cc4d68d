#include "util/timer_task.h"

#include <chrono>
#include <cstdio>

namespace {

void trace(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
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
  {
    std::lock_guard<std::mutex> lock(mutex);
    dropped.swap(callback);
  }
  condition.notify_all();
  // dropped is destroyed here, outside the lock, so a callable's destructor cannot deadlock.
}

bool TimerTask::is_finished() {
  std::lock_guard<std::mutex> lock(mutex);
  if (callback) return false;
  return finished.load();
}

void TimerTask::wait_then_call() {
  std::unique_lock<std::mutex> lock(mutex);
  const auto tick = std::chrono::milliseconds(timeout / 10);
  for (int ticks = 10; ticks > 0; --ticks) {
    if (!callback) {
      lock.unlock();
      finished.store(true);  // last access to the task
      return;
    }
    if (verbose) trace("TimerTask: ticking");
    // Deadline, cancel or spurious wake-up: each ends one tick.
    condition.wait_until(lock, std::chrono::steady_clock::now() + tick);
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
