// The shipped library over USB, driven through its public header: inside a private mount
// namespace /dev/ttyUSB0 is a supported device whose line is a pseudo-terminal, and a faulty
// terminal on the other side answers. Soak cycles, races, broken lines, a host that misuses
// its threads, a log directory that goes wrong mid-transaction, and every export's arguments.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "binding/host.h"
#include "scenarios.h"
#include "soak_limits.h"
#include "support/usb_namespace.h"

namespace {

using namespace qov_soak;
using qov_test::wide;

std::string g_namespace_problem;

int init_usb(const wchar_t* key) {
  return QOV_InitUsbConnection(key);
}

class UsbSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_namespace_problem.empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << g_namespace_problem;
      GTEST_SKIP() << g_namespace_problem;
    }
    ASSERT_EQ(terminal.ready(), "");
  }
  void TearDown() override {
    QOV_ReleaseUsbConnection();
    QOV_ReleaseIpConnection();
    terminal.unplug();
  }

  FaultySerialTerminal terminal;
  const Transport usb{"usb", init_usb, QOV_ReleaseUsbConnection, QOV_SendDataByUsb, &terminal};
};

TEST_F(UsbSoak, InitReleaseCyclesLeaveNothingBehind) {
  terminal.unplug();
  CycleOptions options;
  options.cycles = USB_CYCLES;
  options.full_every = USB_FULL_EXCHANGE_EVERY;
  options.absent_code = 9;  // no USB device found
  options.plug = [this] { return terminal.ready(); };
  options.unplug = [this] { terminal.unplug(); };
  run_cycles(usb, options);
}

// The read's clock starts after the send, which drains the line for one read window first.
constexpr int SEND_MS = 300;

// A round attacks one phase: the send (port opened, line drained, request written), the first
// byte, the gaps between pieces of the reply (each shorter than a read window, so the reply
// goes on), or the quiet read window that ends the reply.
Round usb_round(std::mt19937& random, const std::string& tag) {
  static const char* const PHASES[] = {"send", "first byte", "mid-reply", "quiet window"};
  Round round;
  round.plan = reply_plan(tag);
  round.phase = PHASES[uniform(random, 0, 3)];
  int moment = uniform(random, 0, SEND_MS);
  if (round.phase == "first byte") {
    // Up to two read windows: the time-out wins only when its window brings nothing.
    round.plan.first_byte_delay_ms = uniform(random, 0, 700);
    moment = SEND_MS + round.plan.first_byte_delay_ms;
  } else if (round.phase == "mid-reply") {
    const int pieces = uniform(random, 2, 4);
    round.plan.piece = (round.plan.reply.size() + pieces - 1) / pieces;
    round.plan.gap_ms = uniform(random, 20, 200);
    moment = SEND_MS + uniform(random, 0, (pieces - 1) * round.plan.gap_ms);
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
  run_races(usb, usb_round, USB_RACE_ROUNDS / USB_RACE_SHARDS, USB_CLEAN_EVERY,
            soak_seed() + 1000 + GetParam());
}

INSTANTIATE_TEST_SUITE_P(Shard, UsbRaceShard, ::testing::Range(0, USB_RACE_SHARDS));

// Most of a round is waiting (two read windows, and a cancel that meets a read polls once a
// second), so the shards run at once.
TEST(UsbRaces, CancelAndTimeOutRaceTheReply) {
  if (!g_namespace_problem.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << g_namespace_problem;
    GTEST_SKIP() << g_namespace_problem;
  }
  run_shards({own_executable()}, "Shard/UsbRaceShard.CancelAndTimeOutRaceTheReply/",
             USB_RACE_SHARDS, true);
}

TEST_F(UsbSoak, ReleaseReinitialiseOrCancelFromASecondThreadDuringASend) {
  run_second_thread_during_send(usb, HOST_THREAD_ROUNDS_USB, 400000, soak_seed());
}

TEST_F(UsbSoak, ReleaseOrReinitialiseFromASecondThreadDuringAWait) {
  run_release_during_wait(usb, HOST_THREAD_ROUNDS_USB, 400, soak_seed());
}

TEST_F(UsbSoak, LogDirectoryGoesWrongMidTransaction) {
  run_log_directory_faults(usb, 150);
}

TEST_F(UsbSoak, TerminalHangsUpTheLine) {
  ASSERT_EQ(init_usb(wide(KEY).c_str()), 0);
  struct Case {
    const char* what;
    size_t sent;  // bytes of the signed reply sent before the hang-up
  } cases[] = {{"mid-reply", 40}, {"before the first byte", 0}};
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = "hang-up" + std::to_string(number++);
    Plan plan = reply_plan(tag);
    plan.reply = plan.reply.substr(0, c.sent);
    plan.pause_before_end_ms = 100;
    plan.ending = Plan::Ending::hang_up;
    terminal.arm(plan);
    const Outcome outcome = transact(usb, request_for(tag), 3000);
    terminal.end_round();
    EXPECT_EQ(outcome.reply, "");
    EXPECT_EQ(outcome.code, 2);  // a failed read
    EXPECT_EQ(outcome.message, "Unable to read data.");
    ASSERT_EQ(terminal.ready(), "") << "a fresh line";
    EXPECT_TRUE(clean_transaction(usb, tag + "-clean"));
  }
}

TEST_F(UsbSoak, FloodOf64MiBReply) {
  run_flood(usb, FLOOD_BYTES);
}

TEST_F(UsbSoak, TrickleOfOneByteEvery250ms) {
  run_trickle(usb);
}

// The USB exports with every kind of text and time-out, and in every wrong order.
TEST_F(UsbSoak, ExportsGiveTheirCodes) {
  const std::wstring& huge = very_long_text();
  const std::string no_key = "Key must be a valid value";
  const std::string bad_data = "The data or timeout has invalid value";
  const std::string no_usb = "The PosUsbConnector object is NULL";
  auto fresh = [] {
    QOV_ReleaseUsbConnection();
    QOV_ReleaseIpConnection();
  };
  auto connect = [&](const wchar_t* key) {
    fresh();
    return QOV_InitUsbConnection(key);
  };
  const std::wstring key = wide(KEY);
  check_cases(
      "usb",
      {
          {"wait before init", [&] { return fresh(), wait_for_reply("?"); }, 0, 0, ""},
          {"cancel with nothing", [&] { return fresh(), QOV_CancelWaitingPosTerminal(); }, 0, 0,
           ""},
          {"release during nothing, twice",
           [&] { return fresh(), QOV_ReleaseUsbConnection(), QOV_ReleaseUsbConnection(), 0; }, 0, 0,
           ""},
          {"send before init", [&] { return fresh(), QOV_SendDataByUsb(L"data", 100); }, -1, -10004,
           no_usb},
          {"send after release",
           [&] {
             return connect(key.c_str()), QOV_ReleaseUsbConnection(),
                    QOV_SendDataByUsb(L"data", 100);
           },
           -1, -10004, no_usb},
          {"update the key after release",
           [&] { return connect(key.c_str()), QOV_ReleaseUsbConnection(), QOV_UpdateKey(L"k"); },
           -1, -10004, "The PosUsbConnector or PosIpConnector object is NULL"},
          {"update the address on a USB connection",
           [&] { return connect(key.c_str()), QOV_UpdateIpAddress(L"127.0.0.1"); }, -1, -10004,
           "The PosIpConnector object is NULL"},
          {"init with a null key", [&] { return connect(nullptr); }, -1, -10001, no_key},
          {"init with an empty key", [&] { return connect(L""); }, -1, -10001, no_key},
          {"init with a 16 Mi key, then a transaction",
           [&] {
             return connect(huge.c_str()),
                    round_trip(usb, request_with("k1"), "k1", 5000, std::string(huge.size(), '7'));
           },
           1, 0, ""},
          {"init with a non-BMP key, then a transaction",
           [&] {
             return connect(L"\U0001F600"), round_trip(usb, request_with("k2"), "k2", 5000, {'\0'});
           },
           1, 0, ""},
          {"send null data", [&] { return connect(key.c_str()), QOV_SendDataByUsb(nullptr, 100); },
           -1, -10001, bad_data},
          {"send empty data", [&] { return connect(key.c_str()), QOV_SendDataByUsb(L"", 100); }, -1,
           -10001, bad_data},
          {"send with a time-out of 0",
           [&] { return connect(key.c_str()), QOV_SendDataByUsb(L"d", 0); }, -1, -10001, bad_data},
          {"send with a time-out of INT32_MIN",
           [&] { return connect(key.c_str()), QOV_SendDataByUsb(L"d", INT32_MIN); }, -1, -10001,
           bad_data},
          {"send 16 Mi of data, then the reply",
           [&] {
             return connect(key.c_str()),
                    round_trip(usb, request_with("d1", huge), "d1", 5000, KEY);
           },
           1, 0, ""},
          {"send non-BMP data, then the reply",
           [&] {
             return connect(key.c_str()),
                    round_trip(usb, request_with("d2", L"\U0001F4B3\U0010FFFF"), "d2", 5000, KEY);
           },
           1, 0, ""},
          {"send with a time-out of INT32_MAX, then the reply",
           [&] {
             return connect(key.c_str()), round_trip(usb, request_with("t1"), "t1", INT32_MAX, KEY);
           },
           1, 0, ""},
          {"a time-out of INT32_MAX that nobody answers ends with a cancel",
           [&] { return connect(key.c_str()), cancel_a_maximal_wait(usb, 600); }, 0, 0, ""},
          {"a send with no device plugged in",
           [&] {
             connect(key.c_str());
             terminal.unplug();
             const int sent = QOV_SendDataByUsb(L"data", 1000);
             const int got = wait_for_reply("?");
             const std::string plugged = terminal.ready();
             return sent == 0 && plugged.empty() ? got : -1;
           },
           0, 9, "No USB device found."},
      });
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists: a process with threads cannot enter a mount namespace.
  g_namespace_problem = qov_test::enter_usb_namespace();
  if (g_namespace_problem.empty()) g_namespace_problem = enter_private_mounts();
  return RUN_ALL_TESTS();
}
