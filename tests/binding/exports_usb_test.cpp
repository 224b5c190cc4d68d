// A host driving the shipped library over USB: inside a private mount namespace a fresh /sys
// says that /dev/ttyUSB0 is a supported USB serial device, and /dev/ttyUSB0 is the line of the
// simulated serial terminal. Discovery and the port run on the real paths. The cases both
// transports share run here over USB.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
    static_cast<qov_sim::PeerOptions&>(options) = reading;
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

class HostOverUsb : public HostFixture {
 protected:
  HostOverUsb() : HostFixture(std::make_unique<UsbTransport>()) {}
};

// A terminal that hangs the line up in the middle of its reply fails the read, and the close of
// the port after it fails as well. Every line is logged before the failure reaches the host: with
// the log directory replaced by a file each line fails its check, and still the host reads the
// read's own code and message, not the log's.
TEST_F(HostOverUsb, AFailingCloseKeepsTheReadsCodeWhenTheLogDirectoryIsAFile) {
  start_terminal();
  for (const bool broken_log : {false, true}) {
    SCOPED_TRACE(broken_log ? "the log directory is a file" : "the log directory is there");
    const std::string logs = dir + "/logs";
    ASSERT_EQ(QOV_SetLogDirectoryPath(wide(logs).c_str()), 0);
    if (broken_log) {
      std::filesystem::remove_all(logs);
      std::ofstream(logs) << "a file where the directory was\n";
    }
    qov_sim::Reply cut = qov_sim::plain_reply("{\"result\":");
    cut.ending = qov_sim::Ending::hang_up;
    terminal().queue_reply(cut);
    ASSERT_EQ(send("pay"), 0);
    EXPECT_EQ(wait_reply(), "");
    EXPECT_EQ(last_error(), (Error{2, "Unable to read data."}));
    if (!broken_log) {
      const std::string log = read_log();
      const size_t report = log.find("Unable to read data. (Error Code: 2)");
      const size_t close_cause = log.find("Cause: tcdrain ");
      ASSERT_NE(close_cause, std::string::npos) << log;
      EXPECT_LT(close_cause, report) << log;
      std::filesystem::remove_all(logs);
    }
    start_terminal();  // a line that hung up stays down
  }
}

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
