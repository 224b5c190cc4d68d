// A simulated payment terminal on the network: it takes a request on its port 9002, checks the
// signature, and calls the sender back on port 9005 with a scripted reply. It serves on a thread
// of its own, so a test or a command-line tool can run it next to the host it talks to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/posix.h"

namespace qov_sim {

// One scripted answer of the terminal.
struct Reply {
  bool connect_back = true;  // false: the terminal never calls back
  std::string stray_source;  // when set, first call from this address and wait to be turned away
  std::chrono::milliseconds delay{0};  // pause before calling back
  std::vector<std::string> chunks;     // written in order, one send each
  std::chrono::milliseconds gap{0};    // pause between two chunks
  bool hold_open = false;              // keep the reply connection open until the host closes it
  // When set, the pause before each chunk (the first included) in place of gap.
  std::vector<std::chrono::milliseconds> pauses;
  bool reset_at_end = false;  // end the reply connection with a reset instead of a close
  // Called on the serving thread before chunk i is sent, and with the chunk count after the last.
  std::function<void(size_t i)> before_chunk;
};

// Returns "@", the upper-case hex MD5 of data followed by key, and data.
std::string sign(const std::string& data, const std::string& key);

// A reply signed with key.
Reply signed_reply(const std::string& data, const std::string& key);

// A reply sent as it is, such as "OK".
Reply plain_reply(const std::string& text);

// A signed-looking reply whose checksum is wrong for data under any key a test would use.
Reply bad_hash_reply(const std::string& data);

// The chunks in order, gap apart.
Reply chunked_reply(std::vector<std::string> chunks, std::chrono::milliseconds gap);

// Calls back and then says nothing, keeping the connection open.
Reply silent_reply();

// Calls back and hangs up at once.
Reply connect_and_close_reply();

// Never calls back.
Reply no_reply();

// What the terminal saw of one request and what it did about it.
struct Exchange {
  std::string request;                // the bytes received
  bool closed_by_sender = false;      // the sender closed the connection after its last byte
  bool signature_valid = false;       // "@" and the checksum of the rest under the key
  std::string data;                   // the request after "@" and the checksum, when it had them
  std::string sender;                 // the sender's address
  bool connected_back = false;        // the reply connection was made
  bool stray_turned_away = false;     // the host closed the stray connection
  bool reply_closed_by_host = false;  // the host closed the reply connection first
  std::string error;                  // what failed on the terminal's side, if anything
};

// Where the terminal listens and how it retries; the ports are the protocol's.
struct Options {
  std::string address = "127.0.0.1";  // listened on, and called back from
  std::string key;                    // the key requests are checked with
  uint16_t request_port = 9002;
  uint16_t reply_port = 9005;
  std::chrono::microseconds retry_interval{1000};  // between refused call-back attempts
  std::chrono::milliseconds retry_budget{5000};    // calling back gives up after this
  std::chrono::milliseconds read_budget{5000};     // reading a request or waiting on a peer
  bool retry_refused = true;     // false: one call-back attempt; a refusal loses the reply
  bool inspect_requests = true;  // false: requests are neither checked nor kept (long runs)
};

class IpTerminal {
 public:
  // A stopped terminal with these options.
  explicit IpTerminal(Options options);

  // Stops the terminal.
  ~IpTerminal();

  IpTerminal(const IpTerminal&) = delete;
  IpTerminal& operator=(const IpTerminal&) = delete;

  // Listens and starts serving on a thread; returns what failed, empty on success.
  std::string start();

  // Ends the serving thread within one wake-up, closing everything it holds; harmless twice.
  void stop();

  // Queues a reply for the next request; requests beyond the queue get the default reply.
  void queue_reply(Reply reply);

  // Sets the reply for requests that find the queue empty (initially a silent no_reply).
  void set_default_reply(Reply reply);

  // Calls observer on the serving thread after each exchange, for a tool that reports them.
  void set_observer(std::function<void(const Exchange&)> observer);

  // A copy of the exchanges completed so far.
  std::vector<Exchange> exchanges() const;

  // Waits until count requests have been read to their end or budget has passed; true in the first
  // case.
  bool wait_for_requests(size_t count, std::chrono::milliseconds budget) const;

  // Waits until count exchanges are complete or budget has passed; true in the first case.
  bool wait_for_exchanges(size_t count, std::chrono::milliseconds budget) const;

 private:
  // Accepts requests one at a time until stopped.
  void serve();
  // Reads one request, records it and answers it.
  Exchange handle(int request_fd, const std::string& sender);
  // Reads the request until the sender closes, within the read budget.
  void read_request(int fd, Exchange& exchange);
  // Plays reply to the sender's reply port.
  void answer(const Reply& reply, const std::string& sender, Exchange& exchange);
  // Connects from source to the reply port of target, retrying while nothing listens there.
  qov_sys::UniqueFd call_back(const std::string& source, const std::string& target,
                              Exchange& exchange);
  // Waits until the peer of fd closes; false when the read budget passes or the terminal stops.
  bool closed_by_peer(int fd);
  // Sleeps length; false when the terminal is stopped meanwhile.
  bool pause(std::chrono::microseconds length);
  // Polls fd and the stop pipe; fd's revents, 0 on time-out, -1 on failure or STOPPED.
  int wait(int fd, short events, const qov_sys::Deadline& deadline);
  // Takes the next queued reply, or the default one.
  Reply next_reply();

  const Options options;
  qov_sys::UniqueFd listener;
  qov_sys::UniqueFd wake_read;
  qov_sys::UniqueFd wake_write;
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<Reply> queued;
  Reply default_reply;
  std::function<void(const Exchange&)> observer;
  std::vector<Exchange> completed;
  size_t requests_read = 0;
};

}  // namespace qov_sim
