// The shipped library over IP, driven through its public header against a simulated terminal on
// the loopback of a network namespace of this process's own: the cases every transport has, the
// races of a cancel and a time-out with the reply, and a terminal that resets the connection.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "binding/host.h"
#include "rigs.h"
#include "soak_limits.h"

namespace {

using namespace qov_soak;
using qov_test::wide;

using IpSoak = OneRig<IpRig>;

INSTANTIATE_TEST_SUITE_P(Transport, Soak, ::testing::Values(IP), transport_name);

// A round attacks one phase of the exchange: the send (connect), the terminal's call back
// (accept), the first byte, or the gaps between the pieces of the reply.
Round ip_round(std::mt19937& random, const std::string& tag) {
  static const char* const PHASES[] = {"connect", "accept", "first byte", "mid-reply"};
  Round round;
  round.reply = reply_to(tag);
  round.phase = PHASES[uniform(random, 0, 3)];
  int moment = uniform(random, 0, 3);
  int longest_gap_ms = 0;  // of the silences after the first byte
  if (round.phase == "accept") {
    moment = uniform(random, 0, 60);
    round.reply.delay = std::chrono::milliseconds(moment);
  } else if (round.phase == "first byte") {
    moment = uniform(random, 0, 60);
    round.reply.pauses = {std::chrono::milliseconds(moment)};
  } else if (round.phase == "mid-reply") {
    const int pieces = uniform(random, 2, 5);
    const int gap_ms = uniform(random, 5, 40);
    round.reply = reply_in_pieces(tag, pieces, std::chrono::milliseconds(gap_ms));
    moment = uniform(random, 0, (pieces - 1) * gap_ms);
    longest_gap_ms = gap_ms;
  }
  choose_action(random, round, moment, 0);
  // The scheduler may stretch a silence a little beyond the terminal's own pause, also the one
  // between a reply's last byte and the terminal's close, which a loaded machine can delay past
  // a time-out of a few milliseconds.
  round.may_stall = round.timeout_ms <= longest_gap_ms + 50;
  return round;
}

class IpRaceShard : public IpSoak, public ::testing::WithParamInterface<int> {};

// One shard of the races, in a process of its own; IpRaces runs them all.
TEST_P(IpRaceShard, CancelAndTimeOutRaceTheReply) {
  run_races(transport(), ip_round, IP_RACE_ROUNDS / IP_RACE_SHARDS, 1, soak_seed() + GetParam());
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

TEST_F(IpSoak, TerminalResetsTheConnection) {
  ASSERT_EQ(transport().init(wide(KEY).c_str()), 0);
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
    qov_sim::Reply reply = reply_to(tag);
    reply.chunks[0].resize(std::min(c.sent, reply.chunks[0].size()));
    reply.pause_before_end = 100ms;  // the host has read what came, then the reset comes
    reply.ending = qov_sim::Ending::reset;
    terminal().queue_reply(reply);
    const Outcome outcome = transact(transport(), request_for(tag), c.timeout_ms);
    terminal().end_round();
    EXPECT_EQ(outcome.reply, c.whole_reply ? reply_data(tag) : "");
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_TRUE(clean_transaction(transport(), tag + "-clean"));
  }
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
