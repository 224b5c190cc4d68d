// A host driving the shipped library over USB: inside a private mount namespace a fresh /sys
// says that /dev/ttyUSB0 is a supported USB serial device, and /dev/ttyUSB0 is the line of the
// simulated serial terminal. Discovery and the port run on the real paths. The cases both
// transports share run here over USB.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "exports_fixture.h"
#include "serial_terminal.h"
#include "support/usb_namespace.h"

namespace qov_test {
namespace {

std::string g_namespace_problem;

// USB with the serial terminal on a pseudo-terminal plugged in at /dev/ttyUSB0.
class UsbTransport : public Transport {
 public:
  UsbTransport() : Transport(USB, IP) {
    absent = {9, "No USB device found."};
    waited_on = std::string("USB: ") + USB_PORT;
  }

  std::string problem() const override { return g_namespace_problem; }

  std::string start_terminal(const std::string& key) override {
    stop_terminal();
    qov_sim::SerialOptions options;
    options.key = key;
    line = std::make_unique<qov_sim::SerialTerminal>(options);
    std::string failed = line->open();
    if (failed.empty()) failed = line->start();
    if (failed.empty()) failed = plug_usb_terminal(line->path());
    return failed;
  }
  qov_sim::ScriptedPeer& terminal() override { return *line; }
  void stop_terminal() override {
    if (!line) return;  // outside the namespace /dev/ttyUSB0 is the machine's own
    unplug_usb_terminal();
    line.reset();
  }

 private:
  std::unique_ptr<qov_sim::SerialTerminal> line;
};

INSTANTIATE_TEST_SUITE_P(Usb, HostExports,
                         ::testing::Values(TransportKind{
                             "usb", [] { return std::make_unique<UsbTransport>(); }}),
                         name_of);

}  // namespace
}  // namespace qov_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists: a process with threads cannot enter a mount namespace.
  qov_test::g_namespace_problem = qov_test::enter_usb_namespace();
  return RUN_ALL_TESTS();
}
