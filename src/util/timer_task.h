// A one-shot time-out timer with a detached thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// Calls a callback on its own thread once the time-out has elapsed, unless cancelled first.
// Owners cancel, wait until is_finished() is true, then destroy; from then on the timer thread
// no longer touches the task, even while the callback still runs.
class TimerTask {
 public:
  // Starts counting timeout milliseconds at once, in ten equal ticks.
  TimerTask(unsigned long timeout, bool verbose, const std::function<void()>& callback);

  // Cancels; only valid once is_finished() has returned true.
  ~TimerTask();

  TimerTask(const TimerTask&) = delete;
  TimerTask& operator=(const TimerTask&) = delete;

  // Drops the callback and wakes the timer thread; never waits for it, harmless when repeated.
  void cancel_timer();

  // False while a callback is stored; afterwards, whether the timer thread is done with the task.
  bool is_finished();

 private:
  void wait_then_call();

  std::mutex mutex;
  std::condition_variable condition;
  uint64_t timeout;
  std::function<void()> callback;
  std::thread thread;
  std::atomic<bool> finished;
  bool verbose;
};
