// The lifecycle of one transport unit's exchanges, shared by both transports: the send claim,
// the reading-thread and timer registrations, the time-out flag and who reports each read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/qov_pos_exception.h"
#include "util/timer_task.h"

namespace qov {

// One per transport unit, as its process-wide state. One mutex guards everything here and one
// condition variable announces every change; the state changes only through move(), which
// checks the transition. Callbacks of the connector never run under the mutex.
//
// A read goes from reading to whoever reports it: the reader (a reply or its failure), the
// time-out (which first elapses, and under after_read_window may still be overtaken by the
// reader), or nobody (the read ended quietly: a cancel or a release). It is done once whoever
// reports has reported, and back to idle once its thread has been joined. A read registered
// under a number lets a late timer of an earlier read tell itself apart.
class ExchangeLifecycle {
 public:
  enum class State { idle, sending, reading, elapsed, by_reader, by_timeout, by_nobody, done };

  // When a time-out that has elapsed takes the outcome from the reader.
  enum class TimeoutRule {
    at_once,            // at once; the raised flag then ends the read
    after_read_window,  // once the reader has let its timer go, unless it took the outcome first
  };

  // Held by a send for its whole course, and by a release while it tears down, so that a
  // release waits for a send in progress; lockable like a mutex.
  class SendClaim {
   public:
    // The claim of lifecycle.
    explicit SendClaim(ExchangeLifecycle& lifecycle) : lifecycle(lifecycle) {}

    // Waits until no other send or release holds the claim, then holds it.
    void lock() { lifecycle.claim_send(); }

    // Lets the claim go.
    void unlock() { lifecycle.end_send(); }

   private:
    ExchangeLifecycle& lifecycle;
  };

  // Idle, with nothing registered; rule decides how the time-out meets the reader.
  explicit ExchangeLifecycle(TimeoutRule rule) : rule(rule) {}

  // Releases the timer and returns once no time-out of this lifecycle runs on a timer's thread.
  ~ExchangeLifecycle();

  ExchangeLifecycle(const ExchangeLifecycle&) = delete;
  ExchangeLifecycle& operator=(const ExchangeLifecycle&) = delete;

  // The state of the exchange at this moment.
  State state() const;

  // The registered timer, or null; to be read only while no exchange runs.
  const std::unique_ptr<TimerTask>& timer_registration() const { return timer; }

  // The registered reading thread, or null; to be read only while no exchange runs.
  const std::shared_ptr<std::thread>& reader_registration() const { return reader; }

  // Raised by the time-out and by a cancel, lowered when a read is registered; readers look at
  // it without the lock.
  const std::atomic<bool>& timeout_flag() const { return flag; }

  // Sending, holding the claim: a new transaction, so a read may start again after a cancel.
  void open_transaction();

  // Sending: true, lowering the flag, unless a cancel or release came since the send began; a
  // send that gets false delivers nothing and reports nothing.
  bool begin_send();

  // Keeps the read of this transaction from starting: the send failed, nothing is to be read.
  void call_off_read();

  // Runs close when a cancel or release called the read off and neither a send nor a read owns
  // what they opened (a listener left by a send whose reply was never waited for).
  void close_if_called_off(const std::function<void()>& close);

  // True while a timer guards a wait or a reading thread is registered.
  bool is_job_still_running() const;

  // Keeps a read that has not started from starting, raises the flag and releases the timer.
  void cancel();

  // Releases the registered timer, waiting until its thread has let go of it; once only.
  void cancel_timer();

  // Ends the registered read as a cancel does, joins its thread and clears the registration.
  void cancel_reading_thread();

  // Ends any read and any send (a send watching the flag gives up), then runs teardown holding
  // the send claim; nothing starts a read until the next send.
  void release(const std::function<void()>& teardown);

  // Host thread: ends a read still registered, then runs entry on a reading thread of its own
  // and returns once it has ended; entry is to run run_read. A cancel or release since the last
  // send keeps the read from starting and runs called_off instead (to close what the read would
  // have closed); a thread that cannot start hands its failure to fail.
  template <typename Entry, typename CalledOff, typename Fail>
  void read_on_thread(Entry&& entry, CalledOff&& called_off, Fail&& fail);

  // Opens a read, runs read, then ends the read once a time-out that took it has reported. A
  // failure escaping read runs close, and goes to report unless a cancel or the time-out came
  // first. Nothing escapes.
  template <typename Read, typename Close, typename Report>
  void run_read(Read&& read, Close&& close, Report&& report) noexcept;

  // Reader: registers the timer of this read, which calls report on its own thread when the
  // time-out (ms) takes the outcome.
  void start_timer(int timeout, const std::function<void()>& report);

  // Reader: true when it holds the outcome, taking it unless the time-out has.
  bool take_for_reader();

  // Reader: true once the time-out has elapsed and has not been overtaken.
  bool elapsed() const;

  // Reader, ending without a word: a time-out that has not elapsed yet never reports.
  void end_quietly();

  // Returns once the time-out flag is up.
  void wait_for_timeout_flag();

  SendClaim send_claim{*this};

 private:
  // Changes the state to to when the transition is allowed; true when it was. Needs the lock.
  bool move(State to);

  // Raises the flag and wakes whoever waits for it. Needs the lock.
  void raise_flag();

  // The time-out's part, on the timer's thread, for the read numbered read.
  void time_out(uint64_t read, const std::function<void()>& report) noexcept;

  // Elapsed to by_timeout, raising the flag. Needs the lock.
  void take_for_timeout();

  // Ends a read still registered, lowers the flag and registers the thread start() makes; null
  // when the read is called off. Throws what start() throws, registering nothing.
  std::shared_ptr<std::thread> register_reader(
      const std::function<std::shared_ptr<std::thread>()>& start);

  // Numbers a new read and moves to reading.
  void open_read() noexcept;

  // Whether a failure escaping the read is the reader's to report, taking the outcome if so.
  bool reader_reports_failure() noexcept;

  // Releases the timer and waits until a time-out that took the outcome has reported.
  void end_read() noexcept;

  // Joins thread unless someone has, then clears the registration if it still holds thread.
  void join_reader(const std::shared_ptr<std::thread>& thread);

  // Waits until the send claim is free, then holds it.
  void claim_send();

  // Frees the send claim; a send that ends without a read leaves the state idle.
  void end_send();

  mutable std::mutex mutex;
  std::condition_variable changed;
  const TimeoutRule rule;
  State current = State::idle;
  uint64_t read_number = 0;  // of the read in progress, or of the last one
  std::unique_ptr<TimerTask> timer;
  std::shared_ptr<std::thread> reader;
  std::atomic<bool> flag{false};
  bool read_called_off = false;  // by a cancel or a release, until the next send
  bool send_claimed = false;
  bool joining = false;      // one joiner at a time: a thread object is joined once
  int timeouts_running = 0;  // time_out calls on timers' threads, which use this object
};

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
  if (thread) {
    join_reader(thread);
  } else {
    called_off();
  }
}

template <typename Read, typename Close, typename Report>
void ExchangeLifecycle::run_read(Read&& read, Close&& close, Report&& report) noexcept {
  open_read();
  try {
    read();
  } catch (...) {
    const PosConnectorException failure = current_internal_error();
    const bool reporting = reader_reports_failure();
    try {
      close();
    } catch (...) {
    }
    try {
      if (reporting) report(failure);
    } catch (...) {
    }
  }
  end_read();
}

}  // namespace qov
