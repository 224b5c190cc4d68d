// Ending a wait from another thread: cancel, release, an overlapping read, a second send, and
// the time-out when it meets the reply.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ip_fixture.h"
#include "support/full_listener.h"

namespace qov_test {
namespace {

using qov_sim::Reply;
using Lines = std::vector<std::string>;

const std::string DATA = "{\"amount\":990}";
const std::string REPLY_DATA = "{\"result\":\"APPROVED\"}";
constexpr int TIMEOUT_MS = 400;

// Cancels as the binding does: cancel, then poll until the job has ended.
void cancel_like_the_binding(qov::PosIpAddressConnector& connector) {
  connector.cancel_waiting_pos_terminal();
  EXPECT_TRUE(eventually([&] { return !connector.is_job_still_running(); }, 5s));
}

struct CancelCase {
  const char* name;
  Reply (*reply)();
  // What must have happened before the cancel; polled from the cancelling thread.
  bool (*ready)(const Outcomes&, qov_sim::IpTerminal&);
  Lines received;  // what the cancelled read still passes on
};

// Names the case in test output.
void PrintTo(const CancelCase& c, std::ostream* out) {
  *out << c.name;
}

class CancelFromAnotherThread : public IpConnectorTest,
                                public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelFromAnotherThread, EndsTheWaitWithoutATimeout) {
  const CancelCase& c = GetParam();
  auto& terminal = start_terminal();
  terminal.queue_reply(c.reply());
  make_connector();
  connector->send_transaction(DATA, TIMEOUT_MS);
  const auto sent = std::chrono::steady_clock::now();

  Background canceller([&] {
    ASSERT_TRUE(eventually([&] { return c.ready(outcomes, terminal); }, 5s));
    cancel_like_the_binding(*connector);
  });
  connector->read_response_with_thread();
  canceller.join();
  expect_idle();

  // Past the time-out now: a cancelled timer never fires.
  std::this_thread::sleep_until(sent + std::chrono::milliseconds(TIMEOUT_MS + 300));
  EXPECT_EQ(outcomes.timeouts(), 0);
  EXPECT_EQ(outcomes.errors(), std::vector<Error>{});
  EXPECT_EQ(outcomes.received(), c.received);
  EXPECT_EQ(outcomes.log_count("Cancel waiting POS terminal..."), 1u);
  ASSERT_TRUE(terminal.wait_for_exchanges(1, 5s));
}

bool listening(const Outcomes&, qov_sim::IpTerminal&) {
  if (qov_pos_ip::g_unix_server_socket.load() == -1) return false;
  std::this_thread::sleep_for(50ms);  // time to reach the wait for the connection
  return true;
}

bool accepted(const Outcomes&, qov_sim::IpTerminal&) {
  return qov_pos_ip::g_unix_connect_socket.load() != -1;
}

bool hung_up(const Outcomes&, qov_sim::IpTerminal& terminal) {
  return terminal.exchanges().size() == 1;
}

bool first_byte_in(const Outcomes& outcomes, qov_sim::IpTerminal&) {
  if (outcomes.log_count("Received data: ") == 0) return false;
  // Past the moment the first byte's time-out would have elapsed, short of a stall (a silence
  // of the whole time-out after the last byte).
  std::this_thread::sleep_for(std::chrono::milliseconds(TIMEOUT_MS / 2));
  return true;
}

Reply signed_and_held_open() {
  Reply reply = qov_sim::signed_reply(REPLY_DATA, KEY);
  reply.ending = qov_sim::Ending::hold;
  return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CancelFromAnotherThread,
    ::testing::Values(
        CancelCase{"before_the_connection", qov_sim::no_reply, listening, {}},
        CancelCase{"on_a_silent_connection", qov_sim::silent_reply, accepted, {}},
        CancelCase{"after_the_terminal_hung_up", qov_sim::connect_and_close_reply, hung_up, {}},
        // what has arrived is verified and passed on
        CancelCase{"after_the_first_byte", signed_and_held_open, first_byte_in, {REPLY_DATA}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IpConnectorTest, CancelWithNothingRunningLeavesTheNextExchangeAlone) {
  auto& terminal = start_terminal();
  terminal.queue_reply(qov_sim::plain_reply("OK"));
  make_connector();
  connector->cancel_waiting_pos_terminal();
  EXPECT_EQ(outcomes.log(), (Lines{SEPARATOR, "Cancel waiting POS terminal..."}));
  EXPECT_FALSE(connector->is_job_still_running());
  exchange(DATA, 3000);  // the raised flag is lowered when the read starts
  EXPECT_EQ(outcomes.received(), Lines{"OK"});
}

// A terminal that drops connection attempts keeps connect waiting for minutes; a cancel or a
// release from another thread ends it, with nothing reported and nothing left open, and a
// cancelled send is followed by no read. The listener taken for the reply is let go too.
TEST_F(IpConnectorTest, CancelOrReleaseEndsASendStuckInConnect) {
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "release" : "cancel");
    outcomes.clear();
    make_connector();
    {
      const FullListener terminal(9002);
      ASSERT_TRUE(terminal.ok());
      Background sender([&] {
        connector->send_transaction(DATA, 60000);
        connector->read_response_with_thread();
      });
      ASSERT_TRUE(outcomes.wait_for_log("Connecting to ", 2s));
      std::this_thread::sleep_for(200ms);  // into the connect
      if (release) {
        connector->release();
      } else {
        cancel_like_the_binding(*connector);
      }
      sender.join();
    }
    EXPECT_EQ(outcomes.reports(), 0u);
    EXPECT_EQ(outcomes.waiting(), 0);
    EXPECT_EQ(outcomes.log_count("Write data: "), 0u);
    expect_idle();
  }
  // The port is free again: the next exchange goes through.
  auto& terminal = start_terminal();
  terminal.queue_reply(qov_sim::plain_reply("OK"));
  make_connector();
  exchange(DATA, 3000);
  EXPECT_EQ(outcomes.received(), Lines{"OK"});
}

// A host's cancel or release can land after its wait has begun but before the read has
// started: that read must not start, or it would outwait them until its own time-out.
TEST_F(IpConnectorTest, CancelOrReleaseBeforeTheReadStartsKeepsItFromStarting) {
  start_terminal();  // takes requests and never calls back
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "release" : "cancel");
    make_connector();
    connector->send_transaction(DATA, 5000);
    if (release) {
      connector->release();
    } else {
      connector->cancel_waiting_pos_terminal();
    }
    const auto start = std::chrono::steady_clock::now();
    connector->read_response_with_thread();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 2500)
        << "the read started";
    EXPECT_EQ(outcomes.reports(), 0u);
    expect_idle();
    outcomes.clear();
  }
}

// A read in progress on another thread, on a connection the terminal keeps open in silence.
class WhileReading : public IpConnectorTest {
 protected:
  // Sends, starts the read and returns once the terminal's connection has been accepted.
  void start_silent_read(int timeout) {
    terminal = &start_terminal();
    terminal->queue_reply(qov_sim::silent_reply());
    make_connector();
    connector->send_transaction(DATA, timeout);
    reader = std::make_unique<Background>([this] { connector->read_response_with_thread(); });
    ASSERT_TRUE(eventually([] { return qov_pos_ip::g_unix_connect_socket.load() != -1; }, 5s));
  }

  void TearDown() override {
    reader.reset();  // joins; every test has ended the read by then
    IpConnectorTest::TearDown();
  }

  qov_sim::IpTerminal* terminal = nullptr;
  std::unique_ptr<Background> reader;
};

TEST_F(WhileReading, ASendIsRefused) {
  start_silent_read(5000);
  EXPECT_TRUE(connector->is_job_still_running());
  connector->send_transaction("second request", 1000);
  EXPECT_EQ(outcomes.log_count("Job is already running."), 1u);
  EXPECT_EQ(outcomes.log_count("Connecting to "), 1u);
  EXPECT_EQ(outcomes.waiting(), 1);
  EXPECT_EQ(outcomes.reports(), 0u);

  cancel_like_the_binding(*connector);
  reader->join();
  EXPECT_EQ(outcomes.reports(), 0u);
}

TEST_F(WhileReading, ReleaseEndsTheReadAndJoinsItsThread) {
  start_silent_read(5000);
  connector->release();
  expect_idle();
  reader->join();
  EXPECT_EQ(outcomes.reports(), 0u);
  ASSERT_TRUE(terminal->wait_for_exchanges(1, 5s));
  EXPECT_TRUE(terminal->exchanges().at(0).reply_closed_by_host);
  connector.reset();
}

TEST_F(WhileReading, AnOverlappingReadEndsTheRunningOneFirst) {
  start_silent_read(300);
  // Ends the first read, then waits on its own; nobody calls back, so it times out.
  connector->read_response_with_thread();
  reader->join();
  EXPECT_EQ(outcomes.timeouts(), 1);
  EXPECT_EQ(outcomes.errors(), std::vector<Error>{});
  EXPECT_EQ(outcomes.received(), Lines{});
}

// The reply is scheduled to arrive around the moment the time-out fires; whichever wins, the
// host hears exactly one outcome, and nothing of the exchange is left behind.
TEST_F(IpConnectorTest, TimeoutMeetingTheReplyGivesOneOutcome) {
  constexpr int timeout = 100;
  auto& terminal = start_terminal("127.0.0.1", KEY, 50ms);
  make_connector();
  int replies = 0;
  int timeouts = 0;
  for (int round = 0; round < 16; ++round) {
    Reply reply = qov_sim::signed_reply(REPLY_DATA, KEY);
    reply.delay = std::chrono::milliseconds(70 + 4 * round);
    terminal.queue_reply(reply);
    outcomes.clear();

    exchange(DATA, timeout);

    EXPECT_EQ(outcomes.reports(), 1u) << "round " << round;
    EXPECT_EQ(outcomes.errors(), std::vector<Error>{}) << "round " << round;
    replies += static_cast<int>(outcomes.received().size());
    timeouts += outcomes.timeouts();
    expect_idle();
    // The terminal gives up calling back soon after a time-out; wait so rounds stay apart.
    ASSERT_TRUE(terminal.wait_for_exchanges(static_cast<size_t>(round + 1), 5s));
  }
  RecordProperty("replies", replies);
  RecordProperty("timeouts", timeouts);
}

}  // namespace
}  // namespace qov_test
