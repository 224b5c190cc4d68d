#include "util/timer_task.h"

#include <chrono>
#include <cstdio>
#include <thread>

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
    : shared(std::make_shared<Shared>()) {
  shared->timeout = timeout;
  shared->callback = callback;
  shared->verbose = verbose;
  qov_sys::fault::thread_start();
  std::thread thread([state = shared] {
    const std::function<void()> fire = wait_for_timeout(*state);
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
  if (shared->verbose) trace("~TimerTask()");
}

void TimerTask::cancel_timer() {
  std::function<void()> dropped;
  std::lock_guard<std::mutex> lock(shared->mutex);
  dropped.swap(shared->callback);
  shared->condition.notify_all();
  // dropped is destroyed after the lock is released, so a callable's destructor cannot
  // deadlock on it.
}

bool TimerTask::is_finished() {
  std::lock_guard<std::mutex> lock(shared->mutex);
  return !shared->callback && shared->finished;
}

std::function<void()> TimerTask::wait_for_timeout(Shared& shared) {
  std::unique_lock<std::mutex> lock(shared.mutex);
  const std::chrono::milliseconds tick(shared.timeout / 10);
  for (int ticks = 10; ticks > 0; --ticks) {
    if (!shared.callback) break;
    if (shared.verbose) trace("TimerTask: ticking");
    // A tick ends at its deadline or at a cancel; a spurious wake-up waits on.
    shared.condition.wait_until(lock, tick_deadline(tick), [&shared] { return !shared.callback; });
  }
  shared.finished = true;
  if (!shared.callback) return nullptr;
  if (shared.verbose) trace("TimerTask: timeout");
  return shared.callback;
}
