// Records what a connector reports through its callbacks and its log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "usb/qov_pos_usb.h"

namespace qov_test {

// Everything reported so far.
struct Seen {
  int waiting = 0;
  std::vector<std::string> received;
  std::vector<std::pair<int, std::string>> errors;
  int timeouts = 0;
  std::vector<std::string> log;

  size_t outcomes() const { return received.size() + errors.size() + timeouts; }
};

class Recorder {
 public:
  // Installs the four callbacks and the log callback on connector.
  void install(qov::PosUsbConnector& connector, std::string port_name = std::string()) {
    connector.init(
        [this] { add([](Seen& s) { ++s.waiting; }); },
        [this](std::string reply) {
          add([&](Seen& s) { s.received.push_back(std::move(reply)); });
        },
        [this] { add([](Seen& s) { ++s.timeouts; }); },
        [this](qov::PosConnectorException e) {
          add([&](Seen& s) { s.errors.emplace_back(e.get_error_code(), e.get_message()); });
        },
        std::move(port_name));
    connector.set_log_callback([this](std::string line) {
      if (before_line) before_line(line);
      add([&](Seen& s) { s.log.push_back(std::move(line)); });
    });
  }

  // Called with every log line before it is recorded, on the thread that logs it; set it before
  // install().
  std::function<void(const std::string&)> before_line;

  // A copy of what has been reported.
  Seen seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  // Waits up to limit_ms until done is true of what has been reported.
  bool wait_for(const std::function<bool(const Seen&)>& done, int limit_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(limit_ms),
                             [&] { return done(seen_); });
  }

 private:
  void add(const std::function<void(Seen&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(seen_);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Seen seen_;
};

}  // namespace qov_test
