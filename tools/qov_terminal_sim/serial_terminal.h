// A simulated payment terminal on a serial line: a pseudo-terminal it creates (or a tty it is
// given); it reads each request until the line falls quiet, checks the signature and answers
// on the same line.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ip_terminal.h"
#include "util/posix.h"

namespace qov_sim {

// What the terminal saw of one request.
struct SerialExchange {
  std::string request;
  bool signature_valid = false;
  std::string data;  // the request after "@" and the checksum
};

class SerialTerminal {
 public:
  // A closed terminal that checks requests with key.
  explicit SerialTerminal(std::string key);

  // Creates a pseudo-terminal, or opens tty when given; returns what failed, empty on success.
  std::string open(const std::optional<std::string>& tty);

  // The device a host opens: the pseudo-terminal's slave, or the tty given.
  const std::string& path() const { return device_path; }

  // Answers requests with next_reply() until stop_fd becomes readable or max_requests have
  // been answered (0: no limit); observer sees each request before its answer.
  void serve(int stop_fd, const std::function<Reply()>& next_reply,
             const std::function<void(const SerialExchange&)>& observer, size_t max_requests);

 private:
  // Reads one request: waits for its first byte, then until the line is quiet. False on stop.
  bool read_request(int stop_fd, std::string& request);
  // Plays reply on the line; false on stop.
  bool answer(int stop_fd, const Reply& reply);
  // Pauses length; false when stop_fd becomes readable meanwhile.
  bool pause(int stop_fd, std::chrono::milliseconds length);

  std::string key;
  std::string device_path;
  qov_sys::UniqueFd line;    // the side the terminal speaks on
  qov_sys::UniqueFd keeper;  // our own slave descriptor: the line survives the host's close
};

// Whether request is "@", the checksum of the rest under key, and the rest; data gets the rest.
bool check_signature(const std::string& request, const std::string& key, std::string& data);

}  // namespace qov_sim
