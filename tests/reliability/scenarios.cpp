/*
 * Runs exchanges between the library's exported calls and a simulated terminal, with each case
 * written once for whatever transport it is given. An exchange queues a reply under a tag, sends a
 * request carrying the same tag, collects reply, code and message, and then ends the terminal's
 * round. The exported calls take no handle, so connection and last error are state the whole
 * process shares: exchanges must follow one another, and helpers such as transact and
 * clean_transaction need an init done by their caller. The longer cases disturb an exchange with a
 * race, a second thread or a log fault, then demand that a clean transaction still works. Several
 * also compare threads, descriptors and heap with a baseline taken after a warm-up.
 */
#include "scenarios.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "binding/host.h"
#include "support/child_process.h"

namespace qov_soak {

namespace fs = std::filesystem;
using qov_test::bytes;
using qov_test::wide;

const std::string KEY = "soak-key-0123456789";

namespace {

// The longest a wait may take beyond its own time-out or cancel before it counts as hung: the
// cancel polls once a second, and a loaded machine runs sanitized code slowly.
constexpr long long WAIT_SLACK_MS = 8000;

// Names a round in failure traces. A negative cancel time means that the round has no cancel.
// snprintf cuts a text that would outgrow the buffer, so a long phase name costs the end of the
// line and nothing else.
std::string round_text(int number, const Round& round) {
  char text[200];
  std::snprintf(text, sizeof text, "round %d: phase %s, action %s, time-out %d ms, cancel at %d ms",
                number, round.phase.c_str(), round.action.c_str(), round.timeout_ms,
                round.cancel_at_ms);
  return text;
}

// run_shards searches a child's output for the word "figures " and copies from there to the end of
// the line, so the prefix and the closing newline must stay as they are.
void print_figures(const Transport& transport, const std::string& what, const std::string& line) {
  std::printf("figures %s %s: %s\n", transport.name, what.c_str(), line.c_str());
  std::fflush(stdout);
}

// The resources once the work before has let go of what it may still hold for a moment.
Resources quiet_baseline() {
  std::this_thread::sleep_for(200ms);
  return take_resources();
}

// Descriptors and threads must return exactly to the baseline, while the heap may end up to
// heap_tolerance bytes above it, since allocators and caches keep a little. The figures are
// printed on success too.
void expect_no_growth(const Transport& transport, const std::string& what,
                      const Resources& baseline, size_t heap_tolerance) {
  const Resources after = settle(baseline, 5s);
  EXPECT_EQ(after.descriptors, baseline.descriptors) << describe(baseline, after);
  EXPECT_EQ(after.threads, baseline.threads) << describe(baseline, after);
  EXPECT_LE(after.heap_bytes, baseline.heap_bytes + heap_tolerance) << describe(baseline, after);
  print_figures(transport, what + " resources", describe(baseline, after));
}

// Waits, within a bound that only stops a hang, for the host's thread to say it is done, then
// joins it; a thread still stuck fails the test with what and is cancelled so that it can end.
void join_host_thread(std::thread& host, const std::atomic<bool>& done, const std::string& what) {
  const auto deadline = Clock::now() + 10s;
  while (!done && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  if (!done) {
    ADD_FAILURE() << what;
    QOV_CancelWaitingPosTerminal();
  }
  // The callers' threads write to locals of the calling function by reference, so the thread must
  // have ended before this returns. This join has no time limit of its own: after a missed
  // deadline it relies on the cancel above to free the thread.
  host.join();
}

}  // namespace

// The tag goes in unescaped, so it must hold no quote or backslash. request_with relies on the
// closing brace being the last character.
std::string request_for(const std::string& tag) {
  return "{\"tag\":\"" + tag + "\",\"amount\":100}";
}

// The text occurs word for word in what request_for builds. Its closing quote matters to a
// substring search: without it "race1" would also be found in the requests of "race10" and
// "race1-clean".
std::string reply_tag(const std::string& tag) {
  return "\"tag\":\"" + tag + "\"";
}

// run_flood inserts a further field just before the last character, so the text must go on ending
// in its closing brace.
std::string reply_data(const std::string& tag) {
  return "{\"tag\":\"" + tag + "\",\"result\":\"APPROVED\"}";
}

// A key other than the one given to init makes a reply that is well formed but fails the host's
// checksum, which is how run_log_directory_faults provokes its error.
qov_sim::Reply reply_to(const std::string& tag, const std::string& key) {
  qov_sim::Reply reply = qov_sim::signed_reply(reply_data(tag), key);
  reply.tag = reply_tag(tag);
  return reply;
}

// Signs the whole text first and cuts it afterwards, so the checksum holds once the host has
// joined the pieces. The piece size is rounded up: 100 bytes in 3 pieces gives (100 + 2) / 3 = 34,
// hence 34, 34 and 32 bytes. A very short text can yield fewer pieces than asked for, and pieces
// must be above zero because it divides.
qov_sim::Reply reply_in_pieces(const std::string& tag, int pieces, std::chrono::milliseconds gap) {
  const std::string whole = qov_sim::sign(reply_data(tag), KEY);
  const size_t count = static_cast<size_t>(pieces);
  qov_sim::Reply reply = qov_sim::pieces_reply(whole, (whole.size() + count - 1) / count, gap);
  reply.tag = reply_tag(tag);
  return reply;
}

// Sends, waits and collects what the host would see. The code and message are read after the wait
// has ended, so they tell how the whole exchange went and not just the send. A negative
// cancel_at_ms means no cancel.
Outcome transact(const Transport& transport, const std::string& data, int timeout_ms,
                 int cancel_at_ms) {
  Outcome outcome;
  const auto start = Clock::now();
  std::thread canceller;
  // The cancel is timed from the same start as send_ms. run_races depends on this when it compares
  // the two to decide whether the cancel could have struck during the send.
  if (cancel_at_ms >= 0) {
    canceller = std::thread([start, cancel_at_ms] {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(cancel_at_ms));
      QOV_CancelWaitingPosTerminal();
    });
  }
  outcome.sent = transport.send(wide(data).c_str(), timeout_ms);
  const auto waiting = Clock::now();
  outcome.send_ms = elapsed_ms(start);
  outcome.reply = bytes(QOV_WaitForResponse());
  outcome.code = QOV_GetErrorCode();
  outcome.message = bytes(QOV_GetErrorMessage());
  outcome.wait_ms = elapsed_ms(waiting);
  // Joined even when the reply came long before the cancel: with a reply at 100 ms and a cancel at
  // 300 ms this returns after 300 ms. Otherwise the late cancel would hit the next exchange.
  // wait_ms is taken before the join, so this delay is not counted as waiting.
  if (canceller.joinable()) canceller.join();
  return outcome;
}

::testing::AssertionResult clean_transaction(const Transport& transport, const std::string& tag) {
  // Queued before the send, so that the terminal already has its answer when the request arrives.
  transport.terminal->queue_reply(reply_to(tag));
  const Outcome outcome = transact(transport, request_for(tag), 5000);
  const bool seen = transport.terminal->wait_for_request(reply_tag(tag), 3s);
  // The round is ended before any result is judged, because each early return below would
  // otherwise leave the terminal in the middle of it.
  transport.terminal->end_round();
  if (outcome.sent != 0) return ::testing::AssertionFailure() << "the send returned -1";
  if (!seen) {
    return ::testing::AssertionFailure()
           << "the request never reached the terminal: dropped (reply \"" << outcome.reply
           << "\", error " << outcome.code << " \"" << outcome.message << "\" after a wait of "
           << outcome.wait_ms << " ms)";
  }
  if (outcome.reply != reply_data(tag)) {
    return ::testing::AssertionFailure() << "reply \"" << outcome.reply << "\", error "
                                         << outcome.code << " \"" << outcome.message << "\"";
  }
  return ::testing::AssertionSuccess();
}

void run_cycles(const Transport& transport, const CycleOptions& options) {
  TempDir base;
  const std::string logs = base.path() + "/logs";
  const std::wstring key = wide(KEY);
  Tally tally;
  // An ASSERT that fails in here leaves just this lambda, not run_cycles, which is why both loops
  // below test HasFatalFailure before they go on.
  auto cycle = [&](int number) {
    const std::string tag = "cycle" + std::to_string(number);
    SCOPED_TRACE(tag);
    ASSERT_EQ(transport.init(key.c_str()), 0);
    ASSERT_EQ(QOV_SetLogDirectoryPath(wide(logs).c_str()), 0);
    ASSERT_EQ(QOV_UpdateKey(key.c_str()), 0);
    ASSERT_EQ(options.extra(), 0);
    EXPECT_EQ(bytes(QOV_WaitForResponse()), "") << "a wait before any send";
    // With full_every at 10, cycles 0, 10 and 20 exchange a reply with a plugged-in terminal, and
    // those between send with none there and expect absent_code. At 1 each cycle is a full one.
    // Zero is not allowed, as it would divide by zero.
    if (number % options.full_every == 0) {
      ASSERT_EQ(options.plug(), "");
      EXPECT_TRUE(clean_transaction(transport, tag));
      // Taken away again at once, since the next cycle may be one that expects to find no
      // terminal.
      options.unplug();
      tally.add("transactions");
    } else {
      const Outcome outcome = transact(transport, request_for(tag), 1000);
      EXPECT_EQ(outcome.reply, "");
      EXPECT_EQ(outcome.code, options.absent_code) << outcome.message;
      tally.add("no-terminal sends");
    }
    transport.release();
    tally.add("cycles");
  };
  for (int i = 0; i < options.warm_up && !::testing::Test::HasFatalFailure(); ++i) cycle(i);
  // Taken after the warm-up, so that what the library and the test allocate once, on first use,
  // does not count as growth.
  const Resources baseline = quiet_baseline();
  const auto start = Clock::now();
  for (int i = 0; i < options.cycles && !::testing::Test::HasFatalFailure(); ++i) {
    // Numbering goes on from the warm-up, which keeps the tags distinct and the full_every rhythm
    // unbroken. The tally likewise includes the warm-up cycles, as the printed line says.
    cycle(options.warm_up + i);
  }
  print_figures(transport, "init/release cycles",
                tally.text() + " (" + std::to_string(options.warm_up) + " of warm-up), " +
                    std::to_string(elapsed_ms(start)) + " ms after the warm-up");
  expect_no_growth(transport, "init/release cycles", baseline, options.heap_tolerance);
}

// Aims a time-out (60 draws in 100), a cancel (25) or both (15) within 15 ms of moment_ms, the
// instant under attack. With a moment of 30 and a draw of +10, near is 40; an offset of 20 then
// gives a time-out of 20 ms but a cancel still at 40 ms. The offset is taken off the time-out
// alone, because transact counts the cancel from before the send.
void choose_action(std::mt19937& random, Round& round, int moment_ms, int offset_ms) {
  const int pick = uniform(random, 0, 99);
  const int near = std::max(0, moment_ms + uniform(random, -15, 15));
  if (pick < 60) {
    round.action = "time-out";
    // Kept at 1 ms or more, while a cancel may be as low as 0. A cancel must not go below that,
    // since transact reads a negative time as no cancel at all.
    round.timeout_ms = std::max(1, near - offset_ms);
  } else if (pick < 85) {
    round.action = "cancel";
    // Far beyond the moments being attacked, so that the cancel ends the wait and not the
    // time-out.
    round.timeout_ms = 20000;
    round.cancel_at_ms = near;
  } else {
    round.action = "both";
    // The time-out and the cancel are shifted independently by up to 10 ms, so with no offset
    // either of them can come first.
    round.timeout_ms = std::max(1, near - offset_ms + uniform(random, -10, 10));
    round.cancel_at_ms = std::max(0, near + uniform(random, -10, 10));
  }
}

void run_races(const Transport& transport, const RoundMaker& make_round, int rounds,
               int clean_every, uint32_t seed) {
  // The rounds are drawn from this one generator, so the seed printed in traces and figures brings
  // back the same sequence of delays and actions, though not the same thread scheduling.
  std::mt19937 random(seed);
  TempDir base;
  const std::string logs = base.path() + "/logs";
  ASSERT_EQ(transport.init(wide(KEY).c_str()), 0);
  ASSERT_EQ(QOV_SetLogDirectoryPath(wide(logs).c_str()), 0);
  LogWatch log(logs);
  Tally outcomes, actions;
  long long longest_wait = 0;
  const auto start = Clock::now();
  for (int number = 0; number < rounds; ++number) {
    const std::string tag = "race" + std::to_string(number);
    Round round = make_round(random, tag);
    // Set here for whatever reply make_round built, so that the terminal pairs it with this
    // round's request.
    round.reply.tag = reply_tag(tag);
    SCOPED_TRACE(round_text(number, round) + ", seed " + std::to_string(seed));
    actions.add(round.phase + "/" + round.action);
    transport.terminal->queue_reply(round.reply);
    const Outcome outcome =
        transact(transport, request_for(tag), round.timeout_ms, round.cancel_at_ms);
    const bool seen = transport.terminal->wait_for_request(reply_tag(tag), 3s);
    EXPECT_TRUE(transport.terminal->end_round()) << "the terminal did not come back";
    // Read once the round has ended and before the clean transaction below, so the lines counted
    // are those of this round.
    const std::string lines = log.take_new();
    longest_wait = std::max(longest_wait, outcome.wait_ms);

    EXPECT_EQ(outcome.sent, 0);
    // A cancel issued while the send ran may end its connect or its send; one issued after
    // the send had returned cannot take the request back.
    if (round.cancel_at_ms < 0 || round.cancel_at_ms > outcome.send_ms) {
      EXPECT_TRUE(seen) << "the request never reached the terminal: the send was dropped";
    }
    // The earlier of the two limits bounds the wait: a time-out of 45 ms with a cancel at 30 ms
    // must end in less than 30 + 8000 ms.
    const long long ended_by =
        round.cancel_at_ms >= 0 ? std::min(round.cancel_at_ms, round.timeout_ms) : round.timeout_ms;
    EXPECT_LT(outcome.wait_ms, ended_by + WAIT_SLACK_MS) << "the wait did not end";
    // The log is the second witness. The exported calls show just the final state, whereas two
    // reports for one request, say a time-out followed by an error, would both leave a line here.
    const size_t timeouts = occurrences(lines, "Operation timeout!");
    const size_t errors = occurrences(lines, "(Error Code: ");
    EXPECT_LE(timeouts + errors, 1u) << "more than one outcome reported:\n" << lines;
    if (!outcome.reply.empty()) {
      outcomes.add("reply");
      EXPECT_EQ(outcome.reply, reply_data(tag)) << "a reply that is not this round's, whole";
      EXPECT_EQ(outcome.code, 0) << "a reply and an error: " << outcome.message;
      EXPECT_EQ(timeouts + errors, 0u) << "a reply and another report:\n" << lines;
    } else if (outcome.code != 0) {
      outcomes.add("error " + std::to_string(outcome.code));
      // A cancel verifies what has arrived so far: a cut signed reply fails its checksum. A
      // pause after the first byte as long as the time-out ends the reply as a stall.
      EXPECT_TRUE(
          (outcome.code == 8 && round.cancel_at_ms >= 0) ||
          (outcome.code == 6 && outcome.message == "Unable to read data." && round.may_stall))
          << outcome.code << " \"" << outcome.message << "\"";
      EXPECT_EQ(errors, 1u) << lines;
    } else {
      // An empty reply with code 0 is ambiguous through the exported calls alone: the log line
      // tells a time-out from a wait that ended without a report, as a cancel can make it do.
      outcomes.add(timeouts == 1 ? "time-out" : "nothing");
    }
    // With clean_every at 5 and 12 rounds, the check follows rounds 4, 9 and 11, the last one in
    // any case. clean_every must not be zero.
    if ((number + 1) % clean_every == 0 || number + 1 == rounds) {
      EXPECT_TRUE(clean_transaction(transport, tag + "-clean")) << "the state after the round";
      // Drops the lines of the clean transaction, which the next round would otherwise count as
      // its own.
      log.take_new();
    }
    // HasFailure stays true once set, so a failure in round 3 lets the races run on through round
    // 21 and a later one stops them at the end of its own round.
    if (::testing::Test::HasFailure() && number > 20) break;  // enough to diagnose
  }
  print_figures(transport, "races",
                std::to_string(rounds) + " rounds, seed " + std::to_string(seed) + "; outcomes: " +
                    outcomes.text() + "; longest wait " + std::to_string(longest_wait) + " ms; " +
                    std::to_string(elapsed_ms(start)) + " ms; phase/action: " + actions.text());
  transport.release();
}

// Runs each shard as a child process, picked by its number at the end of the gtest filter, and
// fails with the child's output when one does not exit with 0. With together false, a shard is
// finished before the next is started.
void run_shards(const std::vector<std::string>& command, const std::string& filter, int shards,
                bool together) {
  // Every shard derives its seed from this one.
  ::setenv("QOV_SOAK_SEED", std::to_string(soak_seed()).c_str(), 1);
  // One budget for the shards together, not one each: what the first uses up is missing for the
  // last.
  const auto deadline = Clock::now() + 110s;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  std::vector<std::unique_ptr<qov_test::ChildProcess>> running;
  auto finish = [&](int shard) {
    qov_test::ChildProcess& child = *running[static_cast<size_t>(shard)];
    // Output first, exit status second: a child blocked on writing output that nobody reads would
    // not get as far as exiting.
    const std::string output = child.read_all(left());
    // At least a second, so that a shard whose output used up the budget can still hand over its
    // exit status.
    const int status = child.wait_exit(std::max(left(), std::chrono::milliseconds(1000)));
    EXPECT_EQ(status, 0) << "shard " << shard << ":\n" << output;
    // Lifts the children's figures into this process's output, since the rest of it is shown just
    // on failure. If the last line has no newline, the length passed to substr is huge and substr
    // stops at the end of the text.
    for (size_t at = output.find("figures "); at != std::string::npos;
         at = output.find("figures ", at + 1)) {
      std::printf("shard %d %s\n", shard, output.substr(at, output.find('\n', at) - at).c_str());
    }
  };
  for (int shard = 0; shard < shards; ++shard) {
    std::vector<std::string> argv = command;
    argv.push_back("--gtest_filter=" + filter + std::to_string(shard));
    running.push_back(std::make_unique<qov_test::ChildProcess>(argv, "", true));
    if (!together) finish(shard);
  }
  for (int shard = 0; together && shard < shards; ++shard) finish(shard);
  std::fflush(stdout);
}

std::string own_executable() {
  char path[4096] = {};
  // readlink writes no terminator and returns the length, so the string is built from that length.
  // The result is empty when the link cannot be read.
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// One thread waits for a reply that never comes while this one releases or re-initialises the
// connection under it. The wait must then end empty, and the connection must serve a clean
// transaction afterwards.
void run_release_during_wait(const Transport& transport, int rounds, int max_delay_ms,
                             uint32_t seed) {
  std::mt19937 random(seed);
  const std::wstring key = wide(KEY);
  ASSERT_EQ(transport.init(key.c_str()), 0);
  Tally tally;
  long long longest = 0;
  Resources baseline;
  constexpr int WARM_UP = 2;
  for (int number = 0; number < WARM_UP + rounds; ++number) {
    if (number == WARM_UP) baseline = quiet_baseline();
    const std::string tag = "host" + std::to_string(number);
    const bool reinitialise = uniform(random, 0, 1) == 1;
    const int delay_ms = uniform(random, 0, max_delay_ms);
    SCOPED_TRACE(tag + (reinitialise ? ": re-initialised" : ": released") + " after " +
                 std::to_string(delay_ms) + " ms, seed " + std::to_string(seed));
    qov_sim::Reply silent = qov_sim::no_reply();
    silent.tag = reply_tag(tag);
    transport.terminal->queue_reply(silent);

    std::atomic<bool> sent{false}, done{false};
    std::string reply;
    Clock::time_point ended;
    std::thread waiter([&] {
      // Longer than the 10 s join_host_thread allows, so a wait that ends within that bound was
      // ended by the second thread and not by its own time-out.
      EXPECT_EQ(transport.send(wide(request_for(tag)).c_str(), 30000), 0);
      // Set even when the send has failed, as EXPECT does not return; otherwise the loop below
      // would spin for ever.
      sent = true;
      reply = bytes(QOV_WaitForResponse());
      ended = Clock::now();
      done = true;
    });
    while (!sent) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    const auto acted = Clock::now();
    if (reinitialise) {
      EXPECT_EQ(transport.init(key.c_str()), 0);
    } else {
      transport.release();
    }
    join_host_thread(waiter, done, "the wait did not end after the host's second thread acted");
    longest = std::max<long long>(
        longest, std::chrono::duration_cast<std::chrono::milliseconds>(ended - acted).count());
    EXPECT_EQ(reply, "") << "nothing was answered";
    EXPECT_TRUE(transport.terminal->end_round());
    // A re-initialisation leaves a connection behind and a release does not, so just the latter
    // needs a new init before the clean transaction.
    if (!reinitialise) {
      ASSERT_EQ(transport.init(key.c_str()), 0);
    }
    EXPECT_TRUE(clean_transaction(transport, tag + "-clean")) << "after the second thread";
    if (number >= WARM_UP) tally.add(reinitialise ? "re-initialised" : "released");
  }
  print_figures(transport, "release or re-initialise during a wait",
                std::to_string(rounds) + " rounds (" + tally.text() + "), seed " +
                    std::to_string(seed) + "; longest wait after the act " +
                    std::to_string(longest) + " ms");
  transport.release();
  expect_no_growth(transport, "release or re-initialise during a wait", baseline, 64 * 1024);
}

// Strikes while another thread may still be inside its send. The delay is in microseconds and
// starts once the thread is running, so the act can fall before, during or after the send, and the
// checks accept each of these orders.
void run_second_thread_during_send(const Transport& transport, int rounds, int max_delay_us,
                                   uint32_t seed) {
  enum class Act { release, reinitialise, cancel };
  // Indexed by Act, so the names must stay in the order of the enumerators.
  static const char* const ACT_NAMES[] = {"released", "re-initialised", "cancelled"};
  std::mt19937 random(seed);
  const std::wstring key = wide(KEY);
  ASSERT_EQ(transport.init(key.c_str()), 0);
  Tally tally;
  Resources baseline;
  constexpr int WARM_UP = 2;
  for (int number = 0; number < WARM_UP + rounds; ++number) {
    if (number == WARM_UP) baseline = quiet_baseline();
    const std::string tag = "send" + std::to_string(number);
    const Act act = static_cast<Act>(uniform(random, 0, 2));
    const int delay_us = uniform(random, 0, max_delay_us);
    SCOPED_TRACE(tag + ": " + ACT_NAMES[static_cast<int>(act)] + " after " +
                 std::to_string(delay_us) + " us, seed " + std::to_string(seed));
    transport.terminal->queue_reply(reply_to(tag));

    std::atomic<bool> started{false}, done{false};
    std::string reply;
    int32_t sent = 0, code = 0;
    std::string message;
    std::thread host([&] {
      started = true;
      sent = transport.send(wide(request_for(tag)).c_str(), 3000);
      // Read before the wait, because they must explain this send's own result; the checks below
      // match the code with a send that returned -1.
      code = QOV_GetErrorCode();
      message = bytes(QOV_GetErrorMessage());
      reply = bytes(QOV_WaitForResponse());
      done = true;
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    switch (act) {
      case Act::release:
        transport.release();
        break;
      case Act::reinitialise:
        EXPECT_EQ(transport.init(key.c_str()), 0);
        break;
      case Act::cancel:
        QOV_CancelWaitingPosTerminal();
        break;
    }
    join_host_thread(host, done,
                     "the host's send and wait did not end after the second thread acted");
    // A release, and a re-initialisation, which begins with one, may come before the send
    // reaches the library (on a slow, emulated machine the host thread can still be building its
    // request): the send then finds no connection, as every send after a release does, or finds
    // it between the re-initialisation's release and its new connection. A cancel leaves the
    // connection to send on.
    if (act != Act::cancel && sent == -1) {
      EXPECT_EQ(code, -10004) << message;
      EXPECT_EQ(reply, "");
      // Such a round is counted again under its act at the end of the loop, so the tally can add
      // up to more than the number of rounds.
      if (number >= WARM_UP) tally.add("no connection at the send");
    } else {
      EXPECT_EQ(sent, 0) << "code " << code << ": " << message;
    }
    // Whichever came first, the host sees the reply or nothing, never another request's reply.
    if (!reply.empty()) {
      EXPECT_EQ(reply, reply_data(tag));
    }
    SCOPED_TRACE("the host's send returned " + std::to_string(sent) + ", code " +
                 std::to_string(code) + " \"" + message + "\"");
    EXPECT_TRUE(transport.terminal->end_round());
    if (act == Act::release) {
      ASSERT_EQ(transport.init(key.c_str()), 0);
    }
    EXPECT_TRUE(clean_transaction(transport, tag + "-clean")) << "after the second thread";
    if (number >= WARM_UP) tally.add(ACT_NAMES[static_cast<int>(act)]);
  }
  print_figures(
      transport, "release, re-initialise or cancel during a send",
      std::to_string(rounds) + " rounds (" + tally.text() + "), seed " + std::to_string(seed));
  transport.release();
  expect_no_growth(transport, "release, re-initialise or cancel during a send", baseline,
                   64 * 1024);
}

// Breaks the log directory in the middle of an exchange, for three faults times three outcomes,
// and expects each outcome exactly as it would be with working logs. Every combination has its own
// directory and connection, so none inherits the fault of the one before.
void run_log_directory_faults(const Transport& transport, int reply_after_ms) {
  enum class Kind { reply, error, time_out };
  const struct {
    Kind kind;
    const char* name;
  } outcomes[] = {{Kind::reply, "reply"}, {Kind::error, "error"}, {Kind::time_out, "time-out"}};
  int number = 0;
  for (DirectoryFault fault :
       {DirectoryFault::removed, DirectoryFault::read_only, DirectoryFault::replaced_by_file}) {
    for (const auto& expected : outcomes) {
      const std::string tag = "log" + std::to_string(number++);
      SCOPED_TRACE(std::string(fault_name(fault)) + ", " + expected.name);
      TempDir base;
      const std::string logs = base.path() + "/logs";
      ASSERT_EQ(transport.init(wide(KEY).c_str()), 0);
      ASSERT_EQ(QOV_SetLogDirectoryPath(wide(logs).c_str()), 0);

      qov_sim::Reply reply = reply_to(tag, expected.kind == Kind::error ? "another key" : KEY);
      // Holds back the first byte after the request, which gives the striker time to break the
      // directory before the reply has to be logged.
      reply.pauses = {std::chrono::milliseconds(reply_after_ms)};
      // Without the call back no reply arrives, and the 400 ms time-out below ends the exchange.
      reply.connect_back = expected.kind != Kind::time_out;
      transport.terminal->queue_reply(reply);
      // Not empty from the start, so a request that was never seen fails the assertion below just
      // as a fault that could not be made does.
      std::string struck = "the request never came";
      // On a thread of its own because transact blocks this one until the exchange is over. struck
      // is read after the join, when the thread can no longer write it.
      std::thread striker([&] {
        if (transport.terminal->wait_for_request(reply.tag, 5s)) struck = apply_fault(fault, logs);
      });
      const Outcome outcome =
          transact(transport, request_for(tag), expected.kind == Kind::time_out ? 400 : 5000);
      striker.join();
      transport.terminal->end_round();
      ASSERT_EQ(struck, "") << "the fault could not be made";

      switch (expected.kind) {
        case Kind::reply:
          EXPECT_EQ(outcome.reply, reply_data(tag));
          break;
        case Kind::error:
          EXPECT_EQ(outcome.reply, "");
          EXPECT_EQ(outcome.code, 8);
          EXPECT_EQ(outcome.message, "Invalid hash.");
          break;
        case Kind::time_out:
          EXPECT_EQ(outcome.reply, "");
          EXPECT_EQ(outcome.code, 0) << "a time-out reads as code 0: " << outcome.message;
          EXPECT_EQ(outcome.message, "");
          break;
      }
      if (fault == DirectoryFault::removed) {
        EXPECT_TRUE(fs::is_directory(logs)) << "a later line makes the directory again";
      }
      undo_fault(fault, logs);
      LogWatch log(logs);
      EXPECT_TRUE(clean_transaction(transport, tag + "-clean"));
      EXPECT_NE(log.take_new().find("Received data: "), std::string::npos)
          << "logging goes on once the directory is back";
      transport.release();
    }
  }
}

// Makes each call and reads the error state straight afterwards, before another exported call can
// change it. A message_size of 0 compares the whole message; otherwise message is just the
// expected beginning and message_size the full length in bytes, which keeps very long messages out
// of the table.
void check_cases(const char* transport, const std::vector<ExportCase>& cases) {
  for (const ExportCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.result);
    const int code = QOV_GetErrorCode();
    const wchar_t* text = QOV_GetErrorMessage();
    ASSERT_NE(text, nullptr);
    const std::string message = bytes(text);
    EXPECT_EQ(code, c.code) << message.substr(0, 200);
    if (c.message_size == 0) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_EQ(message.substr(0, c.message.size()), c.message);
      EXPECT_EQ(message.size(), c.message_size);
    }
  }
  std::printf("figures %s export calls: %zu cases, each with its code and message\n", transport,
              cases.size());
}

// Turns the outcome into a number that an ExportCase can hold as its result: 0 for no reply, 1 for
// the expected one, -2 for any other.
int wait_for_reply(const std::string& expected) {
  const std::string reply = bytes(QOV_WaitForResponse());
  if (reply.empty()) return 0;
  return reply == expected ? 1 : -2;
}

const std::wstring& very_long_text() {
  // 16 << 20 is 16,777,216 characters, built once on the first call and then shared by reference.
  static const std::wstring text(size_t{16} << 20, L'7');
  return text;
}

void run_flood(const Transport& transport, size_t flood_bytes) {
  ASSERT_EQ(transport.init(wide(KEY).c_str()), 0);
  // Exchanges once before measuring, so that first-use allocations do not look like memory the
  // flood left behind.
  ASSERT_TRUE(clean_transaction(transport, "warm-up"));
  const Resources before = take_resources();
  size_t delivered = 0;
  long long took = 0;
  {  // the test's own copies of the flood go before the heap is measured
    const std::string tag = "flood";
    std::string data = reply_data(tag);
    // Goes in before the closing brace so that the text stays valid JSON. The field adds 12
    // characters to the 35 of the plain reply, so data is flood_bytes + 47 bytes long.
    data.insert(data.size() - 1, ",\"filler\":\"" + std::string(flood_bytes, 'f') + "\"");
    qov_sim::Reply flood = qov_sim::signed_reply(data, KEY);
    flood.tag = reply_tag(tag);
    transport.terminal->queue_reply(std::move(flood));
    const auto start = Clock::now();
    const Outcome outcome = transact(transport, request_for(tag), 10000);
    took = elapsed_ms(start);
    transport.terminal->end_round();
    EXPECT_EQ(outcome.reply.size(), data.size());
    // Compared as a bool because EXPECT_EQ would print both strings, megabytes of filler, on a
    // mismatch.
    EXPECT_TRUE(outcome.reply == data) << "the flood came back altered";
    EXPECT_EQ(outcome.code, 0) << outcome.message;
    delivered = outcome.reply.size();
  }
  EXPECT_TRUE(clean_transaction(transport, "after"));
  const Resources after = settle(before, 5s);
  EXPECT_LE(after.heap_bytes, before.heap_bytes + (1u << 20)) << "the flood is still held";
  print_figures(transport, "flood",
                std::to_string(delivered) + " bytes delivered whole in " + std::to_string(took) +
                    " ms; " + describe(before, after));
}

// Sends 10 bytes one at a time: nine gaps of 250 ms make at least 2250 ms, well past the 1000 ms
// time-out, and the text must still arrive whole with code 0.
void run_trickle(const Transport& transport) {
  ASSERT_EQ(transport.init(wide(KEY).c_str()), 0);
  const std::string text = "<?xml ok/>";
  // A gap shorter than a USB read window of 300 ms: the reply goes on.
  qov_sim::Reply trickle = qov_sim::pieces_reply(text, 1, 250ms);
  trickle.tag = reply_tag("trickle");
  transport.terminal->queue_reply(trickle);
  // The time-out guards the first byte only: the reply outlasts it.
  const Outcome outcome = transact(transport, request_for("trickle"), 1000);
  transport.terminal->end_round();
  EXPECT_EQ(outcome.reply, text);
  EXPECT_EQ(outcome.code, 0) << outcome.message;
  print_figures(transport, "trickle",
                std::to_string(text.size()) + " bytes, one every 250 ms, delivered in " +
                    std::to_string(outcome.wait_ms) + " ms");
}

// Sends data as given, which must contain reply_tag(tag) for the terminal to match it. Returns
// what wait_for_reply gives, or -4 when the request never reached the terminal, or -3 when the
// send failed, which takes precedence. The round is ended in each case.
int round_trip(const Transport& transport, const std::wstring& data, const std::string& tag,
               int32_t timeout, const std::string& key) {
  transport.terminal->queue_reply(reply_to(tag, key));
  const int sent = transport.send(data.c_str(), timeout);
  const int got = wait_for_reply(reply_data(tag));
  const bool seen = transport.terminal->wait_for_request(reply_tag(tag), 5s);
  transport.terminal->end_round();
  if (sent != 0) return -3;
  return seen ? got : -4;
}

// Swaps the closing brace for one more field: tag "a" and extra "77" give
// {"tag":"a","amount":100,"x":"77"}. extra is not escaped.
std::wstring request_with(const std::string& tag, const std::wstring& extra) {
  const std::wstring text = wide(request_for(tag));
  return text.substr(0, text.size() - 1) + L",\"x\":\"" + extra + L"\"}";
}

// INT32_MAX ms is almost 25 days, so in practice the cancel has to end the wait. The delay runs
// from before the send and must outlast it for the cancel to meet the wait. No reply is queued, so
// 0 is the result of a wait that ended empty, and any reply at all other than "?" gives -2.
int cancel_a_maximal_wait(const Transport& transport, int cancel_after_ms) {
  std::thread canceller([cancel_after_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(cancel_after_ms));
    QOV_CancelWaitingPosTerminal();
  });
  transport.send(L"nobody answers", INT32_MAX);
  const int got = wait_for_reply("?");
  canceller.join();
  return got;
}

}  // namespace qov_soak
