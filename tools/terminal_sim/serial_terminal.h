// A simulated payment terminal on a serial line: a pseudo-terminal it creates (or a tty it is
// given). Serving on a thread of its own, it reads each request until the line falls quiet,
// checks the signature and answers on the same line with the scripted reply. Not serving, a
// test moves bytes on the line by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "scripted_peer.h"

namespace qov_sim {

// How the terminal tells where a request ends.
struct SerialOptions : PeerOptions {
  std::chrono::milliseconds quiet{100};  // the host writes a request in one go: this much
                                         // silence after a byte ends it
};

class SerialTerminal : public ScriptedPeer {
 public:
  // A closed terminal with these options.
  explicit SerialTerminal(SerialOptions options = SerialOptions());

  // Stops serving and closes the line.
  ~SerialTerminal() override;

  // Creates a raw pseudo-terminal, keeping a descriptor of its device side so that the line
  // stays up while the host has it closed, or opens tty when given; a line open before is closed
  // first. Returns what failed, empty on success.
  std::string open(const std::optional<std::string>& tty = std::nullopt);

  // The device a host opens: the pseudo-terminal's device side, or the tty given.
  const std::string& path() const { return device_path; }

  // The terminal's own descriptor on the device side, for looking at the line settings; -1 for
  // a tty it was given.
  int device_side() const { return keeper.get(); }

  // Starts serving the open line on a thread; returns what failed, empty on success.
  std::string start();

  // Ends the serving thread within one wake-up; the line stays open; harmless twice.
  void stop();

  // True once the line has been hung up, by hang_up() or an answer's ending; open() makes a
  // new one.
  bool hung_up() const;

  // By hand: writes bytes to the host, within 5 s.
  void send(const std::string& bytes);

  // By hand: what the host writes until count bytes have come or timeout has passed.
  std::string receive(size_t count, std::chrono::milliseconds timeout);

  // By hand: what the host writes until the line has been quiet for quiet after the first
  // byte, or limit has passed in all.
  std::string receive_until_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

  // Closes the line: the host sees it hang up.
  void hang_up();

 private:
  // Answers requests until stopped or the line is hung up.
  void serve();
  // Reads one request: waits for its first byte, then until the line is quiet; false on stop.
  bool read_request(std::string& request);
  // Plays reply on the line.
  void answer(const Reply& reply, Exchange& exchange);
  // Collects what the host writes, as receive() and receive_until_quiet() describe.
  std::string collect(size_t count, std::chrono::milliseconds quiet,
                      std::chrono::milliseconds limit);

  const SerialOptions options;
  std::string device_path;
  qov_sys::UniqueFd line;    // the side the terminal speaks on, non-blocking
  qov_sys::UniqueFd keeper;  // our own device-side descriptor: the line survives the host's close
  std::atomic<bool> gone{false};  // the line has been hung up
};

}  // namespace qov_sim
