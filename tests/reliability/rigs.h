// Each transport with the terminal double behind it and what the cases written once for both
// need to know of it: how to bring its terminal up or take it away, and its own counts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ip_terminal.h"
#include "scenarios.h"
#include "serial_terminal.h"

namespace qov_soak {

// One transport under test, its terminal and its figures.
class Rig {
 public:
  virtual ~Rig() = default;

  const Transport& transport() const { return way; }

  // Why this transport cannot be tested in this process; empty when it can.
  virtual std::string unavailable() const { return ""; }

  // Brings the terminal up to answer, when it is not; what failed, empty on success.
  virtual std::string ready() = 0;

  // Takes the terminal away, where the transport can tell that none is there.
  virtual void unplug() {}

  // The init/release cycles (plug and unplug are filled in from the rig).
  CycleOptions cycles;
  // Rounds of a second host thread acting during a send, and the latest moment it acts.
  int host_thread_rounds = 0;
  int send_act_within_us = 0;
  // The latest moment a second host thread acts during a wait.
  int wait_act_within_ms = 0;
  // How long a maximal wait goes on before its cancel.
  int cancel_after_ms = 0;
  // What a send says before init or after release.
  std::string no_connector;

 protected:
  Transport way{};
};

// The network terminal on the loopback, started once.
class IpRig : public Rig {
 public:
  IpRig();
  std::string ready() override;

  qov_sim::IpTerminal terminal;

 private:
  bool started = false;
};

// The serial terminal, a pseudo-terminal plugged in at /dev/ttyUSB0 in this process's mount
// namespace; a line that has been hung up is replaced by a fresh one.
class UsbRig : public Rig {
 public:
  UsbRig();
  ~UsbRig() override;
  std::string unavailable() const override { return problem; }
  std::string ready() override;
  void unplug() override;

  qov_sim::SerialTerminal terminal;

  // Why the namespace could not be entered; main() sets it, once it has tried, before any test
  // runs.
  static std::string problem;

 private:
  bool plugged = false;
};

// A transport's name and how to make a fresh rig of it for each test.
struct RigKind {
  const char* name;
  std::unique_ptr<Rig> (*make)();
};

std::unique_ptr<Rig> make_ip_rig();
std::unique_ptr<Rig> make_usb_rig();

inline constexpr RigKind IP{"ip", make_ip_rig};
inline constexpr RigKind USB{"usb", make_usb_rig};

inline void PrintTo(const RigKind& kind, std::ostream* out) {
  *out << kind.name;
}

// A test with a fresh rig whose terminal is ready; the transport is skipped where it cannot be
// tested (and fails instead under CI).
class RigTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The rig of this test.
  virtual std::unique_ptr<Rig> make_rig() = 0;

  std::unique_ptr<Rig> rig;
};

// A test over the transport of its parameter.
class OverTransport : public RigTest, public ::testing::WithParamInterface<RigKind> {
 protected:
  std::unique_ptr<Rig> make_rig() override { return GetParam().make(); }
};

// A test on the rig of one transport, R.
template <typename R>
class OneRig : public RigTest {
 protected:
  std::unique_ptr<Rig> make_rig() override { return std::make_unique<R>(); }
  decltype(R::terminal)& terminal() { return static_cast<R&>(*rig).terminal; }
  const Transport& transport() const { return rig->transport(); }
};

// The name of the transport a test runs over, for its instantiation.
std::string transport_name(const ::testing::TestParamInfo<RigKind>& info);

// The soak and fault cases and the export calls every transport has.
class Soak : public OverTransport {};

}  // namespace qov_soak
