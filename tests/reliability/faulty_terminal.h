// Terminals that misbehave on purpose, each a real peer on a thread of its own: one on the
// network (the protocol's ports 9002 and 9005 on the loopback) and one on a pseudo-terminal
// plugged in at /dev/ttyUSB0. A test arms a plan for the request it is about to send; the
// terminal plays that plan for the request that carries the plan's tag and leaves every other
// request unanswered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qov_soak {

// How the terminal answers one request.
struct Plan {
  enum class Ending { close, reset, hold, hang_up };

  std::string tag;                // answered is the request that contains this text
  bool connect_back = true;       // network: call the host back at all
  int connect_delay_ms = 0;       // network: pause before calling back
  int first_byte_delay_ms = 0;    // pause before the first byte of the reply
  std::string reply;              // the bytes of the reply
  size_t piece = 0;               // bytes per write; 0 writes the reply at once
  int gap_ms = 0;                 // pause between two pieces
  int pause_before_end_ms = 0;    // pause between the last piece and the ending
  Ending ending = Ending::close;  // close (network) or fall quiet (serial); reset: network reset
                                  // (SO_LINGER 0); hold: keep the call open until the round
                                  // ends; hang_up: serial line hung up
};

// The round mechanics both terminals share.
class Terminal {
 public:
  virtual ~Terminal() = default;

  // Answers the next request that contains plan.tag as plan says.
  void arm(Plan plan);

  // True once a request containing tag has been read, within budget.
  bool wait_for_request(const std::string& tag, std::chrono::milliseconds budget);

  // Ends the answer in progress and disarms; false when the terminal did not come back to idle
  // within budget.
  bool end_round(std::chrono::milliseconds budget = std::chrono::milliseconds(5000));

  // How many requests the terminal has read.
  size_t requests() const;

  // Makes the line usable again after a hang-up; what failed, empty on success.
  virtual std::string ready() { return ""; }

 protected:
  // For the serving thread: records request and returns the armed plan when request carries
  // its tag (the terminal then counts as busy until played()).
  std::optional<Plan> take_plan(const std::string& request);

  // For the serving thread: the plan has been played, or given up.
  void played();

  // Pauses ms; false when the round ends (or the terminal stops) meanwhile.
  bool pause(int ms);

  // True once the round has been ended or the terminal is stopping.
  bool aborted() const;

  // Tells a serving thread to end (the derived class joins it), or a new one to run.
  void set_stopping(bool stopping);
  bool stopping() const { return stop.load(); }

 private:
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::optional<Plan> armed;
  std::vector<std::string> seen;
  bool busy = false;
  std::atomic<bool> abort{false};
  std::atomic<bool> stop{false};
};

// A network terminal on 127.0.0.1: takes requests on port 9002, calls back to port 9005.
class FaultyIpTerminal : public Terminal {
 public:
  FaultyIpTerminal() = default;
  ~FaultyIpTerminal() override;

  // Listens and starts serving; what failed, empty on success.
  std::string start();

 private:
  void serve();
  std::string read_request(int fd);
  void play(const Plan& plan);
  bool write_all(int fd, const std::string& bytes);

  int listener = -1;
  std::thread thread;
};

// A serial terminal on a pseudo-terminal whose slave is plugged in at /dev/ttyUSB0 (inside the
// test's mount namespace).
class FaultySerialTerminal : public Terminal {
 public:
  FaultySerialTerminal() = default;
  ~FaultySerialTerminal() override;

  // Opens a fresh line and plugs it in when there is none, or the last one was hung up.
  std::string ready() override;

  // Unplugs and closes the line.
  void unplug();

 private:
  void serve(int master);
  void play(int master, const Plan& plan);
  bool write_all(int master, const std::string& bytes);

  int master = -1;
  int keeper = -1;  // our own slave descriptor: the line stays up while the host has it closed
  std::atomic<bool> hung_up{false};
  std::thread thread;
};

}  // namespace qov_soak
