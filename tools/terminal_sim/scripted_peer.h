// What the network and the serial terminal share: the replies queued for them, the record of
// what they saw, the serving thread's waits (which a stop or the end of a round breaks), and the
// rounds a test plays with them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "script.h"
#include "util/posix.h"

namespace qov_sim {

// What a terminal saw of one request and what it did about it.
struct Exchange {
  std::string request;                // the bytes received (empty when not inspected)
  bool closed_by_sender = false;      // network: the sender closed after its last byte
  bool signature_valid = false;       // "@" and the checksum of the rest under the key
  std::string data;                   // the request after "@" and the checksum, when it had them
  std::string sender;                 // network: the sender's address
  bool answered = false;              // an answer was begun (network: the reply connection made)
  bool stray_turned_away = false;     // network: the host closed the stray connection
  bool reply_closed_by_host = false;  // network: the host closed the reply connection first
  std::string error;                  // what failed on the terminal's side, if anything
};

// How a terminal reads requests and what it keeps of them.
struct PeerOptions {
  std::string key;                              // the key requests are checked with
  std::chrono::milliseconds read_budget{5000};  // reading a request or waiting on a peer
  bool inspect_requests = true;  // false: requests are neither checked nor kept (long runs)
  size_t remembered = 0;         // exchanges kept, the latest; 0: all
  // A terminal that reads slowly: after each read of a request, on the serving thread, this is
  // called with the bytes read so far and then the terminal pauses for read_pause.
  std::function<void(size_t)> on_request_read;
  std::chrono::milliseconds read_pause{0};
};

class ScriptedPeer {
 public:
  // Stops nothing: the terminal stops its serving thread before this runs.
  virtual ~ScriptedPeer() = default;

  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Queues a reply for the next request (for the next containing its tag, when it has one);
  // requests that find no reply for them get the default reply.
  void queue_reply(Reply reply);

  // Sets the reply for requests that find none queued for them (initially no_reply()).
  void set_default_reply(Reply reply);

  // Lets choose pick, on the serving thread, the reply to each request that finds none queued
  // for it, in place of the default reply; choose may take its time, and must return before the
  // terminal is stopped.
  void set_chooser(std::function<Reply(const Exchange&)> choose);

  // Calls observer on the serving thread after each exchange, for a tool that reports them.
  void set_observer(std::function<void(const Exchange&)> observer);

  // A copy of the exchanges completed so far (the latest PeerOptions::remembered of them).
  std::vector<Exchange> exchanges() const;

  // How many requests have been read.
  size_t requests() const;

  // Waits until count requests have been read or budget has passed; true in the first case.
  bool wait_for_requests(size_t count, std::chrono::milliseconds budget) const;

  // Waits until a request containing tag is among those remembered, within budget.
  bool wait_for_request(const std::string& tag, std::chrono::milliseconds budget) const;

  // Waits until count exchanges are complete or budget has passed; true in the first case.
  bool wait_for_exchanges(size_t count, std::chrono::milliseconds budget) const;

  // Ends the answer in progress, drops the queued replies and waits, within budget, until the
  // terminal is idle again; false when it was not.
  bool end_round(std::chrono::milliseconds budget = std::chrono::milliseconds(5000));

 protected:
  // What a wait of the serving thread saw besides the descriptor's events.
  static constexpr int TIMED_OUT = 0;
  static constexpr int FAILED = -1;
  static constexpr int STOPPED = -2;  // the terminal stops, or the round ends mid-answer

  explicit ScriptedPeer(PeerOptions options);

  // Makes the wake-up pipe; what failed, empty on success. Before the serving thread starts.
  std::string prepare();

  // Starts body on the serving thread, where no call is a point of the fault seam.
  void run(std::function<void()> body);

  // Stops the serving thread and joins it; harmless twice.
  void halt();

  // True once halt() has begun.
  bool stopping() const;

  // For the serving thread: polls fd for events until the deadline; the revents, TIMED_OUT,
  // FAILED or STOPPED.
  int wait(int fd, short events, const qov_sys::Deadline& deadline);

  // For the serving thread: sleeps length; false when stopped or the round ends meanwhile.
  bool pause(std::chrono::microseconds length);

  // For the serving thread, after each read of a request that has brought total bytes so far:
  // tells on_request_read and pauses for read_pause; false when stopped meanwhile.
  bool read_some(size_t total);

  // For the serving thread: writes reply's chunks in order through write, each after its pause,
  // calling reply.before_chunk before each and once after the last; false when a write fails or
  // a stop or the round's end breaks a pause off.
  bool play_chunks(const Reply& reply, const std::function<bool(const std::string&)>& write);

  // Moves up to length bytes to fd at once, as send() or write() does; -1 with errno on failure.
  using Transfer = ssize_t (*)(int fd, const char* bytes, size_t length);

  // For the serving thread: moves all of bytes to fd through transfer (named call in errors),
  // waiting for room while the host reads slowly; false when that failed, the read budget
  // passed with nothing taken, or a stop or the round's end broke it off.
  bool write_all(int fd, const std::string& bytes, Transfer transfer, const char* call,
                 Exchange& exchange);

  // For the serving thread: records a request read to its end, checks its signature and returns
  // the reply for it; the terminal counts as busy answering until answered().
  Reply reply_for(Exchange& exchange);

  // For the serving thread: the answer is over; records exchange and reports it.
  void answered(const Exchange& exchange);

  const PeerOptions peer_options;

 private:
  // For the serving thread, once the wake-up pipe is readable: true when the wait is to end
  // (a stop, or the end of the round during an answer); waits out a round's end otherwise.
  bool woken();

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<Reply> queued;
  Reply default_reply;
  std::function<Reply(const Exchange&)> chooser;
  std::function<void(const Exchange&)> observer;
  std::deque<Exchange> completed;
  std::deque<std::string> recent;  // the latest requests, for wait_for_request()
  size_t requests_read = 0;
  size_t exchanges_made = 0;
  bool busy = false;        // an answer is being played
  bool round_over = false;  // end_round() waits for the answer in progress to stop
  bool halting = false;
  qov_sys::UniqueFd wake_read;
  qov_sys::UniqueFd wake_write;
  std::thread thread;
};

}  // namespace qov_sim
