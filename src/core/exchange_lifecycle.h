// The lifecycle of one transport unit's exchanges, shared by both transports: the state of the
// exchange, the stop requested of it, the reading-thread and timer registrations, the reader's
// one decision and the one report each exchange ends with.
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
// timer only requests the time-out stop, a cancel only requests its stop.
class ExchangeLifecycle {
 public:
  // idle -> sending -> sent (request delivered, reply awaited) -> reading -> idle; a send that
  // fails goes back to idle, a read may also start from idle (no send before it).
  enum class State { idle, sending, sent, reading };

  // Why the exchange is to stop; none while it may go on. Held until the next send.
  enum class Stop { none, timeout, cancel, release, send_failed };

  // How a read ends, as its reader decides at the end of one of its waits.
  enum class Outcome { going_on, reply, failure, timeout, stall, called_off };

  // How a send's own step went: the request went out whole, the step failed and reported it,
  // or a stop called it off.
  enum class Sent { delivered, failed, called_off };

  // What the reader knows at the end of one of its waits.
  struct Progress {
    bool bytes = false;    // bytes of the reply are in hand
    bool ended = false;    // the terminal closed, the receive failed or a quiet window passed
    bool stalled = false;  // bytes came, then nothing for the time-out since the last one
    bool gone = false;     // the connection or port was closed under the reader
  };

  // The name of state, for tracing.
  static const char* name(State state);

  // The name of stop, for tracing.
  static const char* name(Stop stop);

  // The name of outcome, for tracing.
  static const char* name(Outcome outcome);

  // Idle, with nothing registered.
  ExchangeLifecycle();

  // Releases the timer, which never reports afterwards.
  ~ExchangeLifecycle();

  ExchangeLifecycle(const ExchangeLifecycle&) = delete;
  ExchangeLifecycle& operator=(const ExchangeLifecycle&) = delete;

  // The state of the exchange at this moment.
  State state() const;

  // The stop requested of the exchange, or none.
  Stop stop_reason() const { return signal->stop.load(); }

  // The registered timer, or null; to be read only while no exchange runs.
  const std::unique_ptr<TimerTask>& timer_registration() const { return timer; }

  // The registered reading thread, or null; to be read only while no exchange runs.
  const std::shared_ptr<std::thread>& reader_registration() const { return reader; }

  // Up whenever a stop is requested, lowered when a send or a read starts; readers and sends
  // look at it without the lock.
  const std::atomic<bool>& timeout_flag() const { return signal->flag; }

  // Host thread: a send, holding send_claim throughout. While a read runs it is refused (busy
  // runs); otherwise step runs as a new exchange in the sending state and tells how it went. A
  // failed step calls off the read that would follow; a failure escaping the step runs teardown
  // and goes to report. A stop that met the end of the send runs teardown once the claim is let
  // go, unless a read owns the exchange by then. True when the request was delivered.
  template <typename Step, typename Busy, typename Teardown, typename Report>
  bool run_send(Step&& step, Busy&& busy, Teardown&& teardown, Report&& report) noexcept;

  // Sending a new exchange, with no stop; false, changing nothing, while a read runs. Hold
  // send_claim.
  bool open_transaction();

  // The send's step ended as sent tells: delivered moves to sent, failed finishes the exchange
  // and calls off the read that would follow. Hold send_claim.
  void end_send(Sent sent);

  // True while a read runs or its reading thread is registered.
  bool is_job_still_running() const;

  // Requests the cancel stop and releases the timer; the next read is called off until a send.
  // Then runs teardown, if given, under the send claim when no send or read owns the exchange.
  void cancel(const std::function<void()>& teardown = nullptr);

  // Runs close under the send claim when a stop left what a send opened and no send or read
  // owns it now; back to idle.
  void close_if_cancelled(const std::function<void()>& close);

  // Releases the registered timer at once; once released it never requests a stop.
  void cancel_timer();

  // Ends the registered read as a cancel does and returns once its thread has been joined.
  void cancel_reading_thread();

  // Requests the release stop, ends any read, then runs teardown holding the send claim.
  void release(const std::function<void()>& teardown);

  // The reader's one decision: bytes in hand belong to the reply whatever stop was requested;
  // before any byte the time-out is the time-out and any other stop calls the read off.
  Outcome decide(const Progress& progress) const;

  // The exchange's one report is about to go out; a second one is a fault of the caller.
  void finish(Outcome outcome);

  // Host thread: waits for a send on another thread to end; then, when ready() holds, runs
  // entry on a reading thread of its own and returns once it has been joined. A read running
  // on another thread is waited for instead, its outcome being this wait's; a requested stop
  // runs teardown; a thread that cannot start runs teardown and hands its failure to report.
  // Both run under the send claim.
  template <typename Ready, typename Entry, typename Teardown, typename Report>
  void read_on_thread(Ready&& ready, Entry&& entry, Teardown&& teardown, Report&& report);

  // Reader: runs read; a failure escaping it runs close and goes to report unless the exchange
  // has reported or was called off. Releases the timer on the way out; nothing escapes.
  template <typename Read, typename Close, typename Report>
  void run_read(Read&& read, Close&& close, Report&& report) noexcept;

  // Reader: registers a timer that requests the time-out stop when timeout (ms) elapses.
  void start_timer(int timeout);

  // Reader: true once the time-out stop has been requested.
  bool timed_out() const { return stop_reason() == Stop::timeout; }

  // Reader: returns once a stop is requested.
  void wait_for_timeout_flag();

  // Tests: runs on the timer's thread right after it requested the time-out stop.
  void set_after_time_out(std::function<void()> hook);

  // Held by a send for its whole course, by a wait while it starts its read and by a release
  // while it tears down; letting it go ends the send (close_transaction). Lockable like a mutex.
  class SendClaim {
   public:
    // The claim of lifecycle.
    explicit SendClaim(ExchangeLifecycle& lifecycle) : lifecycle(lifecycle) {}

    // Waits until no other send, wait or release holds the claim, then holds it.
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
  // How a wait's start went.
  enum class Start { started, joined, called_off, refused };

  // A send ends (its claim is let go): a send that did not deliver goes back to idle.
  void close_transaction();

  // What the timer's thread touches; it holds its own share, so a late timer finds it alive.
  struct Signal {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> flag{false};
    std::atomic<Stop> stop{Stop::none};
    const void* armed = nullptr;  // the token of the registered timer, or null
    std::function<void()> after_time_out;
  };

  // The registered timer's callback: requests the time-out stop if token is still armed.
  static void time_out(const std::shared_ptr<Signal>& signal, const void* token);

  // Requests stop; a time-out never replaces another stop. Needs the lock.
  static void request_stop(Signal& signal, Stop stop);

  // Clears the stop and lowers the flag. Needs the lock.
  void clear_stop();

  // Changes the state to to, tracing it in debug builds; an illegal transition is a fault of
  // the caller. Needs the lock.
  void move(State to);

  // A new exchange begins: nothing reported yet. Needs the lock.
  void begin_exchange();

  // True when the requested stop calls a read off before it starts.
  bool read_called_off() const;

  // Takes the timer out of its registration, disarmed, for the caller to destroy outside the
  // lock. Needs the lock.
  std::unique_ptr<TimerTask> take_timer();

  // Waits for a read still registered (joined), or registers the thread start() makes and
  // moves to reading (started); called_off when a stop is pending. Throws what start() throws,
  // registering nothing. Hold send_claim.
  Start register_reader(const std::function<std::shared_ptr<std::thread>()>& start,
                        std::shared_ptr<std::thread>& thread);

  // The exchange ends with no read: a request sent goes back to idle.
  void end_without_read();

  // Runs the connector's teardown; what it throws goes no further.
  template <typename Teardown>
  static void run_teardown(Teardown&& teardown) noexcept {
    try {
      teardown();
    } catch (...) {
    }
  }

  // Clears the registration of thread, joined, and moves back to idle.
  void unregister_reader(const std::shared_ptr<std::thread>& thread);

  // Reader on a thread the host did not start: moves to reading; true when it did.
  bool enter_direct_read();

  // Reader: releases the timer; a direct read moves back to idle.
  void leave_read(bool direct) noexcept;

  // Whether a failure escaping the read is to be reported, taking the report when it is.
  bool takes_failure_report();

  std::shared_ptr<Signal> signal;
  State current = State::idle;
  bool finished = false;  // the exchange has made its report
  std::unique_ptr<TimerTask> timer;
  std::shared_ptr<std::thread> reader;
};

// Whether an illegal transition or a second report aborts: always in debug builds; in release
// builds only in the static library the tests link, never in the shipped library.
bool abort_on_illegal_transition();

template <typename Ready, typename Entry, typename Teardown, typename Report>
void ExchangeLifecycle::read_on_thread(Ready&& ready, Entry&& entry, Teardown&& teardown,
                                       Report&& report) {
  std::unique_lock<SendClaim> claim(send_claim);  // a send on another thread ends first
  if (!ready()) return;
  std::shared_ptr<std::thread> thread;
  Start start;
  try {
    start = register_reader([&] { return std::make_shared<std::thread>(entry); }, thread);
  } catch (...) {
    // No reader (a host at its thread limit, or no memory): the wait ends with the cause.
    const PosConnectorException failure = current_internal_error();
    run_teardown(teardown);
    finish(Outcome::failure);
    report(failure);
    end_without_read();
    return;
  }
  if (start == Start::called_off) {
    run_teardown(teardown);
    end_without_read();
  }
  if (start != Start::started) return;
  claim.unlock();  // a release must be able to end this read, a send to find the job running
  thread->join();
  unregister_reader(thread);
}

template <typename Step, typename Busy, typename Teardown, typename Report>
bool ExchangeLifecycle::run_send(Step&& step, Busy&& busy, Teardown&& teardown,
                                 Report&& report) noexcept {
  Sent sent = Sent::failed;
  {
    const std::lock_guard<SendClaim> claim(send_claim);
    if (!open_transaction()) {
      try {
        busy();
      } catch (...) {
      }
      return false;
    }
    try {
      sent = step();
    } catch (...) {
      // Whatever fails, nothing is left open and the host hears why.
      const PosConnectorException failure = current_internal_error();
      run_teardown(teardown);
      end_send(Sent::failed);
      try {
        report(failure);
      } catch (...) {
      }
      return false;
    }
    end_send(sent);
  }
  close_if_cancelled(teardown);  // a stop that met the end of the send could not close it
  return sent == Sent::delivered;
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
      if (takes_failure_report()) report(failure);
    } catch (...) {
    }
  }
  leave_read(direct);
}

}  // namespace qov
