// Who reports the outcome of one read, shared by both transports: the reader (a reply or its
// failure), the time-out, or nobody (the read was ended quietly).
#pragma once

#include <condition_variable>
#include <mutex>

namespace qov {

// One per read, shared between the reader and the read's timer, so that a time-out that meets
// the reply yields exactly one report, or none. Every change goes through one guarded step.
//
// The time-out first elapses (elapsed); it reports only if it then still holds the outcome
// (timed_out). The reader takes the outcome while the read is open or the time-out has merely
// elapsed (reader). A reader that ends quietly before the time-out elapses closes the read, so
// a timer firing late reports nothing (closed).
class ReadOutcome {
 public:
  enum class State { reading, elapsed, timed_out, reader, closed };

  // Timer thread: true when the time-out has elapsed while the read was still open.
  bool time_out_elapsed() { return move({State::reading}, State::elapsed); }

  // Timer thread, after time_out_elapsed: true when the time-out is to report.
  bool time_out_reports() { return move({State::elapsed}, State::timed_out); }

  // Timer thread: the time-out has reported, or decided not to; wakes the reader.
  void timeout_done();

  // Reader: true when it holds the outcome, taking it unless the time-out reports.
  bool take_for_reader();

  // Reader: true once the time-out has elapsed and has not been overtaken.
  bool elapsed();

  // Reader, ending quietly: a time-out that has not elapsed yet never reports.
  void close() { move({State::reading}, State::closed); }

  // Returns once a time-out that elapsed during this read is done, at once otherwise.
  void wait_for_timeout_report();

 private:
  // Moves from either of from to to; true when the state was one of them.
  bool move(std::initializer_list<State> from, State to);

  std::mutex mutex;
  std::condition_variable timeout_finished;
  State state = State::reading;
  bool timeout_is_done = false;
};

}  // namespace qov
