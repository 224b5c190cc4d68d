// The fault and soak scenarios, written once for both transports: a host drives the shipped
// library through its public header while a simulated terminal answers, or misbehaves on purpose.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "script.h"
#include "scripted_peer.h"
#include "soak_support.h"

namespace qov_soak {

// The key both ends sign with.
extern const std::string KEY;

// One way to the terminal: its exports and the terminal behind it.
struct Transport {
  const char* name;
  int (*init)(const wchar_t* key);
  void (*release)();
  int32_t (*send)(const wchar_t* data, int32_t timeout);
  qov_sim::ScriptedPeer* terminal;
};

// What the host saw of one transaction.
struct Outcome {
  int sent = 0;
  std::string reply;
  int code = 0;
  std::string message;
  long long wait_ms = 0;
  long long send_ms = 0;  // from the start of the transaction to the send's return
};

// The request of transaction tag; the tag its terminal's reply carries; the data part of
// that reply.
std::string request_for(const std::string& tag);
std::string reply_tag(const std::string& tag);
std::string reply_data(const std::string& tag);

// Answers transaction tag at once with its reply, signed with key.
qov_sim::Reply reply_to(const std::string& tag, const std::string& key = KEY);

// The reply to transaction tag in pieces of equal size (the last may be shorter), gap apart.
qov_sim::Reply reply_in_pieces(const std::string& tag, int pieces, std::chrono::milliseconds gap);

// Sends data with timeout and waits for the outcome; with cancel_at_ms >= 0 a second thread
// cancels that many milliseconds after the send began.
Outcome transact(const Transport& transport, const std::string& data, int timeout_ms,
                 int cancel_at_ms = -1);

// A transaction the terminal answers at once, which must bring exactly its reply.
::testing::AssertionResult clean_transaction(const Transport& transport, const std::string& tag);

// init, log directory, key update, then every full_every-th cycle (from the first) a whole
// transaction between plug() and unplug(), the others a send that finds no terminal and fails
// with absent_code; then release. warm_up cycles run before the baseline is taken.
struct CycleOptions {
  int warm_up = 50;
  int cycles = 1000;
  int full_every = 1;
  int absent_code = 0;
  std::function<std::string()> plug = [] { return std::string(); };
  std::function<void()> unplug = [] {};
  std::function<int()> extra = [] { return 0; };  // a transport's own export, called each cycle
  size_t heap_tolerance = 64 * 1024;
};
void run_cycles(const Transport& transport, const CycleOptions& options);

// One randomised round of a race between the reply and a cancel, a time-out or both.
struct Round {
  std::string phase;
  std::string action;  // "cancel", "time-out" or "both"
  qov_sim::Reply reply;
  int timeout_ms = 0;
  int cancel_at_ms = -1;  // from the start of the send
  // A silence after the reply's first byte as long as the time-out may end it as a stall
  // (code 6), as over IP.
  bool may_stall = false;
};

// Makes a round for the transaction tag given.
using RoundMaker = std::function<Round(std::mt19937& random, const std::string& tag)>;

// Picks the action of a round: mostly a time-out (cheap), a quarter a cancel, the rest both.
// moment_ms is when, from the start of the send, the phase under attack is under way; offset_ms
// how far the read's time-out clock starts after the send began.
void choose_action(std::mt19937& random, Round& round, int moment_ms, int offset_ms);

// rounds rounds made by make_round; after every clean_every-th round a clean transaction.
void run_races(const Transport& transport, const RoundMaker& make_round, int rounds,
               int clean_every, uint32_t seed);

// Runs shards race shards at once, each a process of its own started as command followed by
// --gtest_filter=<filter><shard> (one after the other when together is false), with one seed for
// all; passes when every shard passed, and prints the shards' figures.
void run_shards(const std::vector<std::string>& command, const std::string& filter, int shards,
                bool together);

// The path of this test program, for running its shards.
std::string own_executable();

// A host whose second thread releases or re-initialises while the first waits (never answered),
// rounds times at a random moment up to max_delay_ms after the send; then a clean transaction.
void run_release_during_wait(const Transport& transport, int rounds, int max_delay_ms,
                             uint32_t seed);

// A host whose second thread releases, re-initialises or cancels while the first is still in
// its send (the terminal answers), rounds times at a random moment up to max_delay_us after the
// send began; each round ends in a clean transaction, and nothing is left behind.
void run_second_thread_during_send(const Transport& transport, int rounds, int max_delay_us,
                                   uint32_t seed);

// For every directory fault and every outcome (reply, error, time-out), the fault strikes while
// the host waits and the outcome still arrives. reply_after_ms: how long the terminal holds the
// reply back, so that the fault comes first.
void run_log_directory_faults(const Transport& transport, int reply_after_ms);

// A reply of flood_bytes (and a little) floods the host; it comes back whole, and once a small
// transaction has followed, the heap holds nothing of it.
void run_flood(const Transport& transport, size_t flood_bytes);

// A ten-byte reply trickles in a byte every 250 ms, past the first byte's time-out: it comes
// back whole.
void run_trickle(const Transport& transport);

// Sends data with timeout and waits for the reply of tag signed with key: 1 when it came, 0
// for none, -2 for another reply, -3 when the send failed, -4 when the terminal saw nothing.
int round_trip(const Transport& transport, const std::wstring& data, const std::string& tag,
               int32_t timeout, const std::string& key = KEY);

// The request of tag with extra inside it, as a host hands it over.
std::wstring request_with(const std::string& tag, const std::wstring& extra = L"");

// Sends with a time-out of INT32_MAX to a terminal that never answers and cancels from a
// second thread after cancel_after_ms; what the wait returned (see wait_for_reply).
int cancel_a_maximal_wait(const Transport& transport, int cancel_after_ms);

// One export call of a table: what it does (its own set-up included), and the result and error
// state expected after it.
struct ExportCase {
  std::string what;
  std::function<int()> call;
  int result;
  int code;
  std::string message;      // exact, or its start when message_size is set
  size_t message_size = 0;  // when not 0: the length the message must have
};

// Runs every case in order and checks each one's result, code and message (never null).
void check_cases(const char* transport, const std::vector<ExportCase>& cases);

// Waits for the reply: 1 when it is expected, 0 when empty, -2 when it is anything else.
int wait_for_reply(const std::string& expected);

// A text of 16 Mi wide characters, all '7'.
const std::wstring& very_long_text();

}  // namespace qov_soak
