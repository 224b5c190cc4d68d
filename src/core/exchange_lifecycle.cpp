#include "core/exchange_lifecycle.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "util/posix.h"

namespace qov {

namespace {

using State = ExchangeLifecycle::State;

constexpr const char* STATE_NAMES[] = {"idle", "sending", "reading", "cancelled"};

// The transitions of an exchange; any other is a fault of the code that asks for it.
bool allowed(State from, State to) {
  switch (to) {
    case State::idle:
      return from == State::sending || from == State::reading;
    case State::sending:
      return from == State::idle || from == State::cancelled;
    case State::reading:
      return from == State::idle;
    case State::cancelled:
      return from != State::cancelled;
  }
  return false;
}

}  // namespace

const char* ExchangeLifecycle::name(State state) {
  return STATE_NAMES[static_cast<int>(state)];
}

ExchangeLifecycle::ExchangeLifecycle() : signal(std::make_shared<Signal>()) {}

ExchangeLifecycle::~ExchangeLifecycle() {
  cancel_timer();
}

void ExchangeLifecycle::move(State to) {
  if (!allowed(current, to)) {
    if (abort_on_illegal_transition()) {
      std::fprintf(stderr, "exchange lifecycle: illegal transition from %s to %s\n", name(current),
                   name(to));
      std::abort();
    }
    return;  // the shipped library keeps going in the state it was in
  }
  current = to;
}

ExchangeLifecycle::State ExchangeLifecycle::state() const {
  std::lock_guard<std::mutex> lock(signal->mutex);
  return current;
}

void ExchangeLifecycle::raise_flag() {
  signal->flag.store(true);
  signal->changed.notify_all();
}

bool ExchangeLifecycle::open_transaction() {
  std::lock_guard<std::mutex> lock(signal->mutex);
  if (reader || current == State::reading) return false;
  move(State::sending);
  signal->flag.store(false);
  return true;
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

void ExchangeLifecycle::cancel() {
  std::unique_ptr<TimerTask> released;
  {
    std::lock_guard<std::mutex> lock(signal->mutex);
    if (current != State::cancelled) move(State::cancelled);
    raise_flag();
    released = take_timer();
  }
}

void ExchangeLifecycle::close_if_cancelled(const std::function<void()>& close) {
  const std::unique_lock<SendClaim> claim(send_claim, std::try_to_lock);
  if (!claim.owns_lock()) return;  // the send closes what it opened once it sees the flag
  {
    std::lock_guard<std::mutex> lock(signal->mutex);
    if (current != State::cancelled || reader) return;
  }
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
  raise_flag();
  released = take_timer();
  signal->changed.wait(lock, [this] { return !reader; });
}

void ExchangeLifecycle::release(const std::function<void()>& teardown) {
  cancel();  // the raised flag also makes a send stuck in connect or send give the claim up
  cancel_reading_thread();
  const std::lock_guard<SendClaim> sending(send_claim);
  teardown();
}

std::shared_ptr<std::thread> ExchangeLifecycle::register_reader(
    const std::function<std::shared_ptr<std::thread>()>& start) {
  std::unique_lock<std::mutex> lock(signal->mutex);
  if (reader) {
    // A wait on another host thread: its read ends as a cancel ends it, but leaves no cancel.
    raise_flag();
    signal->changed.wait(lock, [this] { return !reader; });
  }
  if (current != State::idle) return nullptr;
  // Lowered here rather than on the new thread, so that a cancel or release that sees the
  // registration is never undone by the read it meant to end.
  signal->flag.store(false);
  signal->timed_out.store(false);
  qov_sys::fault::thread_start();
  reader = start();
  move(State::reading);
  return reader;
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
  signal->timed_out.store(false);
  if (current == State::idle) {
    move(State::reading);
    return true;
  }
  return false;
}

void ExchangeLifecycle::leave_read(bool direct) noexcept {
  std::unique_ptr<TimerTask> released;
  std::lock_guard<std::mutex> lock(signal->mutex);
  released = take_timer();
  if (direct && current == State::reading) move(State::idle);
}

bool ExchangeLifecycle::reports_failure() const {
  return !signal->flag.load() || signal->timed_out.load();
}

void ExchangeLifecycle::time_out(const std::shared_ptr<Signal>& signal, const void* token) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(signal->mutex);
    if (signal->armed != token) return;  // released before it fired: never a word
    signal->timed_out.store(true);
    signal->flag.store(true);
    signal->changed.notify_all();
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
  signal->timed_out.store(false);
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
