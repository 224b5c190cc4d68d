// The torture of one IP transaction (tests/support/torture.h), with the simulated terminal
// listening on the loopback of a network namespace of the test's own.
#include "support/torture.h"

namespace {

using namespace std::chrono_literals;

const std::string KEY = "0123456789ABCDEF";

class IpTorture : public qov_test::Torture {
 protected:
  void start_terminal_and_connect() override {
    terminal = std::make_unique<qov_test::ChildProcess>(
        std::vector<std::string>{QOV_TERMINAL_SIM, "ip", "--reply", "approve"}, KEY);
    ASSERT_TRUE(terminal->wait_for("listening", 5s)) << "the terminal did not start";
    ASSERT_EQ(QOV_InitIpConnection(L"127.0.0.1", qov_test::wide(KEY).c_str()), 0);
  }
  int32_t send(const wchar_t* request, int32_t timeout) override {
    return QOV_SendDataByIp(request, timeout);
  }
  void release() override { QOV_ReleaseIpConnection(); }
};

TEST_F(IpTorture, EverySystemCallAndThreadStartFailsInTurn) {
  every_system_call("ip");
}

TEST_F(IpTorture, AnInterruptionAtAnyCallStillEndsInTheReply) {
  interruption_anywhere("ip");
}

TEST_F(IpTorture, AOneByteTransferAtAnyCallStillEndsInTheReply) {
  one_byte_anywhere("ip");
}

TEST_F(IpTorture, EveryAllocationFailsInTurn) {
  every_allocation("ip");
}

TEST_F(IpTorture, EveryCallFromTheNthOnFailsUntilLifted) {
  every_call_from_the_nth_on();
}

}  // namespace
