#include "core/exchange_lifecycle.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "util/posix.h"

namespace qov {

namespace {

using State = ExchangeLifecycle::State;
using Stop = ExchangeLifecycle::Stop;
using Outcome = ExchangeLifecycle::Outcome;

constexpr const char* STATE_NAMES[] = {"idle", "sending", "sent", "reading"};
constexpr const char* STOP_NAMES[] = {"none", "timeout", "cancel", "release", "send failed"};
constexpr const char* OUTCOME_NAMES[] = {"going on", "reply", "failure",
                                         "timeout",  "stall", "called off"};

// The transitions of an exchange; any other is a fault of the code that asks for it.
bool allowed(State from, State to) {
  switch (to) {
    case State::idle:
      return from != State::idle;
    case State::sending:
      return from == State::idle || from == State::sent;
    case State::sent:
      return from == State::sending;
    case State::reading:
      return from == State::idle || from == State::sent;
  }
  return false;
}

// A fault of the code driving the lifecycle: fatal where faults are to be found.
void fault(const char* what, const char* from, const char* to) {
  if (!abort_on_illegal_transition()) return;  // the shipped library keeps going
  std::fprintf(stderr, "exchange lifecycle: %s from %s to %s\n", what, from, to);
  std::abort();
}

// Debug builds trace every change of the exchange.
void trace(const char* what, const char* from, const char* to) {
#ifndef NDEBUG
  std::fprintf(stderr, "exchange: %s %s -> %s\n", what, from, to);
#else
  (void)what;
  (void)from;
  (void)to;
#endif
}

}  // namespace

const char* ExchangeLifecycle::name(State state) {
  return STATE_NAMES[static_cast<int>(state)];
}

const char* ExchangeLifecycle::name(Stop stop) {
  return STOP_NAMES[static_cast<int>(stop)];
}

const char* ExchangeLifecycle::name(Outcome outcome) {
  return OUTCOME_NAMES[static_cast<int>(outcome)];
}

ExchangeLifecycle::ExchangeLifecycle() : signal(std::make_shared<Signal>()) {}

ExchangeLifecycle::~ExchangeLifecycle() {
  cancel_timer();
}

void ExchangeLifecycle::move(State to) {
  if (!allowed(current, to)) {
    fault("illegal transition", name(current), name(to));
    return;  // kept in the state it was in
  }
  trace("state", name(current), name(to));
  current = to;
}

ExchangeLifecycle::State ExchangeLifecycle::state() const {
  std::lock_guard<std::mutex> lock(signal->mutex);
  return current;
}

void ExchangeLifecycle::request_stop(Signal& signal, Stop stop) {
  const Stop was = signal.stop.load();
  // A time-out never replaces another stop, and nothing replaces a release.
  if ((stop == Stop::timeout && was != Stop::none) || was == Stop::release) return;
  trace("stop", name(was), name(stop));
  signal.stop.store(stop);
  signal.flag.store(true);
  signal.changed.notify_all();
}

void ExchangeLifecycle::clear_stop() {
  signal->stop.store(Stop::none);
  signal->flag.store(false);
}

void ExchangeLifecycle::begin_exchange() {
  finished = false;
}

bool ExchangeLifecycle::read_called_off() const {
  const Stop stop = signal->stop.load();
  return stop != Stop::none && stop != Stop::timeout;
}

bool ExchangeLifecycle::open_transaction() {
  std::lock_guard<std::mutex> lock(signal->mutex);
  if (reader || current == State::reading) return false;
  move(State::sending);
  clear_stop();
  begin_exchange();
  return true;
}

void ExchangeLifecycle::end_send(Sent sent) {
  std::lock_guard<std::mutex> lock(signal->mutex);
  if (current != State::sending) return;
  if (sent == Sent::delivered) {
    move(State::sent);
  } else if (sent == Sent::failed) {
    request_stop(*signal, Stop::send_failed);
    finished = true;
  }
  // Called off: the claim's release takes it back to idle.
}

void ExchangeLifecycle::close_transaction() {
  std::lock_guard<std::mutex> lock(signal->mutex);
  if (current == State::sending) move(State::idle);
}

bool ExchangeLifecycle::is_job_still_running() const {
  std::lock_guard<std::mutex> lock(signal->mutex);
  return reader != nullptr || current == State::reading;
}

std::unique_ptr<TimerTask> ExchangeLifecycle::take_timer() {
  signal->armed = nullptr;
  std::unique_ptr<TimerTask> released;
  released.swap(timer);
  return released;
}

void ExchangeLifecycle::cancel(const std::function<void()>& teardown) {
  {
    std::unique_ptr<TimerTask> released;
    std::lock_guard<std::mutex> lock(signal->mutex);
    request_stop(*signal, Stop::cancel);
    released = take_timer();
  }
  // A send in progress closes what it opened once it sees the stop; a read, when it ends.
  if (teardown) close_if_cancelled(teardown);
}

void ExchangeLifecycle::close_if_cancelled(const std::function<void()>& close) {
  const std::unique_lock<SendClaim> claim(send_claim, std::try_to_lock);
  if (!claim.owns_lock()) return;  // the send closes what it opened once it sees the stop
  {
    std::lock_guard<std::mutex> lock(signal->mutex);
    if (!read_called_off() || reader || current == State::reading) return;
  }
  end_without_read();
  try {
    close();
  } catch (...) {
  }
}

void ExchangeLifecycle::cancel_timer() {
  std::unique_ptr<TimerTask> released;
  std::lock_guard<std::mutex> lock(signal->mutex);
  released = take_timer();
  // Destroyed after the lock is released; a TimerTask never waits for its thread.
}

void ExchangeLifecycle::cancel_reading_thread() {
  std::unique_ptr<TimerTask> released;
  std::unique_lock<std::mutex> lock(signal->mutex);
  if (!reader) return;
  if (reader->get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "the reading thread cannot end itself");
  }
  // A running read is ended first, as a cancel ends it: its thread object must outlive it.
  request_stop(*signal, Stop::cancel);
  released = take_timer();
  signal->changed.wait(lock, [this] { return !reader; });
}

void ExchangeLifecycle::release(const std::function<void()>& teardown) {
  {
    std::unique_ptr<TimerTask> released;
    std::lock_guard<std::mutex> lock(signal->mutex);
    // Also makes a send stuck in connect or send give the claim up.
    request_stop(*signal, Stop::release);
    released = take_timer();
  }
  cancel_reading_thread();
  const std::lock_guard<SendClaim> sending(send_claim);
  end_without_read();
  teardown();
}

ExchangeLifecycle::Outcome ExchangeLifecycle::decide(const Progress& progress) const {
  const Stop stop = stop_reason();
  if (progress.bytes) {
    if (progress.ended || progress.gone) return Outcome::reply;
    // Once bytes have come the time-out no longer counts; a cancel or release ends the reply.
    if (stop != Stop::none && stop != Stop::timeout) return Outcome::reply;
    return progress.stalled ? Outcome::stall : Outcome::going_on;
  }
  if (stop == Stop::timeout) return Outcome::timeout;
  if (stop != Stop::none) return Outcome::called_off;
  return progress.gone ? Outcome::failure : Outcome::going_on;
}

void ExchangeLifecycle::finish(Outcome outcome) {
  std::lock_guard<std::mutex> lock(signal->mutex);
  if (finished) {
    fault("second report", "finished", name(outcome));
    return;
  }
  trace("finish", name(current), name(outcome));
  finished = true;
}

ExchangeLifecycle::Start ExchangeLifecycle::register_reader(
    const std::function<std::shared_ptr<std::thread>()>& start,
    std::shared_ptr<std::thread>& thread) {
  std::unique_lock<std::mutex> lock(signal->mutex);
  if (reader) {
    // A wait on another host thread: its read's outcome is this wait's too; no second read.
    signal->changed.wait(lock, [this] { return !reader; });
    return Start::joined;
  }
  if (current != State::idle && current != State::sent) return Start::refused;
  if (read_called_off()) return Start::called_off;
  if (current == State::idle) begin_exchange();  // a read with no send before it
  // Cleared here rather than on the new thread, so that a cancel or release that sees the
  // registration is never undone by the read it meant to end.
  clear_stop();
  qov_sys::fault::thread_start();
  thread = start();
  reader = thread;
  move(State::reading);
  return Start::started;
}

void ExchangeLifecycle::end_without_read() {
  std::lock_guard<std::mutex> lock(signal->mutex);
  if (current == State::sent) move(State::idle);
}

void ExchangeLifecycle::unregister_reader(const std::shared_ptr<std::thread>& thread) {
  std::unique_ptr<TimerTask> released;
  std::lock_guard<std::mutex> lock(signal->mutex);
  if (reader != thread) return;
  released = take_timer();
  reader.reset();
  if (current == State::reading) move(State::idle);
  signal->changed.notify_all();
}

bool ExchangeLifecycle::enter_direct_read() {
  std::lock_guard<std::mutex> lock(signal->mutex);
  if (reader && reader->get_id() == std::this_thread::get_id()) return false;
  if (current != State::idle && current != State::sent) return false;
  if (current == State::idle) begin_exchange();
  if (signal->stop.load() == Stop::timeout) clear_stop();
  move(State::reading);
  return true;
}

void ExchangeLifecycle::leave_read(bool direct) noexcept {
  std::unique_ptr<TimerTask> released;
  std::lock_guard<std::mutex> lock(signal->mutex);
  released = take_timer();
  if (direct && current == State::reading) move(State::idle);
}

bool ExchangeLifecycle::takes_failure_report() {
  std::lock_guard<std::mutex> lock(signal->mutex);
  if (finished || read_called_off()) return false;
  finished = true;
  return true;
}

void ExchangeLifecycle::time_out(const std::shared_ptr<Signal>& signal, const void* token) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(signal->mutex);
    if (signal->armed != token) return;  // released before it fired: never a word
    request_stop(*signal, Stop::timeout);
    hook = signal->after_time_out;
  }
  if (hook) hook();
}

void ExchangeLifecycle::start_timer(int timeout) {
  std::unique_ptr<TimerTask> replaced;
  // The timer holds the token alive, so its address is never reused while it could compare.
  const std::shared_ptr<const char> token = std::make_shared<const char>(0);
  std::lock_guard<std::mutex> lock(signal->mutex);
  replaced = take_timer();  // never overwrite a live registration
  timer = std::make_unique<TimerTask>(static_cast<unsigned long>(timeout), false,
                                      [signal = signal, token] { time_out(signal, token.get()); });
  signal->armed = token.get();
}

void ExchangeLifecycle::wait_for_timeout_flag() {
  std::unique_lock<std::mutex> lock(signal->mutex);
  signal->changed.wait(lock, [this] { return signal->flag.load(); });
}

void ExchangeLifecycle::set_after_time_out(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(signal->mutex);
  signal->after_time_out.swap(hook);
}

}  // namespace qov
