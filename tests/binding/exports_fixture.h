// A host driving the shipped library through one transport's exports, with the simulated
// terminal of that transport at the far end: the fixture that the cases shared by both
// transports and each transport's own cases run on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host.h"
#include "scripted_peer.h"

namespace qov_test {

// The key the host and the terminal share, unless a case says otherwise.
inline const std::string KEY = "0123456789ABCDEF";

// One transport's exports.
struct Connection {
  int32_t (*init)(const wchar_t* key);  // the IP one connects to 127.0.0.1
  int32_t (*send)(const wchar_t* data, int32_t timeout);
  void (*release)();
  const char* connector;  // its name in the library's messages
};

// Initialises IP with the terminal at 127.0.0.1.
inline int32_t init_ip_on_loopback(const wchar_t* key) {
  return QOV_InitIpConnection(L"127.0.0.1", key);
}

// The exports of each transport.
inline constexpr Connection IP{init_ip_on_loopback, QOV_SendDataByIp, QOV_ReleaseIpConnection,
                               "PosIpConnector"};
inline constexpr Connection USB{QOV_InitUsbConnection, QOV_SendDataByUsb, QOV_ReleaseUsbConnection,
                                "PosUsbConnector"};

// A transport under test: its exports, the other transport's, what the host sees of it, and the
// simulated terminal where the host finds it.
class Transport {
 public:
  Transport(const Connection& own, const Connection& other) : own(own), other(other) {}
  virtual ~Transport() = default;

  // Why the transport cannot be tested in this process; empty when it can.
  virtual std::string problem() const { return {}; }

  // Starts a terminal that checks requests and signs replies with key where the host will find
  // it, replacing any earlier one; returns what failed, empty on success.
  virtual std::string start_terminal(const std::string& key) = 0;

  // The terminal started last; only after start_terminal() succeeded.
  virtual qov_sim::ScriptedPeer& terminal() = 0;

  // Takes the terminal away; harmless when there is none.
  virtual void stop_terminal() = 0;

  const Connection& own;
  const Connection& other;
  Error absent;                           // what the wait reports when no terminal is there
  std::vector<std::string> before_write;  // the log lines between the separator and the write
  std::string waited_on;                  // the log's name of the terminal the host waits on
  qov_sim::PeerOptions reading;           // how the next terminal reads requests (key aside)
};

// A named way to make a transport, the parameter of the shared cases.
struct TransportKind {
  const char* name;
  std::function<std::unique_ptr<Transport>()> make;
};

// The transport's name, the last part of the test's name.
inline std::string name_of(const ::testing::TestParamInfo<TransportKind>& info) {
  return info.param.name;
}

// Shown by name in the test's listing, which names the test run by run.
inline void PrintTo(const TransportKind& kind, std::ostream* out) {
  *out << kind.name;
}

class HostFixture : public ::testing::Test {
 protected:
  explicit HostFixture(std::unique_ptr<Transport> transport) : transport(std::move(transport)) {}

  // A fresh directory and the transport initialised with KEY; skipped (failed on CI) where the
  // transport cannot be tested.
  void SetUp() override;
  void TearDown() override;

  // Starts the terminal, failing the case when that fails.
  void start_terminal(const std::string& key = KEY);

  qov_sim::ScriptedPeer& terminal() { return transport->terminal(); }

  // Queues, in order, the replies the script lines of qov-terminal-sim describe, signed with key.
  void queue(const std::vector<std::string>& lines, const std::string& key = KEY);

  // The transport's send, with the data as the library takes it.
  int send(const std::string& data, int timeout = 3000);

  // Everything the library has logged below dir/logs.
  std::string read_log() const;

  std::string dir;
  std::unique_ptr<Transport> transport;
};

// The cases every transport shares, run once per transport.
class HostExports : public HostFixture, public ::testing::WithParamInterface<TransportKind> {
 protected:
  HostExports() : HostFixture(GetParam().make()) {}
};

}  // namespace qov_test
