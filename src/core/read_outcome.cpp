/*
 * Decides under one mutex who reports a read: a transition succeeds only from the states it names,
 * so competing threads cannot both win.
 */
#include "core/read_outcome.h"

namespace qov {

bool ReadOutcome::move(std::initializer_list<State> from, State to) {
  std::lock_guard<std::mutex> lock(mutex);
  for (const State candidate : from) {
    if (state == candidate) {
      state = to;
      return true;
    }
  }
  return false;
}

void ReadOutcome::timeout_done() {
  std::lock_guard<std::mutex> lock(mutex);
  timeout_is_done = true;
  // Under the lock: the reader may destroy its last reference once it sees the flag.
  timeout_finished.notify_all();
}

bool ReadOutcome::take_for_reader() {
  if (move({State::reading, State::elapsed}, State::reader)) return true;
  // No transition leaves reader, so a repeated call still returns true, although the lock was
  // released in between.
  std::lock_guard<std::mutex> lock(mutex);
  return state == State::reader;
}

bool ReadOutcome::elapsed() {
  std::lock_guard<std::mutex> lock(mutex);
  return state == State::elapsed || state == State::timed_out;
}

void ReadOutcome::wait_for_timeout_report() {
  std::unique_lock<std::mutex> lock(mutex);
  // A reader that took the outcome from elapsed passes at once; in timed_out it waits for
  // timeout_done.
  timeout_finished.wait(lock, [this] {
    return timeout_is_done || (state != State::elapsed && state != State::timed_out);
  });
}

}  // namespace qov
