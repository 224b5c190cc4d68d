// One exchange at a time against the simulated terminal: the request on the wire, every form
// of reply, and the failures found while sending or listening.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "ip_fixture.h"
#include "util/posix.h"

namespace qov_test {
namespace {

using qov_sim::Reply;
using Lines = std::vector<std::string>;

const std::string DATA = "{\"amount\":1250,\"currency\":\"EUR\"}";
const std::string REPLY_DATA = "{\"result\":\"APPROVED\",\"code\":\"00\"}";

// --- The request on the wire -----------------------------------------------------------------

struct RequestCase {
  const char* name;
  // Kept as std::string rather than a C string, so that a row can carry a NUL and the bytes after
  // it.
  std::string data;
  bool signing;
  std::string wire;  // what the terminal must receive
  // The terminal's own verdict on the bytes it got. It is false for the unsigned row, and also for
  // the row with a NUL, where the checksum was made over more bytes than arrive.
  bool signature_valid;
};

// Names the case in test output.
void PrintTo(const RequestCase& c, std::ostream* out) {
  *out << c.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one the fixture already has.
class RequestOnTheWire : public IpConnectorTest,
                         public ::testing::WithParamInterface<RequestCase> {};

// Sends and reads in two separate calls, so that the state between them can be checked: the
// request is out, its socket is closed and the host has been told to wait, all before any read has
// begun.
TEST_P(RequestOnTheWire, IsTheExactBytesThenTheClose) {
  const RequestCase& c = GetParam();
  auto& terminal = start_terminal();
  terminal.set_default_reply(qov_sim::plain_reply("OK"));
  make_connector().set_checksum_enabled(c.signing);

  connector->send_transaction(c.data, 1500);
  // The send closes its own connection before it returns; -1 in the shared handle means no socket
  // is open. The reply comes over a separate connection that the terminal makes.
  EXPECT_EQ(qov_pos_ip::g_unix_client_socket.load(), -1);
  // The terminal has the whole request before anyone waits for the reply.
  ASSERT_TRUE(terminal.wait_for_requests(1, 5s));
  EXPECT_EQ(outcomes.waiting(), 1);
  connector->read_response_with_thread();

  // The exchange list may still be empty when the read returns, as the terminal records on its own
  // side; at(0) would then throw.
  ASSERT_TRUE(terminal.wait_for_exchanges(1, 5s));
  const auto seen = terminal.exchanges().at(0);
  EXPECT_EQ(seen.request, c.wire);
  EXPECT_TRUE(seen.closed_by_sender);
  EXPECT_EQ(seen.signature_valid, c.signature_valid);
  EXPECT_EQ(seen.sender, "127.0.0.1");
  EXPECT_EQ(seen.error, "");
  // For the row with a NUL this is the whole signed text, not the shortened one in c.wire: the log
  // is expected to show what was to be sent, while the terminal sees only the part before the NUL.
  const std::string logged_request = c.signing ? qov_sim::sign(c.data, KEY) : c.data;
  // Compares the entire log, so an added, missing or reordered line fails here. The 1500 must
  // match the time-out given to send_transaction. The outer parentheses keep the macro from
  // splitting its arguments at the commas inside the braces.
  EXPECT_EQ(outcomes.log(),
            (Lines{SEPARATOR, "Connecting to 127.0.0.1", "Write data: " + logged_request,
                   "Waiting data from IP: 127.0.0.1 (timeout: 1500 ms).", "Received data: OK"}));
  EXPECT_EQ(outcomes.received(), Lines{"OK"});
  expect_idle();
}

// Without a NUL, find returns npos and substr gives back the whole text, so the function can be
// used on any request.
std::string cut_at_nul(const std::string& text) {
  return text.substr(0, text.find('\0'));
}

// 9 bytes before the filler, 20000 of filler and 2 after it make 20011 bytes before signing, so a
// send that stopped after a partial write would show up as a shortened request.
const std::string LONG_DATA = "{\"blob\":\"" + std::string(20000, 'x') + "\"}";
// The length has to be given: 7 bytes, the NUL and 7 more make 15. Built from the literal alone,
// the string would end after the first 7.
const std::string NUL_DATA = std::string("{\"a\":1}\0{\"b\":2}", 15);

INSTANTIATE_TEST_SUITE_P(
    Table, RequestOnTheWire,
    ::testing::Values(RequestCase{"signed", DATA, true, qov_sim::sign(DATA, KEY), true},
                      RequestCase{"unsigned", DATA, false, DATA, false},
                      RequestCase{"long", LONG_DATA, true, qov_sim::sign(LONG_DATA, KEY), true},
                      // the wire ends at the first NUL, the checksum covers every byte
                      RequestCase{"embedded_nul", NUL_DATA, true,
                                  cut_at_nul(qov_sim::sign(NUL_DATA, KEY)), false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Every form of reply, through a real socket ------------------------------------------------

enum class Outcome { received, error, timeout, nothing };

// The reply is held as a plain function pointer, which the lambdas without captures convert to, so
// each test builds its reply when it runs and not while the table is being set up.
struct ReplyCase {
  const char* name;
  Reply (*reply)();
  // Rows that end in the time-out have to sit it out, so they use 300 ms; the others get 3000 ms,
  // well beyond the time their reply needs.
  int timeout;
  Outcome outcome;
  std::string value;  // the reply passed on, or the error message
  int code;
  // How many "Received data: " lines the log must hold. It counts pieces as they were read,
  // including ones that lead to an error or to no callback, and is 0 where no byte arrives.
  size_t chunks_logged;
};

// Names the case in test output.
void PrintTo(const ReplyCase& c, std::ostream* out) {
  *out << c.name;
}

class ReplyForms : public IpConnectorTest, public ::testing::WithParamInterface<ReplyCase> {};

// Runs one whole exchange per row and checks it from both ends. The switch looks at the expected
// callback; the total after it proves that no other callback ran as well.
TEST_P(ReplyForms, ReachTheRightCallbackOnce) {
  const ReplyCase& c = GetParam();
  auto& terminal = start_terminal();
  terminal.queue_reply(c.reply());
  make_connector();

  exchange(DATA, c.timeout);

  switch (c.outcome) {
    case Outcome::received:
      EXPECT_EQ(outcomes.received(), Lines{c.value});
      break;
    case Outcome::error:
      // The inner parentheses shield the comma between code and message from the macro, which does
      // not treat braces as grouping.
      EXPECT_EQ(outcomes.errors(), std::vector<Error>{(Error{c.code, c.value})});
      EXPECT_EQ(outcomes.log_count(c.value + " (Error Code: " + std::to_string(c.code) + ")"), 1u);
      break;
    case Outcome::timeout:
      // Reported before the wait returns, from the timer's thread.
      EXPECT_EQ(outcomes.timeouts(), 1);
      EXPECT_EQ(outcomes.log_count("Operation timeout!"), 1u);
      break;
    case Outcome::nothing:
      break;
  }
  // A time-out counts as a report too. For Outcome::nothing this is the real check, since its
  // branch above is empty: a reply in neither known form ends the read without telling the host.
  EXPECT_EQ(outcomes.reports(), c.outcome == Outcome::nothing ? 0u : 1u);
  EXPECT_EQ(outcomes.log_count("Received data: "), c.chunks_logged);
  expect_idle();
  // The terminal saw its reply connection closed or finished it; either way it is done.
  ASSERT_TRUE(terminal.wait_for_exchanges(1, 5s));
  EXPECT_EQ(terminal.exchanges().at(0).error, "");
}

// Must stay below REPLY_DATA: namespace-scope strings in one source file are initialised in the
// order they are defined, and this one is computed from the other.
const std::string SIGNED_REPLY = qov_sim::sign(REPLY_DATA, KEY);

INSTANTIATE_TEST_SUITE_P(
    Table, ReplyForms,
    ::testing::Values(
        ReplyCase{"signed", [] { return qov_sim::signed_reply(REPLY_DATA, KEY); }, 3000,
                  Outcome::received, REPLY_DATA, 0, 1},
        ReplyCase{"signed_then_crlf", [] { return qov_sim::plain_reply(SIGNED_REPLY + "\r\n"); },
                  3000, Outcome::received, REPLY_DATA, 0, 1},
        ReplyCase{"ok", [] { return qov_sim::plain_reply("OK"); }, 3000, Outcome::received, "OK", 0,
                  1},
        ReplyCase{"ok_padded", [] { return qov_sim::plain_reply(" \tOK\r\n"); }, 3000,
                  Outcome::received, "OK", 0, 1},
        ReplyCase{"ttm_connected", [] { return qov_sim::plain_reply("TTM:CONNECTED\r\n"); }, 3000,
                  Outcome::received, "TTM:CONNECTED", 0, 1},
        ReplyCase{"ttm_disconnect", [] { return qov_sim::plain_reply("TTM:DISCONNECT"); }, 3000,
                  Outcome::received, "TTM:DISCONNECT", 0, 1},
        ReplyCase{"xml", [] { return qov_sim::plain_reply("<?xml version=\"1.0\"?><r>{1}</r>"); },
                  3000, Outcome::received, "<?xml version=\"1.0\"?><r>{1}</r>", 0, 1},
        ReplyCase{"bad_hash", [] { return qov_sim::bad_hash_reply(REPLY_DATA); }, 3000,
                  Outcome::error, "Invalid hash.", 8, 1},
        ReplyCase{"other_key", [] { return qov_sim::signed_reply(REPLY_DATA, "other-key"); }, 3000,
                  Outcome::error, "Invalid hash.", 8, 1},
        ReplyCase{"neither_form", [] { return qov_sim::plain_reply("ok"); }, 3000, Outcome::nothing,
                  "", 0, 1},
        ReplyCase{"chunks_with_gaps",
                  [] {
                    // Cuts the signed text into bytes 0 to 9, 10 to 39 and the rest. The 150 ms
                    // gaps keep the pieces from being read together, which would log fewer than
                    // the 3 chunks expected; two gaps are still far inside the 3000 ms time-out.
                    return qov_sim::chunked_reply(
                        {SIGNED_REPLY.substr(0, 10), SIGNED_REPLY.substr(10, 30),
                         SIGNED_REPLY.substr(40)},
                        150ms);
                  },
                  3000, Outcome::received, REPLY_DATA, 0, 3},
        // A NUL drops the rest of its own chunk only; the next chunk is still appended.
        ReplyCase{"embedded_nul",
                  [] {
                    // The first chunk is 40 good bytes followed by 8 more, the NUL and "garbage";
                    // the explicit 8 keeps the NUL in the string. Only the 40 are kept, and the
                    // second chunk continues at byte 40, so the joined text is the full signed
                    // reply and its hash still matches.
                    return qov_sim::chunked_reply(
                        {SIGNED_REPLY.substr(0, 40) + std::string("\0garbage", 8),
                         SIGNED_REPLY.substr(40)},
                        150ms);
                  },
                  3000, Outcome::received, REPLY_DATA, 0, 2},
        ReplyCase{"only_nul_bytes", [] { return qov_sim::plain_reply(std::string("\0\0", 2)); },
                  3000, Outcome::error, "Unable to read data.", 6, 1},
        ReplyCase{"never_connects", qov_sim::no_reply, 300, Outcome::timeout, "", 0, 0},
        ReplyCase{"silent_connection", qov_sim::silent_reply, 300, Outcome::timeout, "", 0, 0},
        ReplyCase{"connect_and_close", qov_sim::connect_and_close_reply, 300, Outcome::timeout, "",
                  0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The connector waits for a call from the terminal's address only. A caller from elsewhere must
// neither use up the wait nor reach a callback, so the genuine reply that follows is still
// delivered.
TEST_F(IpConnectorTest, ConnectionFromAnotherAddressIsClosedAndTheWaitGoesOn) {
  auto& terminal = start_terminal();
  Reply reply = qov_sim::signed_reply(REPLY_DATA, KEY);
  reply.stray_source = "127.0.0.2";  // calls first from here, and waits to be turned away
  terminal.queue_reply(reply);
  make_connector();
  exchange(DATA, 3000);
  ASSERT_TRUE(terminal.wait_for_exchanges(1, 5s));
  const auto seen = terminal.exchanges().at(0);
  EXPECT_TRUE(seen.stray_turned_away);
  EXPECT_TRUE(seen.answered);
  EXPECT_EQ(outcomes.received(), Lines{REPLY_DATA});
}

// --- Failures found while sending ----------------------------------------------------------------

struct SendFailureCase {
  const char* name;
  std::string address;
  std::string data;
  Error error;
  // Tells how far the send got: the refused address texts and the empty data fail before this line
  // is logged, the inet_pton and connect failures after it.
  bool connects;  // whether "Connecting to" is logged first
};

// Names the case in test output.
void PrintTo(const SendFailureCase& c, std::ostream* out) {
  *out << c.name;
}

class SendFailures : public IpConnectorTest,
                     public ::testing::WithParamInterface<SendFailureCase> {};

// No read is called here, so the error, its log line and the idle state must all be in place when
// send_transaction returns. The waiting callback must not have run, or the host would wait for a
// reply that cannot come.
TEST_P(SendFailures, AreReportedBeforeTheSendReturns) {
  const SendFailureCase& c = GetParam();
  make_connector(c.address);  // no terminal listens anywhere
  connector->send_transaction(c.data, 1000);

  EXPECT_EQ(outcomes.errors(), std::vector<Error>{c.error});
  EXPECT_EQ(outcomes.waiting(), 0);
  EXPECT_EQ(
      outcomes.log_count(c.error.message + " (Error Code: " + std::to_string(c.error.code) + ")"),
      1u);
  EXPECT_EQ(outcomes.log_count("Connecting to " + c.address), c.connects ? 1u : 0u);
  EXPECT_EQ(outcomes.log_count("Write data: "), 0u);
  EXPECT_FALSE(connector->is_job_still_running());
  expect_idle();
}

// Builds a row for an address that the validity check refuses: error 7 with the text repeated in
// the message, and no attempt to connect.
SendFailureCase invalid(const char* name, const std::string& address) {
  return {name, address, DATA, {7, "Invalid IP address: " + address}, false};
}

INSTANTIATE_TEST_SUITE_P(
    Table, SendFailures,
    ::testing::Values(
        SendFailureCase{"empty_data", "127.0.0.1", "", {5, "Unable to write data."}, false},
        SendFailureCase{"nobody_listening",
                        "127.0.0.1",
                        DATA,
                        {4, "Connection error. Target device cannot be reached. [connect() = -1]"},
                        true},
        SendFailureCase{
            "inet_pton_refuses_leading_zero",
            "010.1.1.1",
            DATA,
            {4, "Connection error. Please check your IP address again. [inet_pton() = 0]"},
            true},
        invalid("three_fields", "1.2.3"), invalid("octet_too_large", "256.1.1.1"),
        invalid("short_ipv6", "::1"), invalid("upper_case_ipv6", "FE80:0:0:0:0:0:0:1"),
        invalid("blank_before", " 127.0.0.1"), invalid("host_name", "localhost"),
        invalid("empty", "")),
    [](const auto& info) { return std::string(info.param.name); });

// A bare listener on the loopback's port, standing in for the terminal's end of the request.
qov_sys::UniqueFd listen_on_loopback(uint16_t port) {
  qov_sys::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener.get(), 4) != 0) {
    return qov_sys::UniqueFd();
  }
  return listener;
}

// A connection to the host's reply port on the loopback, made as a terminal calls back; empty
// when the connect failed.
qov_sys::UniqueFd call_reply_port() {
  qov_sys::UniqueFd caller(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in reply_port{};
  reply_port.sin_family = AF_INET;
  reply_port.sin_port = htons(9005);
  reply_port.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(caller.get(), reinterpret_cast<sockaddr*>(&reply_port), sizeof reply_port) != 0) {
    return qov_sys::UniqueFd();
  }
  return caller;
}

// A bare listener stands for the terminal's request port and a connection to the reply port for
// its call back, so that a test writes the reply by hand, in the timer's hook.
class CalledBackByHand : public IpConnectorTest {
 protected:
  void TearDown() override {
    caller.reset();
    requests.reset();
    IpConnectorTest::TearDown();
  }

  // Sends with timeout (ms) and calls the host's reply port back at once.
  void send_and_call_back(int timeout) {
    requests = listen_on_loopback(9002);
    ASSERT_TRUE(requests);
    make_connector();
    connector->send_transaction(DATA, timeout);
    caller = call_reply_port();
    ASSERT_TRUE(caller);
  }

  qov_sys::UniqueFd requests;
  qov_sys::UniqueFd caller;
};

// --- One reporter
// ---------------------------------------------------------------------------------

// The timer's thread is held right after it requested the time-out while the terminal delivers
// a whole reply: the reader, in its last wait, receives the bytes that wait found before it
// decides, so the host hears the reply and nothing else, and the wait returns while the timer's
// thread is still held.
TEST_F(CalledBackByHand, AReplyDeliveredAsTheTimeOutElapsesIsTheReply) {
  ASSERT_NO_FATAL_FAILURE(send_and_call_back(100));
  std::promise<void> delivered;
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  const std::string reply = qov_sim::sign(REPLY_DATA, KEY);
  qov_pos_ip::g_exchange.set_after_time_out([fd = caller.get(), &reply, &delivered, going] {
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    delivered.set_value();
    going.wait();  // held until the wait has returned
  });
  connector->read_response_with_thread();
  go.set_value();
  delivered.get_future().wait();
  qov_pos_ip::g_exchange.set_after_time_out(nullptr);
  EXPECT_EQ(outcomes.timeouts(), 0);
  EXPECT_EQ(outcomes.received(), Lines{REPLY_DATA});
  EXPECT_EQ(outcomes.errors(), std::vector<Error>{});
  EXPECT_EQ(outcomes.log_count("Operation timeout!"), 0u);
}

// The time-out fires as the first half of a signed reply arrives and the rest comes later: the
// time-out no longer counts once bytes are in hand, so the reply is read whole, not cut.
TEST_F(CalledBackByHand, ATimeOutMeetingTheFirstBytesNeverCutsTheReply) {
  ASSERT_NO_FATAL_FAILURE(send_and_call_back(100));
  const std::string reply = qov_sim::sign(REPLY_DATA, KEY);
  const size_t half = reply.size() / 2;
  std::promise<void> delivered;
  qov_pos_ip::g_exchange.set_after_time_out([fd = caller.get(), &reply, &delivered, half] {
    ::send(fd, reply.data(), half, MSG_NOSIGNAL);
    delivered.set_value();
  });
  Background waiter([&] { connector->read_response_with_thread(); });
  ASSERT_EQ(delivered.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(outcomes.wait_for_log("Received data: ", 5s));
  ::send(caller.get(), reply.data() + half, reply.size() - half, MSG_NOSIGNAL);
  ::shutdown(caller.get(), SHUT_WR);
  waiter.join();
  qov_pos_ip::g_exchange.set_after_time_out(nullptr);
  EXPECT_EQ(outcomes.received(), Lines{REPLY_DATA});
  EXPECT_EQ(outcomes.reports(), 1u);
}

// A second wait while the first has part of the reply in hand waits for that read, which goes
// on to the end of the reply: one report, the whole reply, no time-out afterwards.
TEST_F(IpConnectorTest, ASecondWaitDuringTheReadReportsNothingOfItsOwn) {
  auto& terminal = start_terminal();
  terminal.queue_reply(
      qov_sim::chunked_reply({SIGNED_REPLY.substr(0, 20), SIGNED_REPLY.substr(20)}, 300ms));
  make_connector();
  connector->send_transaction(DATA, 500);
  Background first([&] { connector->read_response_with_thread(); });
  ASSERT_TRUE(outcomes.wait_for_log("Received data: ", 5s));
  connector->read_response_with_thread();
  first.join();
  EXPECT_EQ(outcomes.received(), Lines{REPLY_DATA});
  EXPECT_EQ(outcomes.reports(), 1u);
  std::this_thread::sleep_for(700ms);  // past a time-out a second read would have reported
  EXPECT_EQ(outcomes.reports(), 1u);
}

// A received callback that throws has had the exchange's one report: nothing is reported after
// it.
TEST_F(IpConnectorTest, AReceivedCallbackThatThrowsIsNotReportedAgain) {
  auto& terminal = start_terminal();
  terminal.queue_reply(qov_sim::signed_reply(REPLY_DATA, KEY));
  make_connector();
  int calls = 0;
  connector->init(
      nullptr,
      [&calls](std::string) {
        ++calls;
        throw std::runtime_error("the host's own failure");
      },
      nullptr, nullptr);
  exchange(DATA, 3000);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(outcomes.reports(), 0u);
}

// --- Failures found while listening --------------------------------------------------------------

// The request would be a payment the host is told has failed: it must not go out.
TEST_F(IpConnectorTest, ReplyPortHeldElsewhereIsABindErrorAndNothingIsSent) {
  auto& terminal = start_terminal();
  // The failed exchange must leave this reply unused; the second exchange at the end of the test
  // is the one that gets it.
  terminal.queue_reply(qov_sim::signed_reply(REPLY_DATA, KEY));
  make_connector();

  {
    // Owned by the inner block, so the descriptor is closed at its end and the port is free before
    // the second exchange.
    qov_sys::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(holder);
    // Earlier exchanges may leave the port in TIME_WAIT; a listener still holds it against all.
    const int one = 1;
    ASSERT_EQ(::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(9005);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    exchange(DATA, 2000);
  }
  // Exactly one error for the whole exchange: the read that follows the failed send must add
  // neither a second error nor a time-out.
  EXPECT_EQ(outcomes.errors(),
            std::vector<Error>{(Error{4,
                                      "Connection error. The required host IP & port are being "
                                      "used by other service. [bind() = -1]"})});
  EXPECT_EQ(outcomes.timeouts(), 0);
  EXPECT_EQ(outcomes.waiting(), 0);
  EXPECT_EQ(outcomes.log_count("Cause: bind 0.0.0.0 port 9005: Address already in use"), 1u);
  // Proving that nothing arrives takes a wait: the terminal gets 300 ms to see a request, and the
  // check passes only if none has come by then.
  EXPECT_FALSE(terminal.wait_for_requests(1, 300ms)) << "the request went out";
  expect_idle();

  // Once the port is free again, the next exchange goes through.
  outcomes.clear();
  exchange(DATA, 3000);
  EXPECT_EQ(outcomes.received(), Lines{REPLY_DATA});
}

// --- The system's cause after each failure line --------------------------------------------------

struct CauseCase {
  const char* name;
  bool while_reading;  // the fault is armed after a good send, for the read
  const char* call;    // the seam's point to fail: the nth call of call since the arming
  long nth;
  int error;
  Error reported;
  // The full expected line, ending in the system's text for the error number. EMFILE and ENFILE
  // differ only by "in system", so the two socket rows also show that the right number was kept.
  std::string cause;
};

void PrintTo(const CauseCase& c, std::ostream* out) {
  *out << c.name;
}

// Each row makes one system call fail with a chosen error and expects two neighbouring log lines:
// the connector's message with its code, then the call, the endpoint and the system's reason.
class FailureCauses : public IpConnectorTest, public ::testing::WithParamInterface<CauseCase> {};

// A bare listener stands in for the terminal: the simulator's own calls would meet the seam too.
TEST_P(FailureCauses, FollowTheFailureLine) {
  const CauseCase& c = GetParam();
  qov_sys::UniqueFd terminal(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(9002);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(terminal.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(terminal.get(), 4), 0);
  make_connector();

  if (c.while_reading) connector->send_transaction(DATA, 1000);
  qov_sys::fault::arm({c.nth, false, c.error, false, c.call});
  if (!c.while_reading) connector->send_transaction(DATA, 1000);
  connector->read_response_with_thread();
  qov_sys::fault::disarm();

  EXPECT_EQ(outcomes.errors(), std::vector<Error>{c.reported});
  const Lines log = outcomes.log();
  const std::string failure_line =
      c.reported.message + " (Error Code: " + std::to_string(c.reported.code) + ")";
  const auto at_failure = std::find(log.begin(), log.end(), failure_line);
  ASSERT_NE(at_failure, log.end());
  ASSERT_NE(at_failure + 1, log.end());
  EXPECT_EQ(*(at_failure + 1), c.cause);
  EXPECT_EQ(outcomes.log_count("Cause: "), 1u);
}

const char* const BIND_MESSAGE =
    "Connection error. The required host IP & port are being used by other service. [bind() = -1]";
const char* const LISTEN_MESSAGE =
    "Connection error. Listening incoming connection isn't allowed. Please check Firewall. "
    "[listen() = -1]";

// The send's points by name: the listener's socket, its option, bind, listen, the client's
// socket, connect, send. The read's: the accept.
INSTANTIATE_TEST_SUITE_P(
    Table, FailureCauses,
    ::testing::Values(
        CauseCase{"listener_socket",
                  false,
                  "socket",
                  1,
                  EMFILE,
                  {4, "Connection error. [socket() server_fd = -1]"},
                  "Cause: socket 0.0.0.0 port 9005: Too many open files"},
        CauseCase{"option",
                  false,
                  "setsockopt",
                  1,
                  ENOMEM,
                  {4, "Connection error. [setsockopt() = -1]"},
                  "Cause: setsockopt SO_REUSEADDR 0.0.0.0 port 9005: Cannot allocate memory"},
        CauseCase{"bind",
                  false,
                  "bind",
                  1,
                  EACCES,
                  {4, BIND_MESSAGE},
                  "Cause: bind 0.0.0.0 port 9005: Permission denied"},
        CauseCase{"listen",
                  false,
                  "listen",
                  1,
                  ENOBUFS,
                  {4, LISTEN_MESSAGE},
                  "Cause: listen 0.0.0.0 port 9005: No buffer space available"},
        CauseCase{"client_socket",
                  false,
                  "socket",
                  2,
                  ENFILE,
                  {4, "Connection error. [socket() client_fd = -1]"},
                  "Cause: socket 127.0.0.1 port 9002: Too many open files in system"},
        CauseCase{"connect",
                  false,
                  "connect",
                  1,
                  ENETUNREACH,
                  {4, "Connection error. Target device cannot be reached. [connect() = -1]"},
                  "Cause: connect 127.0.0.1 port 9002: Network is unreachable"},
        CauseCase{"send",
                  false,
                  "send",
                  1,
                  EPIPE,
                  {5, "Unable to write data."},
                  "Cause: send 127.0.0.1 port 9002: Broken pipe"},
        CauseCase{"accept",
                  true,
                  "accept4",
                  1,
                  ENOMEM,
                  {4, "Connection error. [accept() = -1]"},
                  "Cause: accept 0.0.0.0 port 9005: Cannot allocate memory"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- IPv6, address and key changes, the other entry points ---------------------------------------

bool loopback_v6_available() {
  // Tries an actual bind, because a system can offer IPv6 sockets and still have no ::1. The port
  // is left at 0, so the system picks a free one and the probe cannot collide with the ports of
  // the exchange. A failed socket call gives false through the test of probe, before bind is
  // reached.
  qov_sys::UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  return probe && ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

TEST_F(IpConnectorTest, Ipv6LoopbackInTheFullEightGroupForm) {
  // Skipping is allowed on a developer's machine only. With CI set to "true" the missing address
  // fails the test, so the IPv6 path cannot drop out of the automated runs unnoticed. The null
  // check comes first because std::string must not be built from a null pointer.
  if (!loopback_v6_available()) {
    const char* ci = std::getenv("CI");
    ASSERT_FALSE(ci != nullptr && std::string(ci) == "true") << "::1 is not available under CI";
    GTEST_SKIP() << "::1 is not available on this host";
  }
  auto& terminal = start_terminal("::1");
  terminal.queue_reply(qov_sim::signed_reply(REPLY_DATA, KEY));
  // The terminal may listen on the short form, but the connector accepts only eight written
  // groups; "::1" here would end in error 7. Both texts name the same address, and the terminal
  // sees the sender as "::1".
  make_connector("0:0:0:0:0:0:0:1");
  exchange(DATA, 3000);
  EXPECT_EQ(outcomes.received(), Lines{REPLY_DATA});
  ASSERT_TRUE(terminal.wait_for_exchanges(1, 5s));
  const auto seen = terminal.exchanges().at(0);
  EXPECT_TRUE(seen.signature_valid);
  EXPECT_EQ(seen.sender, "::1");
  EXPECT_EQ(outcomes.log_count("Connecting to 0:0:0:0:0:0:0:1"), 1u);
}

// Two terminals with different keys run side by side, each on its own loopback address. The second
// exchange succeeds only if both changes took effect: the new key has to sign the request and also
// verify the reply.
TEST_F(IpConnectorTest, AddressAndKeyChangesApplyFromTheNextSend) {
  auto& first = start_terminal("127.0.0.1", "first-key");
  first.queue_reply(qov_sim::signed_reply(REPLY_DATA, "first-key"));
  auto& second = start_terminal("127.0.0.3", "second-key");
  second.queue_reply(qov_sim::signed_reply("{\"second\":true}", "second-key"));
  make_connector("127.0.0.1", "first-key");

  exchange(DATA, 3000);
  EXPECT_EQ(outcomes.received(), Lines{REPLY_DATA});

  connector->update_key("second-key");
  connector->update_ip_address("127.0.0.3");
  exchange(DATA, 3000);
  // The outcomes are not cleared between the exchanges, so both replies are listed in the order
  // they came.
  EXPECT_EQ(outcomes.received(), (Lines{REPLY_DATA, "{\"second\":true}"}));
  EXPECT_EQ(outcomes.log_count("Waiting data from IP: 127.0.0.3 (timeout: 3000 ms)."), 1u);
  ASSERT_TRUE(second.wait_for_exchanges(1, 5s));
  EXPECT_TRUE(second.exchanges().at(0).signature_valid);
  EXPECT_EQ(first.exchanges().size(), 1u);

  // One error is expected over the update and the send together, and the message names the new
  // text, so the earlier valid address is no longer in use.
  connector->update_ip_address("not-an-address");
  connector->send_transaction(DATA, 3000);
  EXPECT_EQ(outcomes.errors(),
            std::vector<Error>{(Error{7, "Invalid IP address: not-an-address"})});
}

TEST_F(IpConnectorTest, ReadingAfterSendingWhenSwitchedOn) {
  auto& terminal = start_terminal();
  terminal.queue_reply(qov_sim::signed_reply(REPLY_DATA, KEY));
  // With this switch on, send_transaction does the read itself. The test makes no read call, so
  // the reply can only have come in during the send.
  make_connector().set_auto_read_response_after_sending(true);
  connector->send_transaction(DATA, 3000);  // returns once the reply is in
  EXPECT_EQ(outcomes.received(), Lines{REPLY_DATA});
}

// Without a send there is no wait to join, so the read must not open one: no callback, not even a
// time-out, and no log line.
TEST_F(IpConnectorTest, ReadingBeforeAnySendReturnsAtOnce) {
  make_connector();
  connector->read_response_with_thread();
  EXPECT_EQ(outcomes.reports(), 0u);
  EXPECT_EQ(outcomes.log(), Lines{});
  expect_idle();
}

// A zero time-out does not mean waiting for ever or timing out at once. The request still goes out
// and the waiting callback runs, but the read ends without a report of any kind.
TEST_F(IpConnectorTest, TimeoutOfZeroSendsButReadsNothing) {
  auto& terminal = start_terminal("127.0.0.1", KEY, 200ms);
  make_connector();
  exchange(DATA, 0);
  ASSERT_TRUE(terminal.wait_for_requests(1, 5s));
  EXPECT_EQ(outcomes.waiting(), 1);
  EXPECT_EQ(outcomes.reports(), 0u);
}

TEST_F(IpConnectorTest, InitKeepsCallbacksWhereItIsGivenEmptyOnes) {
  auto& terminal = start_terminal();
  terminal.queue_reply(qov_sim::plain_reply("OK"));
  make_connector();
  // An empty callback leaves the one installed earlier in place. Were it stored instead, the
  // waiting count and the received reply below would both be missing.
  connector->init(nullptr, nullptr, nullptr, nullptr);
  exchange(DATA, 3000);
  EXPECT_EQ(outcomes.waiting(), 1);
  EXPECT_EQ(outcomes.received(), Lines{"OK"});
}

// Walks through the life of one connector: released twice, silent while released, usable again
// after its callbacks are installed anew, and finally released and destroyed. Each repeated
// release has to be harmless.
TEST_F(IpConnectorTest, ReleaseTwiceThenInitAgain) {
  auto& terminal = start_terminal();
  terminal.queue_reply(qov_sim::plain_reply("OK"));
  make_connector();
  connector->release();
  connector->release();
  expect_idle();
  // Released: a failure is neither logged nor reported.
  connector->send_transaction("", 1000);
  // Empty data would otherwise give error 5 and a log line. The log is read from the start of the
  // test, so this also shows that the two releases logged nothing.
  EXPECT_EQ(outcomes.log(), Lines{});
  EXPECT_EQ(outcomes.reports(), 0u);

  // Release drops the callbacks, so they have to be installed again before the next exchange can
  // report. The reply queued at the start is still unused, as the empty request never reached the
  // terminal.
  outcomes.install(*connector);
  exchange(DATA, 3000);
  EXPECT_EQ(outcomes.received(), Lines{"OK"});
  connector->release();
  connector.reset();  // destruction releases a third time
}

}  // namespace
}  // namespace qov_test
