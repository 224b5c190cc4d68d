// The lifecycle of one transport unit's exchanges, shared by both transports: the state of the
// exchange, the reading-thread and timer registrations and the time-out flag.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/qov_pos_exception.h"
#include "util/timer_task.h"

namespace qov {

// One per transport unit, as its process-wide state. One mutex guards everything here; the
// state changes only through move(). The reading thread is the only reporter of a read: the
// timer only raises the flag, a cancel only raises it and keeps the next read from starting.
class ExchangeLifecycle {
 public:
  // idle -> sending -> idle, idle -> reading -> idle; a cancel moves any of them to cancelled,
  // which a new send leaves and which keeps a read from starting.
  enum class State { idle, sending, reading, cancelled };

  // How a read ends, as its reader decides at the end of one of its waits.
  enum class Outcome { going_on, reply, failure, timeout, stall, called_off };

  // The name of state, for tracing.
  static const char* name(State state);

  // Idle, with nothing registered.
  ExchangeLifecycle();

  // Releases the timer, which never reports afterwards.
  ~ExchangeLifecycle();

  ExchangeLifecycle(const ExchangeLifecycle&) = delete;
  ExchangeLifecycle& operator=(const ExchangeLifecycle&) = delete;

  // The state of the exchange at this moment.
  State state() const;

  // The registered timer, or null; to be read only while no exchange runs.
  const std::unique_ptr<TimerTask>& timer_registration() const { return timer; }

  // The registered reading thread, or null; to be read only while no exchange runs.
  const std::shared_ptr<std::thread>& reader_registration() const { return reader; }

  // Raised by the time-out, by a cancel and by a release, lowered when a send or a read starts;
  // readers look at it without the lock.
  const std::atomic<bool>& timeout_flag() const { return signal->flag; }

  // Sending, lowering the flag; false, changing nothing, while a read runs. Hold send_claim.
  bool open_transaction();

  // True while a read runs or its reading thread is registered.
  bool is_job_still_running() const;

  // Raises the flag, releases the timer and keeps the next read from starting until a send.
  void cancel();

  // Runs close when a cancel left what a send opened and no send or read owns it now.
  void close_if_cancelled(const std::function<void()>& close);

  // Releases the registered timer at once; once released it never raises the flag.
  void cancel_timer();

  // Ends the registered read as a cancel does and returns once its thread has been joined.
  void cancel_reading_thread();

  // Cancels, ends any read, then runs teardown holding the send claim.
  void release(const std::function<void()>& teardown);

  // Host thread: ends a read still registered, then runs entry on a reading thread of its own
  // and returns once it has been joined; entry is to run run_read. A pending cancel keeps the
  // read from starting and runs called_off instead; a thread that cannot start hands its
  // failure to fail.
  template <typename Entry, typename CalledOff, typename Fail>
  void read_on_thread(Entry&& entry, CalledOff&& called_off, Fail&& fail);

  // Reader: runs read; a failure escaping it runs close and goes to report unless the read was
  // called off. Releases the timer on the way out; nothing escapes.
  template <typename Read, typename Close, typename Report>
  void run_read(Read&& read, Close&& close, Report&& report) noexcept;

  // Reader: registers a timer that raises the flag when timeout (ms) elapses.
  void start_timer(int timeout);

  // Reader: true once the registered timer's time-out has elapsed.
  bool timed_out() const { return signal->timed_out.load(); }

  // Reader: returns once the flag is up.
  void wait_for_timeout_flag();

  // Tests: runs on the timer's thread right after it raised the flag.
  void set_after_time_out(std::function<void()> hook);

  // Held by a send for its whole course and by a release while it tears down; letting it go
  // ends the send (close_transaction). Lockable like a mutex.
  class SendClaim {
   public:
    // The claim of lifecycle.
    explicit SendClaim(ExchangeLifecycle& lifecycle) : lifecycle(lifecycle) {}

    // Waits until no other send or release holds the claim, then holds it.
    void lock() { held.lock(); }

    // Holds the claim if it is free; true when it does.
    bool try_lock() { return held.try_lock(); }

    // Ends the send, then lets the claim go.
    void unlock() {
      lifecycle.close_transaction();
      held.unlock();
    }

   private:
    ExchangeLifecycle& lifecycle;
    std::mutex held;
  };

  SendClaim send_claim{*this};

 private:
  // A send ends (its claim is let go): back to idle, unless a cancel came while it ran.
  void close_transaction();

  // What the timer's thread touches; it holds its own share, so a late timer finds it alive.
  struct Signal {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> flag{false};
    std::atomic<bool> timed_out{false};
    const void* armed = nullptr;  // the token of the registered timer, or null
    std::function<void()> after_time_out;
  };

  // The registered timer's callback: raises the flag if token is still armed.
  static void time_out(const std::shared_ptr<Signal>& signal, const void* token);

  // Changes the state to to; an illegal transition is a fault of the caller. Needs the lock.
  void move(State to);

  // Raises the flag and wakes whoever waits for it. Needs the lock.
  void raise_flag();

  // Takes the timer out of its registration, disarmed, for the caller to destroy outside the
  // lock. Needs the lock.
  std::unique_ptr<TimerTask> take_timer();

  // Ends a read still registered, then registers the thread start() makes and moves to
  // reading; null when a cancel is pending. Throws what start() throws, registering nothing.
  std::shared_ptr<std::thread> register_reader(
      const std::function<std::shared_ptr<std::thread>()>& start);

  // Clears the registration of thread, joined, and moves back to idle unless cancelled.
  void unregister_reader(const std::shared_ptr<std::thread>& thread);

  // Reader on a thread the host did not start: moves to reading; true when it did.
  bool enter_direct_read();

  // Reader: releases the timer; a direct read moves back to idle.
  void leave_read(bool direct) noexcept;

  // Whether a failure escaping the read is to be reported.
  bool reports_failure() const;

  std::shared_ptr<Signal> signal;
  State current = State::idle;
  std::unique_ptr<TimerTask> timer;
  std::shared_ptr<std::thread> reader;
};

// Whether an illegal transition aborts: always in debug builds; in release builds only in the
// static library the tests link, never in the shipped library.
bool abort_on_illegal_transition();

template <typename Entry, typename CalledOff, typename Fail>
void ExchangeLifecycle::read_on_thread(Entry&& entry, CalledOff&& called_off, Fail&& fail) {
  std::shared_ptr<std::thread> thread;
  try {
    thread = register_reader([&] { return std::make_shared<std::thread>(entry); });
  } catch (...) {
    // No reader (a host at its thread limit, or no memory): the wait ends with the cause.
    fail(current_internal_error());
    return;
  }
  if (!thread) {
    called_off();
    return;
  }
  thread->join();
  unregister_reader(thread);
}

template <typename Read, typename Close, typename Report>
void ExchangeLifecycle::run_read(Read&& read, Close&& close, Report&& report) noexcept {
  const bool direct = enter_direct_read();
  try {
    read();
  } catch (...) {
    const PosConnectorException failure = current_internal_error();
    try {
      close();
    } catch (...) {
    }
    try {
      if (reports_failure()) report(failure);
    } catch (...) {
    }
  }
  leave_read(direct);
}

}  // namespace qov
