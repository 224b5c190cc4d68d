// A one-shot time-out timer with a detached thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// Calls a callback on its own thread once the time-out has elapsed, unless cancelled first.
// The timer thread keeps its own share of everything it touches, so the task may be destroyed
// at any moment, even from inside the callback, without waiting for that thread to wake.
class TimerTask {
 public:
  // Starts counting timeout milliseconds at once, in ten equal ticks; throws std::system_error
  // when the thread cannot be started, and then nothing runs.
  TimerTask(unsigned long timeout, bool verbose, const std::function<void()>& callback);

  // Cancels and lets go; never waits for the timer thread.
  ~TimerTask();

  TimerTask(const TimerTask&) = delete;
  TimerTask& operator=(const TimerTask&) = delete;

  // Drops the callback and wakes the timer thread; never waits for it, harmless when repeated.
  void cancel_timer();

  // False while a callback is stored; afterwards, whether the timer thread is done with it.
  bool is_finished();

 private:
  // What the timer thread and the task share; the thread holds it until its last step.
  struct Shared {
    std::mutex mutex;
    std::condition_variable condition;
    uint64_t timeout;
    std::function<void()> callback;
    bool finished = false;  // the timer thread has dropped or taken the callback
    bool verbose;
  };

  // Runs the ticks; returns the callback to fire, or an empty one when cancelled.
  static std::function<void()> wait_for_timeout(Shared& shared);

  std::shared_ptr<Shared> shared;
};
