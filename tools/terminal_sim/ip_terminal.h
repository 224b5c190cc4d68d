// A simulated payment terminal on the network: it takes a request on its port 9002, checks the
// signature, and calls the sender back on port 9005 with a scripted reply. It serves on a thread
// of its own, so a test or a command-line tool can run it next to the host it talks to.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "scripted_peer.h"

namespace qov_sim {

// Where the terminal listens and how it retries; the ports are the protocol's.
struct Options : PeerOptions {
  std::string address = "127.0.0.1";  // listened on, and called back from
  uint16_t request_port = 9002;
  uint16_t reply_port = 9005;
  std::chrono::microseconds retry_interval{1000};  // between refused call-back attempts
  std::chrono::milliseconds retry_budget{5000};    // calling back gives up after this
  bool retry_refused = true;  // false: one call-back attempt; a refusal loses the reply
};

class IpTerminal : public ScriptedPeer {
 public:
  // A stopped terminal with these options.
  explicit IpTerminal(Options options);

  // Stops the terminal.
  ~IpTerminal() override;

  // Listens and starts serving on a thread; returns what failed, empty on success.
  std::string start();

  // Ends the serving thread within one wake-up, closing everything it holds; harmless twice.
  void stop();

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
  // Waits until the peer of fd closes; false when budget passes or the terminal stops.
  bool closed_by_peer(int fd, std::chrono::milliseconds budget);

  const Options options;
  qov_sys::UniqueFd listener;
};

}  // namespace qov_sim
