// The shipped library over USB, driven through its public header: inside a private mount
// namespace /dev/ttyUSB0 is a supported device whose line is a pseudo-terminal, and a simulated
// terminal on the other side answers. The cases every transport has, the races of a cancel and
// a time-out with the reply, a terminal that hangs the line up, and the exports only a USB host
// meets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "binding/host.h"
#include "rigs.h"
#include "soak_limits.h"
#include "support/usb_namespace.h"

namespace {

using namespace qov_soak;
using qov_test::wide;

using UsbSoak = OneRig<UsbRig>;

INSTANTIATE_TEST_SUITE_P(Transport, Soak, ::testing::Values(USB), transport_name);

// The read's clock starts after the send, which drains the line for one read window first.
constexpr int SEND_MS = 300;

// A round attacks one phase: the send (port opened, line drained, request written), the first
// byte, the gaps between pieces of the reply (each shorter than a read window, so the reply
// goes on), or the quiet read window that ends the reply.
Round usb_round(std::mt19937& random, const std::string& tag) {
  static const char* const PHASES[] = {"send", "first byte", "mid-reply", "quiet window"};
  Round round;
  round.reply = reply_to(tag);
  round.phase = PHASES[uniform(random, 0, 3)];
  int moment = uniform(random, 0, SEND_MS);
  if (round.phase == "first byte") {
    // Up to two read windows: the time-out wins only when its window brings nothing.
    const int first_byte_ms = uniform(random, 0, 700);
    round.reply.pauses = {std::chrono::milliseconds(first_byte_ms)};
    moment = SEND_MS + first_byte_ms;
  } else if (round.phase == "mid-reply") {
    const int pieces = uniform(random, 2, 4);
    const int gap_ms = uniform(random, 20, 200);
    round.reply = reply_in_pieces(tag, pieces, std::chrono::milliseconds(gap_ms));
    moment = SEND_MS + uniform(random, 0, (pieces - 1) * gap_ms);
  } else if (round.phase == "quiet window") {
    moment = SEND_MS + uniform(random, 0, 350);
  }
  choose_action(random, round, moment, SEND_MS);
  return round;
}

class UsbRaceShard : public UsbSoak, public ::testing::WithParamInterface<int> {};

// One shard of the races, in a process (and so a mount namespace) of its own; UsbRaces runs
// them all.
TEST_P(UsbRaceShard, CancelAndTimeOutRaceTheReply) {
  run_races(transport(), usb_round, USB_RACE_ROUNDS / USB_RACE_SHARDS, USB_CLEAN_EVERY,
            soak_seed() + 1000 + GetParam());
}

INSTANTIATE_TEST_SUITE_P(Shard, UsbRaceShard, ::testing::Range(0, USB_RACE_SHARDS));

// Most of a round is waiting (two read windows, and a cancel that meets a read polls once a
// second), so the shards run at once.
TEST(UsbRaces, CancelAndTimeOutRaceTheReply) {
  if (!UsbRig::problem.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << UsbRig::problem;
    GTEST_SKIP() << UsbRig::problem;
  }
  run_shards({own_executable()}, "Shard/UsbRaceShard.CancelAndTimeOutRaceTheReply/",
             USB_RACE_SHARDS, true);
}

TEST_F(UsbSoak, TerminalHangsUpTheLine) {
  ASSERT_EQ(transport().init(wide(KEY).c_str()), 0);
  struct Case {
    const char* what;
    size_t sent;  // bytes of the signed reply sent before the hang-up
  } cases[] = {{"mid-reply", 40}, {"before the first byte", 0}};
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = "hang-up" + std::to_string(number++);
    qov_sim::Reply reply = reply_to(tag);
    reply.chunks[0].resize(c.sent);
    reply.pause_before_end = 100ms;
    reply.ending = qov_sim::Ending::hang_up;
    terminal().queue_reply(reply);
    const Outcome outcome = transact(transport(), request_for(tag), 3000);
    terminal().end_round();
    EXPECT_EQ(outcome.reply, "");
    EXPECT_EQ(outcome.code, 2);  // a failed read
    EXPECT_EQ(outcome.message, "Unable to read data.");
    ASSERT_EQ(rig->ready(), "") << "a fresh line";
    EXPECT_TRUE(clean_transaction(transport(), tag + "-clean"));
  }
}

// What only a USB host meets: the IP address of a USB connection, and no device at all.
TEST_F(UsbSoak, ExportsOfAUsbHostGiveTheirCodes) {
  check_cases("usb", {
                         {"update the address on a USB connection",
                          [&] {
                            QOV_ReleaseIpConnection();
                            return transport().init(wide(KEY).c_str()),
                                   QOV_UpdateIpAddress(L"127.0.0.1");
                          },
                          -1, -10004, "The PosIpConnector object is NULL"},
                         {"a send with no device plugged in",
                          [&] {
                            transport().init(wide(KEY).c_str());
                            rig->unplug();
                            const int sent = transport().send(L"data", 1000);
                            const int got = wait_for_reply("?");
                            const std::string plugged = rig->ready();
                            return sent == 0 && plugged.empty() ? got : -1;
                          },
                          0, 9, "No USB device found."},
                     });
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists: a process with threads cannot enter a mount namespace.
  UsbRig::problem = qov_test::enter_usb_namespace();
  if (UsbRig::problem.empty()) UsbRig::problem = enter_private_mounts();
  return RUN_ALL_TESTS();
}
