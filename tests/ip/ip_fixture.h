// A connector whose callbacks record every outcome, a simulated terminal on the loopback, and
// the checks that an exchange leaves no thread, socket or timer behind.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ip/qov_pos_ip.h"
#include "ip_terminal.h"
#include "support/proc_entries.h"

namespace qov_test {

using namespace std::chrono_literals;

constexpr const char* KEY = "ip-test-key";
constexpr const char* SEPARATOR = "========================================";

// One error report.
struct Error {
  int code;
  std::string message;
  bool operator==(const Error& other) const {
    return code == other.code && message == other.message;
  }
};

inline std::ostream& operator<<(std::ostream& out, const Error& error) {
  return out << error.code << " \"" << error.message << "\"";
}

// What a connector reported through its callbacks and its log, from whatever thread.
class Outcomes {
 public:
  // Installs recording callbacks and a recording log callback on connector.
  void install(qov::PosIpAddressConnector& connector) {
    connector.init([this] { record([&] { ++waiting_; }); },
                   [this](std::string reply) { record([&] { received_.push_back(reply); }); },
                   [this] { record([&] { ++timeouts_; }); },
                   [this](qov::PosConnectorException e) {
                     record([&] { errors_.push_back({e.get_error_code(), e.get_message()}); });
                   });
    connector.set_log_callback([this](std::string line) { record([&] { log_.push_back(line); }); });
  }

  int waiting() const {
    return read([&] { return waiting_; });
  }
  int timeouts() const {
    return read([&] { return timeouts_; });
  }
  std::vector<std::string> received() const {
    return read([&] { return received_; });
  }
  std::vector<Error> errors() const {
    return read([&] { return errors_; });
  }
  std::vector<std::string> log() const {
    return read([&] { return log_; });
  }

  // Received replies, errors and time-outs together.
  size_t reports() const {
    return read([&] { return received_.size() + errors_.size() + size_t(timeouts_); });
  }

  // How many log lines start with prefix.
  size_t log_count(const std::string& prefix) const {
    return read([&] {
      return size_t(std::count_if(log_.begin(), log_.end(),
                                  [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    });
  }

  // Waits until a log line starts with prefix; false after budget.
  bool wait_for_log(const std::string& prefix, std::chrono::milliseconds budget) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, budget, [&] {
      return std::any_of(log_.begin(), log_.end(),
                         [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    });
  }

  // Forgets everything recorded.
  void clear() {
    record([&] {
      waiting_ = timeouts_ = 0;
      received_.clear();
      errors_.clear();
      log_.clear();
    });
  }

 private:
  template <typename Fn>
  void record(Fn fn) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      fn();
    }
    changed.notify_all();
  }

  template <typename Fn>
  auto read(Fn fn) const -> decltype(fn()) {
    std::lock_guard<std::mutex> lock(mutex);
    return fn();
  }

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  int waiting_ = 0;
  int timeouts_ = 0;
  std::vector<std::string> received_;
  std::vector<Error> errors_;
  std::vector<std::string> log_;
};

// Polls condition every few milliseconds until it holds or budget passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs fn on a thread of its own; joined on destruction.
class Background {
 public:
  explicit Background(std::function<void()> fn) : thread(std::move(fn)) {}
  ~Background() { join(); }
  void join() {
    if (thread.joinable()) thread.join();
  }

 private:
  std::thread thread;
};

class IpConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Some runtimes (ThreadSanitizer's, for one) add a thread of their own at the first spawn.
    std::thread([] {}).join();
    threads_before = count_entries("/proc/self/task");
    descriptors_before = count_entries("/proc/self/fd");
  }

  void TearDown() override {
    if (connector) {
      connector->release();
      connector.reset();
    }
    for (auto& terminal : terminals) terminal->stop();
    terminals.clear();
    expect_idle();
    // Timer threads are detached: they end within one wake-up of their cancel.
    EXPECT_TRUE(eventually([&] { return count_entries("/proc/self/task") <= threads_before; }, 2s))
        << "threads left behind";
    EXPECT_EQ(count_entries("/proc/self/fd"), descriptors_before) << "descriptors left behind";
  }

  // Starts a terminal listening on address with key.
  qov_sim::IpTerminal& start_terminal(const std::string& address = "127.0.0.1",
                                      const std::string& key = KEY,
                                      std::chrono::milliseconds retry_budget = 5000ms) {
    qov_sim::Options options;
    options.address = address;
    options.key = key;
    options.retry_budget = retry_budget;
    terminals.push_back(std::make_unique<qov_sim::IpTerminal>(options));
    const std::string failure = terminals.back()->start();
    EXPECT_EQ(failure, "");
    return *terminals.back();
  }

  // Creates the connector the way the binding does, with recording callbacks.
  qov::PosIpAddressConnector& make_connector(const std::string& address = "127.0.0.1",
                                             const std::string& key = KEY) {
    connector = std::make_unique<qov::PosIpAddressConnector>(address, key);
    outcomes.install(*connector);
    connector->set_auto_read_response_after_sending(false);
    return *connector;
  }

  // Sends data and waits for the outcome, as a host's send and wait do.
  void exchange(const std::string& data, int timeout) {
    connector->send_transaction(data, timeout);
    connector->read_response_with_thread();
  }

  // No timer, no reading thread, no socket of the IP unit.
  static void expect_idle() {
    EXPECT_EQ(qov_pos_ip::g_unix_client_socket.load(), -1);
    EXPECT_EQ(qov_pos_ip::g_unix_server_socket.load(), -1);
    EXPECT_EQ(qov_pos_ip::g_unix_connect_socket.load(), -1);
    EXPECT_EQ(qov_pos_ip::g_ptr_timer_task, nullptr);
    EXPECT_EQ(qov_pos_ip::g_ptr_reading_thread, nullptr);
  }

  Outcomes outcomes;
  std::unique_ptr<qov::PosIpAddressConnector> connector;
  std::vector<std::unique_ptr<qov_sim::IpTerminal>> terminals;
  int threads_before = 0;
  int descriptors_before = 0;
};

}  // namespace qov_test
