// A one-shot time-out timer with a detached thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Calls a callback on its own thread once the time-out has elapsed, unless cancelled first.
// Destroying the task waits until the timer thread has let go of it (never for the callback
// itself), so an owner may destroy it at any moment, even from inside the callback.
class TimerTask {
 public:
  // Starts counting timeout milliseconds at once, in ten equal ticks; throws std::system_error
  // when the thread cannot be started, and then nothing runs.
  TimerTask(unsigned long timeout, bool verbose, const std::function<void()>& callback);

  // Cancels, then waits until the timer thread no longer touches the task.
  ~TimerTask();

  TimerTask(const TimerTask&) = delete;
  TimerTask& operator=(const TimerTask&) = delete;

  // Drops the callback and wakes the timer thread; never waits for it, harmless when repeated.
  void cancel_timer();

  // False while a callback is stored; afterwards, whether the timer thread is done with the task.
  bool is_finished();

  // Blocks until the timer thread is done with the task; call after cancel_timer or a firing.
  void wait_until_released();

 private:
  // Signalled by the timer thread after its last access to the task; shared with that thread,
  // so it outlives the task and the owner can sleep on it instead of polling.
  struct Release {
    std::mutex mutex;
    std::condition_variable condition;
    bool released = false;
  };

  // Runs the ticks; returns the callback to fire, or an empty one when cancelled.
  std::function<void()> wait_for_timeout();

  std::mutex mutex;
  std::condition_variable condition;
  uint64_t timeout;
  std::function<void()> callback;
  std::shared_ptr<Release> release;
  bool verbose;
};
