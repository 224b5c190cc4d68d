#include "core/exchange_lifecycle.h"

#include <system_error>

#include "util/posix.h"

namespace qov {

namespace {

using State = ExchangeLifecycle::State;

// The transitions of an exchange; every other one is refused.
bool allowed(State from, State to) {
  switch (to) {
    case State::idle:
      return from == State::sending || from == State::done;
    // A read run on the caller's thread is done without a join.
    case State::sending:
      return from == State::idle || from == State::done;
    case State::reading:
      return from == State::idle || from == State::sending || from == State::done;
    case State::elapsed:
    case State::by_nobody:
      return from == State::reading;
    case State::by_reader:
      return from == State::reading || from == State::elapsed;
    case State::by_timeout:
      return from == State::elapsed;
    case State::done:
      return from == State::by_reader || from == State::by_timeout || from == State::by_nobody;
  }
  return false;
}

}  // namespace

bool ExchangeLifecycle::move(State to) {
  if (!allowed(current, to)) return false;
  current = to;
  changed.notify_all();
  return true;
}

ExchangeLifecycle::State ExchangeLifecycle::state() const {
  std::lock_guard<std::mutex> lock(mutex);
  return current;
}

void ExchangeLifecycle::claim_send() {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [this] { return !send_claimed; });
  send_claimed = true;
}

void ExchangeLifecycle::end_send() {
  std::lock_guard<std::mutex> lock(mutex);
  send_claimed = false;
  if (current == State::sending) move(State::idle);
  changed.notify_all();
}

void ExchangeLifecycle::open_transaction() {
  std::lock_guard<std::mutex> lock(mutex);
  read_called_off = false;
  move(State::sending);
}

bool ExchangeLifecycle::begin_send() {
  std::lock_guard<std::mutex> lock(mutex);
  if (read_called_off) return false;
  flag.store(false);
  return true;
}

void ExchangeLifecycle::call_off_read() {
  std::lock_guard<std::mutex> lock(mutex);
  read_called_off = true;
}

void ExchangeLifecycle::close_if_called_off(const std::function<void()>& close) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (send_claimed || reader || !read_called_off) return;
    send_claimed = true;  // no send starts while the leftovers are closed
  }
  try {
    close();
  } catch (...) {
  }
  end_send();
}

bool ExchangeLifecycle::is_job_still_running() const {
  std::lock_guard<std::mutex> lock(mutex);
  return (timer && !timer->is_finished()) || reader != nullptr;
}

void ExchangeLifecycle::raise_flag() {
  flag.store(true);
  changed.notify_all();
}

void ExchangeLifecycle::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    read_called_off = true;
    raise_flag();
  }
  // cancel_timer waits until the timer it releases is finished, so nothing is left to wait for.
  cancel_timer();
}

void ExchangeLifecycle::cancel_timer() {
  std::unique_ptr<TimerTask> released;
  {
    std::lock_guard<std::mutex> lock(mutex);
    released.swap(timer);
    changed.notify_all();
  }
  released.reset();  // returns once the timer's thread has let go of the task
}

void ExchangeLifecycle::cancel_reading_thread() {
  std::shared_ptr<std::thread> thread;
  {
    std::lock_guard<std::mutex> lock(mutex);
    thread = reader;
    // A running read is ended first, as a cancel ends it: its thread object must outlive it.
    if (thread) raise_flag();
  }
  if (!thread) return;
  cancel_timer();
  join_reader(thread);
}

void ExchangeLifecycle::join_reader(const std::shared_ptr<std::thread>& thread) {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [this] { return !joining; });
  if (thread->joinable()) {
    if (thread->get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                              "the reading thread cannot join itself");
    }
    joining = true;
    lock.unlock();
    thread->join();
    lock.lock();
    joining = false;
  }
  if (reader == thread) {
    reader.reset();
    move(State::idle);
  }
  changed.notify_all();
}

void ExchangeLifecycle::release(const std::function<void()>& teardown) {
  cancel();  // the raised flag also makes a send stuck in connect or send give the claim up
  cancel_reading_thread();
  const std::lock_guard<SendClaim> sending(send_claim);
  teardown();
}

std::shared_ptr<std::thread> ExchangeLifecycle::register_reader(
    const std::function<std::shared_ptr<std::thread>()>& start) {
  std::unique_lock<std::mutex> lock(mutex);
  while (reader) {
    lock.unlock();
    cancel_reading_thread();
    lock.lock();
  }
  // A cancel or release that came after the send, before this point, keeps the read from
  // starting; one that comes later sees the registration and ends the read.
  if (read_called_off) return nullptr;
  // Lowered here rather than on the new thread, so that a cancel or release that sees the
  // registration is never undone by the read it meant to end.
  flag.store(false);
  qov_sys::fault::thread_start();
  reader = start();
  return reader;
}

void ExchangeLifecycle::open_read() noexcept {
  std::lock_guard<std::mutex> lock(mutex);
  ++read_number;
  move(State::reading);
}

bool ExchangeLifecycle::reader_reports_failure() noexcept {
  return !flag.load() && take_for_reader();
}

void ExchangeLifecycle::end_read() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex);
    move(State::by_nobody);  // a read that nobody took ends quietly
  }
  cancel_timer();  // a time-out waiting for the reader to let its timer go goes on
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [this] { return current != State::elapsed && current != State::by_timeout; });
  move(State::done);
}

void ExchangeLifecycle::start_timer(int timeout, const std::function<void()>& report) {
  cancel_timer();  // never overwrite a live registration
  std::lock_guard<std::mutex> lock(mutex);
  // Registered under the lock, so the time-out never finds its own timer unregistered.
  timer =
      std::make_unique<TimerTask>(static_cast<unsigned long>(timeout), false,
                                  [this, read = read_number, report] { time_out(read, report); });
}

void ExchangeLifecycle::take_for_timeout() {
  if (move(State::by_timeout)) raise_flag();
}

ExchangeLifecycle::~ExchangeLifecycle() {
  cancel_timer();
  // A time-out may still be on its way out of time_out on the timer's thread; its last touch of
  // this object is the notify under the lock.
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [this] { return timeouts_running == 0; });
}

void ExchangeLifecycle::time_out(uint64_t read, const std::function<void()>& report) noexcept {
  std::unique_lock<std::mutex> lock(mutex);
  // Counted while it runs, so that the lifecycle outlives it; every way out holds the lock.
  struct Running {
    ExchangeLifecycle& lifecycle;
    explicit Running(ExchangeLifecycle& lifecycle) : lifecycle(lifecycle) {
      ++lifecycle.timeouts_running;
    }
    ~Running() {
      --lifecycle.timeouts_running;
      lifecycle.changed.notify_all();
    }
  } running(*this);
  // The reply came first, or this timer's read has ended.
  if (read != read_number || !move(State::elapsed)) return;
  if (rule == TimeoutRule::at_once) take_for_timeout();
  // The reader lets its timer go once it has seen the time-out, or once the reply came first.
  changed.wait(lock, [this] { return !timer; });
  // Otherwise a byte or a failure in the reader's last window takes the outcome instead. The
  // flag goes up only now: raised while a reply might still win, it would cut that reply short.
  if (rule == TimeoutRule::after_read_window) take_for_timeout();
  if (current != State::by_timeout) return;
  lock.unlock();
  try {
    report();
  } catch (...) {
  }
  lock.lock();
  move(State::done);
}

bool ExchangeLifecycle::take_for_reader() {
  std::lock_guard<std::mutex> lock(mutex);
  return current == State::by_reader || move(State::by_reader);
}

bool ExchangeLifecycle::elapsed() const {
  std::lock_guard<std::mutex> lock(mutex);
  return current == State::elapsed || current == State::by_timeout;
}

void ExchangeLifecycle::end_quietly() {
  std::lock_guard<std::mutex> lock(mutex);
  move(State::by_nobody);
}

void ExchangeLifecycle::wait_for_timeout_flag() {
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [this] { return flag.load(); });
}

}  // namespace qov
