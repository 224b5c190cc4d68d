// The shipped library over IP, driven through its public header against a faulty terminal on the
// loopback of a network namespace of this process's own: soak cycles, races, broken terminals,
// a host that misuses its threads, and a log directory that goes wrong mid-transaction.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "binding/host.h"
#include "scenarios.h"
#include "soak_limits.h"

namespace {

using namespace qov_soak;
using qov_test::bytes;
using qov_test::wide;

int init_ip(const wchar_t* key) {
  return QOV_InitIpConnection(L"127.0.0.1", key);
}

class IpSoak : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(terminal.start(), ""); }
  void TearDown() override {
    QOV_ReleaseIpConnection();
    QOV_ReleaseUsbConnection();
  }

  FaultyIpTerminal terminal;
  const Transport ip{"ip", init_ip, QOV_ReleaseIpConnection, QOV_SendDataByIp, &terminal};
};

TEST_F(IpSoak, InitReleaseCyclesLeaveNothingBehind) {
  CycleOptions options;
  options.cycles = IP_CYCLES;
  options.extra = [] { return QOV_UpdateIpAddress(L"127.0.0.1"); };
  run_cycles(ip, options);
}

// A round attacks one phase of the exchange: the send (connect), the terminal's call back
// (accept), the first byte, or the gaps between the pieces of the reply.
Round ip_round(std::mt19937& random, const std::string& tag) {
  static const char* const PHASES[] = {"connect", "accept", "first byte", "mid-reply"};
  Round round;
  round.plan = reply_plan(tag);
  round.phase = PHASES[uniform(random, 0, 3)];
  int moment = uniform(random, 0, 3);
  if (round.phase == "accept") {
    moment = round.plan.connect_delay_ms = uniform(random, 0, 60);
  } else if (round.phase == "first byte") {
    moment = round.plan.first_byte_delay_ms = uniform(random, 0, 60);
  } else if (round.phase == "mid-reply") {
    const int pieces = uniform(random, 2, 5);
    round.plan.piece = (round.plan.reply.size() + pieces - 1) / pieces;
    round.plan.gap_ms = uniform(random, 5, 40);
    moment = uniform(random, 0, (pieces - 1) * round.plan.gap_ms);
  }
  choose_action(random, round, moment, 0);
  return round;
}

class IpRaceShard : public IpSoak, public ::testing::WithParamInterface<int> {};

// One shard of the races, in a process of its own; IpRaces runs them all.
TEST_P(IpRaceShard, CancelAndTimeOutRaceTheReply) {
  run_races(ip, ip_round, IP_RACE_ROUNDS / IP_RACE_SHARDS, 1, soak_seed() + GetParam());
}

INSTANTIATE_TEST_SUITE_P(Shard, IpRaceShard, ::testing::Range(0, IP_RACE_SHARDS));

// Most of a round is waiting (a cancel that meets a read polls once a second), so the shards
// run at once, each in a network namespace of its own.
TEST(IpRaces, CancelAndTimeOutRaceTheReply) {
  ::unsetenv("QOV_IN_NETNS");  // else the runner takes this process's namespace for the shard's
  run_shards({QOV_NETNS_RUNNER, own_executable()},
             "Shard/IpRaceShard.CancelAndTimeOutRaceTheReply/", IP_RACE_SHARDS,
             QOV_SOAK_SHARDS_TOGETHER);
}

TEST_F(IpSoak, ReleaseReinitialiseOrCancelFromASecondThreadDuringASend) {
  run_second_thread_during_send(ip, HOST_THREAD_ROUNDS_IP, 3000, soak_seed());
}

TEST_F(IpSoak, ReleaseOrReinitialiseFromASecondThreadDuringAWait) {
  run_release_during_wait(ip, HOST_THREAD_ROUNDS_IP, 150, soak_seed());
}

TEST_F(IpSoak, LogDirectoryGoesWrongMidTransaction) {
  run_log_directory_faults(ip, 150);
}

TEST_F(IpSoak, TerminalResetsTheConnection) {
  ASSERT_EQ(init_ip(wide(KEY).c_str()), 0);
  struct Case {
    const char* what;
    size_t sent;  // bytes of the signed reply sent before the reset
    int timeout_ms;
    bool whole_reply;
    int code;
    const char* message;
  } cases[] = {
      // What came before the reset is verified as the reply: cut, its checksum fails.
      {"mid-reply", 40, 3000, false, 8, "Invalid hash."},
      {"before the first byte", 0, 500, false, 0, ""},  // the time-out ends it
      {"after the whole reply", std::string::npos, 3000, true, 0, ""},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = "reset" + std::to_string(number++);
    Plan plan = reply_plan(tag);
    plan.reply = plan.reply.substr(0, c.sent);
    plan.pause_before_end_ms = 100;  // the host has read what came, then the reset comes
    plan.ending = Plan::Ending::reset;
    terminal.arm(plan);
    const Outcome outcome = transact(ip, request_for(tag), c.timeout_ms);
    terminal.end_round();
    EXPECT_EQ(outcome.reply, c.whole_reply ? reply_data(tag) : "");
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_TRUE(clean_transaction(ip, tag + "-clean"));
  }
}

TEST_F(IpSoak, FloodOf64MiBReply) {
  run_flood(ip, FLOOD_BYTES);
}

TEST_F(IpSoak, TrickleOfOneByteEvery250ms) {
  run_trickle(ip);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread: mounts of this process's own, for the read-only log directory.
  const std::string mounts = enter_private_mounts();
  if (!mounts.empty())
    std::printf("no private mounts (%s): permission bits instead\n", mounts.c_str());
  return RUN_ALL_TESTS();
}
