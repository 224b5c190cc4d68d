// The torture of one USB transaction (tests/support/torture.h): inside a private mount
// namespace /dev/ttyUSB0 is a supported USB device whose line is the simulated terminal's, a
// separate process, so discovery, the port and the log run on the real paths.
#include <memory>
#include <string>

#include "support/torture.h"
#include "support/usb_namespace.h"

namespace {

using namespace std::chrono_literals;

const std::string KEY = "0123456789ABCDEF";

std::string g_namespace_problem;

class UsbTorture : public qov_test::Torture {
 protected:
  void start_terminal_and_connect() override {
    if (!g_namespace_problem.empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << g_namespace_problem;
      GTEST_SKIP() << g_namespace_problem;
    }
    terminal = std::make_unique<qov_test::ChildProcess>(
        std::vector<std::string>{QOV_TERMINAL_SIM, "serial", "--reply", "approve"}, KEY);
    const auto line = terminal->wait_for("serial line: ", 5s);
    ASSERT_TRUE(line) << "the terminal did not start";
    ASSERT_EQ(qov_test::plug_usb_terminal(line->substr(line->find(": ") + 2)), "");
    ASSERT_EQ(QOV_InitUsbConnection(qov_test::wide(KEY).c_str()), 0);
  }
  int32_t send(const wchar_t* request, int32_t timeout) override {
    return QOV_SendDataByUsb(request, timeout);
  }
  void release() override {
    QOV_ReleaseUsbConnection();
    qov_test::unplug_usb_terminal();
  }
};

TEST_F(UsbTorture, EverySystemCallAndThreadStartFailsInTurn) {
  every_system_call("usb");
}

TEST_F(UsbTorture, AnInterruptionAtAnyCallStillEndsInTheReply) {
  interruption_anywhere("usb");
}

TEST_F(UsbTorture, AOneByteTransferAtAnyCallStillEndsInTheReply) {
  one_byte_anywhere("usb");
}

// A USB transaction makes about 400 allocations, each run costs two transactions of at least
// two 300 ms read windows: a stride keeps this to about 100 runs (QOV_TORTURE_ALL: all).
TEST_F(UsbTorture, EveryAllocationFailsInTurn) {
  every_allocation("usb", 100);
}

TEST_F(UsbTorture, EveryCallFromTheNthOnFailsUntilLifted) {
  every_call_from_the_nth_on();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists: a process with threads cannot enter a mount namespace.
  g_namespace_problem = qov_test::enter_usb_namespace();
  return RUN_ALL_TESTS();
}
