// Whole exchanges of the USB connector with a terminal played on a pseudo-terminal, which
// discovery finds as a supported USB device in a fake device tree.
#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "serial/device_tree.h"
#include "serial/lock_holder.h"
#include "serial/named_case.h"
#include "serial_terminal.h"
#include "usb/qov_pos_usb.h"
#include "usb/recorder.h"

namespace {

using namespace std::chrono_literals;
using qov_sim::Reply;
using qov_test::FakeSystem;
using qov_test::Recorder;
using qov_test::Seen;
using Errors = std::vector<std::pair<int, std::string>>;

const std::string KEY = "terminal-key";
const std::string REQUEST = "{\"command\":\"sale\",\"amount\":1250}";
const qov_test::UsbIdentity PL2303{"067b", "2303", "A1", "Prolific", "USB-Serial"};

const std::string SIGNED_REQUEST = qov_sim::sign(REQUEST, KEY);

// reply, begun after delay.
Reply delayed(std::chrono::milliseconds delay, Reply reply) {
  reply.delay = delay;
  return reply;
}

// reply, with the line hung up after its last chunk.
Reply hanging_up(Reply reply) {
  reply.ending = qov_sim::Ending::hang_up;
  return reply;
}

// A terminal that takes a request as ended once the line has been quiet for 50 ms.
qov_sim::SerialOptions line_options() {
  qov_sim::SerialOptions options;
  options.key = KEY;
  options.quiet = 50ms;
  return options;
}

bool has_line(const Seen& seen, const std::string& line) {
  return std::find(seen.log.begin(), seen.log.end(), line) != seen.log.end();
}

// The line logged right after the first line that is line, or "(none)".
std::string line_after(const Seen& seen, const std::string& line) {
  const auto at = std::find(seen.log.begin(), seen.log.end(), line);
  return at == seen.log.end() || at + 1 == seen.log.end() ? "(none)" : *(at + 1);
}

// The line logged for the report of a failure with this code and message.
std::string report_line(int code, const std::string& message) {
  return qov::PosConnectorException(code, message).get_full_message();
}

// Waits up to limit until the connector's job has ended.
bool becomes_idle(qov::PosUsbConnector& connector, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (connector.is_job_still_running()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A supported device on /dev/ttyUSB0 whose line is a pseudo-terminal, and a connector that
// finds it by itself.
class UsbExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(terminal.open(), "");
    system.add_usb_serial("ttyUSB0", "1-1", PL2303);
    system.add_device_file("ttyUSB0", terminal.path());
    recorder.install(connector);
  }

  // The terminal answers requests with the replies queued (none: it takes them and stays quiet).
  void serve() { ASSERT_EQ(terminal.start(), ""); }

  // The request of the index-th exchange, once the terminal has answered it.
  std::string request(size_t index = 0) {
    if (!terminal.wait_for_exchanges(index + 1, 5s)) return "(no request)";
    return terminal.exchanges()[index].request;
  }

  // Sends on a thread of its own; returns once the reply is being awaited.
  std::thread start_waiting(int timeout_ms) {
    std::thread sender([this, timeout_ms] { connector.send_transaction(REQUEST, timeout_ms); });
    EXPECT_TRUE(recorder.wait_for([](const Seen& s) { return s.waiting == 1; }));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!connector.is_job_still_running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(connector.is_job_still_running());
    return sender;
  }

  FakeSystem system;
  qov_sim::SerialTerminal terminal{line_options()};
  Recorder recorder;
  qov::PosUsbConnector connector{KEY};
};

struct Outcome : qov_test::NamedCase {
  int timeout_ms;
  Reply answer;
  std::vector<std::string> received;
  Errors errors;
  int timeouts;
  std::string cause = "";  // the cause line after the error's report, "%s" for the device path
};

// text with its "%s" replaced by path.
std::string with_path(std::string text, const std::string& path) {
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, path);
  return text;
}

class UsbExchangeOutcome : public UsbExchange, public ::testing::WithParamInterface<Outcome> {};

// One exchange, read straight after sending: the request's exact bytes go out, exactly the
// expected report comes back once, and the port is closed.
TEST_P(UsbExchangeOutcome, ReportsOnceAndClosesThePort) {
  const Outcome& c = GetParam();
  terminal.queue_reply(c.answer);
  serve();
  connector.send_transaction(REQUEST, c.timeout_ms);
  EXPECT_EQ(qov_pos_usb::g_serial_port, nullptr) << "port left open";
  EXPECT_EQ(request(), SIGNED_REQUEST);
  const size_t expected = c.received.size() + c.errors.size() + c.timeouts;
  if (expected > 0) {
    EXPECT_TRUE(recorder.wait_for([&](const Seen& s) { return s.outcomes() >= expected; }));
  }
  std::this_thread::sleep_for(200ms);  // a second, late report would show up by now
  const Seen seen = recorder.seen();
  EXPECT_EQ(seen.waiting, 1);
  EXPECT_EQ(seen.received, c.received);
  EXPECT_EQ(seen.errors, c.errors);
  EXPECT_EQ(seen.timeouts, c.timeouts);
  EXPECT_FALSE(connector.is_job_still_running());
  if (!c.cause.empty()) {
    EXPECT_EQ(line_after(seen, report_line(c.errors[0].first, c.errors[0].second)),
              with_path(c.cause, system.dev("ttyUSB0")));
  }
}

const std::string DATA_WITH_NUL("{\"name\":\"a\0b\"}", 14);
const std::string REPLY_DATA = "{\"result\":\"approved\",\"amount\":1250}";
const std::string SIGNED_REPLY = qov_sim::sign(REPLY_DATA, KEY);

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbExchangeOutcome,
    ::testing::Values(
        Outcome{{"plain_reply"}, 5000, qov_sim::plain_reply("\r\nOK\r\n"), {"OK"}, {}, 0},
        Outcome{{"signed_reply_keeps_nul"},
                5000,
                qov_sim::signed_reply(DATA_WITH_NUL, KEY),
                {DATA_WITH_NUL},
                {},
                0},
        Outcome{{"signature_does_not_verify"},
                5000,
                qov_sim::bad_hash_reply("{\"a\":1}"),
                {},
                {{8, "Invalid hash."}},
                0},
        Outcome{{"reply_of_neither_form"}, 5000, qov_sim::plain_reply("ok"), {}, {}, 0},
        Outcome{{"terminal_hangs_up_mid_reply"},
                5000,
                hanging_up(qov_sim::plain_reply("@0123")),
                {},
                {{2, "Unable to read data."}},
                0,
                "Cause: read %s: device hung up or gone"},
        Outcome{{"silent_terminal_times_out"}, 500, qov_sim::no_reply(), {}, {}, 1},
        // The time-out elapses well inside the read window in which the reply arrives.
        Outcome{{"reply_wins_over_a_time_out_in_the_same_window"},
                20,
                delayed(100ms, qov_sim::plain_reply("OK")),
                {"OK"},
                {},
                0},
        // That reply goes on into the next read window, and is read to its end all the same.
        Outcome{{"reply_that_beat_the_time_out_is_read_to_its_end"},
                20,
                delayed(100ms, qov_sim::pieces_reply(SIGNED_REPLY, 40, 300ms)),
                {REPLY_DATA},
                {},
                0},
        // A hang-up within the window in which the time-out elapsed is the one outcome.
        Outcome{{"hang_up_in_the_time_out_window_is_reported_alone"},
                20,
                hanging_up(delayed(100ms, Reply{})),
                {},
                {{2, "Unable to read data."}},
                0}),
    qov_test::CaseName());

TEST_F(UsbExchange, LogsEveryStepOfAnExchange) {
  terminal.queue_reply(qov_sim::plain_reply("OK"));
  serve();
  connector.send_transaction(REQUEST, 4000);
  EXPECT_EQ(recorder.seen().log,
            (std::vector<std::string>{
                std::string(40, '='), "Write data: " + SIGNED_REQUEST,
                "Waiting data from USB: " + system.dev("ttyUSB0") + " (timeout: 4000 ms).",
                "Received data: OK"}));
}

TEST_F(UsbExchange, ChunkedReplyIsLoggedChunkByChunkAndVerifiedOnce) {
  const std::string data = "{\"result\":\"approved\",\"code\":\"00\"}";
  const std::string reply = qov_sim::sign(data, KEY);
  // Gaps shorter than a read window, so that no window between the chunks is empty.
  terminal.queue_reply(
      qov_sim::chunked_reply({reply.substr(0, 20), reply.substr(20, 20), reply.substr(40)}, 200ms));
  serve();
  connector.send_transaction(REQUEST, 5000);
  const Seen seen = recorder.seen();
  EXPECT_EQ(seen.received, std::vector<std::string>{data});
  std::string logged;
  int chunks = 0;
  for (const std::string& line : seen.log) {
    if (line.rfind("Received data: ", 0) != 0) continue;
    logged += line.substr(15);
    ++chunks;
  }
  EXPECT_GE(chunks, 2);
  EXPECT_EQ(logged, reply);
}

TEST_F(UsbExchange, LongReplyIsReadAtMost3072BytesAtATime) {
  const std::string reply = "<?xml version=\"1.0\"?><r>" + std::string(3500, 'x') + "</r>";
  terminal.queue_reply(qov_sim::plain_reply(reply));
  serve();
  connector.send_transaction(REQUEST, 5000);
  const Seen seen = recorder.seen();
  EXPECT_EQ(seen.received, std::vector<std::string>{reply});
  for (const std::string& line : seen.log) {
    if (line.rfind("Received data: ", 0) == 0) {
      EXPECT_LE(line.size() - 15, 3072u);
    }
  }
}

TEST_F(UsbExchange, RequestGoesOutUpToItsFirstNulWithoutAnything) {
  connector.set_checksum_enabled(false);
  connector.set_auto_read_response_after_sending(false);
  const std::string data("AB\0CD", 5);
  serve();
  connector.send_transaction(data, 5000);
  EXPECT_EQ(request(), "AB");
  EXPECT_TRUE(has_line(recorder.seen(), "Write data: " + data));
}

// Bytes sent before a request, and bytes that come after a pause longer than a read window,
// are not part of any reply: the pause ends the reply, the next send's drain discards them.
TEST_F(UsbExchange, BytesOutsideAReplyNeverReachIt) {
  terminal.send("STALE");
  terminal.queue_reply(qov_sim::chunked_reply({"OK", "LATE"}, 700ms));
  terminal.queue_reply(qov_sim::plain_reply("OK"));
  serve();
  connector.send_transaction(REQUEST, 5000);
  EXPECT_EQ(request(0), SIGNED_REQUEST);  // "LATE" is out before the next send
  connector.send_transaction(REQUEST, 5000);
  EXPECT_EQ(request(1), SIGNED_REQUEST);
  const Seen seen = recorder.seen();
  EXPECT_EQ(seen.received, (std::vector<std::string>{"OK", "OK"}));
  EXPECT_TRUE(seen.errors.empty());
}

TEST_F(UsbExchange, LineSettingsAsSeenOnTheDevice) {
  termios other{};
  ASSERT_EQ(::tcgetattr(terminal.device_side(), &other), 0);
  ::cfsetspeed(&other, B9600);
  other.c_cflag |= CSTOPB | CRTSCTS;
  other.c_iflag |= ICRNL | IXON | IXOFF;
  other.c_oflag |= OPOST;
  other.c_lflag |= ICANON | ECHO | ISIG;
  ASSERT_EQ(::tcsetattr(terminal.device_side(), TCSANOW, &other), 0);

  connector.set_auto_read_response_after_sending(false);
  serve();
  connector.send_transaction(REQUEST, 5000);
  EXPECT_EQ(request(), SIGNED_REQUEST);

  termios seen{};
  ASSERT_EQ(::tcgetattr(terminal.device_side(), &seen), 0);
  EXPECT_EQ(::cfgetospeed(&seen), static_cast<speed_t>(B115200));
  EXPECT_EQ(::cfgetispeed(&seen), static_cast<speed_t>(B115200));
  EXPECT_EQ(seen.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(seen.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(seen.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  EXPECT_EQ(seen.c_oflag & OPOST, 0u);
  EXPECT_EQ(seen.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_NE(qov_pos_usb::g_serial_port, nullptr) << "a sent request keeps its port open";
}

TEST_F(UsbExchange, CancelBeforeTheFirstByteEndsTheWaitWithoutAReport) {
  serve();
  std::thread sender = start_waiting(30000);
  connector.cancel_waiting_pos_terminal();
  EXPECT_TRUE(becomes_idle(connector));
  sender.join();
  std::this_thread::sleep_for(200ms);
  const Seen seen = recorder.seen();
  EXPECT_EQ(seen.outcomes(), 0u);
  EXPECT_EQ(seen.log.back(), "Cancel waiting POS terminal...");
  EXPECT_EQ(seen.log[seen.log.size() - 2], std::string(40, '='));
  EXPECT_EQ(qov_pos_usb::g_serial_port, nullptr);
}

// A host's cancel or release can land after its wait has begun but before the read has
// started: that read must not start, or it would outwait them until its own time-out.
TEST_F(UsbExchange, CancelOrReleaseBeforeTheReadStartsKeepsItFromStarting) {
  connector.set_auto_read_response_after_sending(false);
  serve();  // takes the requests and never answers
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "release" : "cancel");
    connector.send_transaction(REQUEST, 5000);
    EXPECT_EQ(request(release ? 1 : 0), SIGNED_REQUEST);
    if (release) {
      connector.release();
    } else {
      connector.cancel_waiting_pos_terminal();
    }
    const auto start = std::chrono::steady_clock::now();
    connector.read_response_with_thread();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 2500)
        << "the read started";
    EXPECT_FALSE(connector.is_job_still_running());
    EXPECT_EQ(recorder.seen().outcomes(), 0u);
  }
}

// A cancel that lands while the request is being sent keeps the read from starting; the port
// that read would have closed is closed all the same, not held until the next send.
TEST_F(UsbExchange, CancelDuringTheSendClosesThePortTheReadWouldHaveClosed) {
  connector.set_auto_read_response_after_sending(false);
  serve();  // takes the request and never answers
  std::thread canceller([this] {
    std::this_thread::sleep_for(100ms);  // within the drain before the write
    connector.cancel_waiting_pos_terminal();
  });
  connector.send_transaction(REQUEST, 5000);
  canceller.join();
  connector.read_response_with_thread();
  EXPECT_FALSE(connector.is_job_still_running());
  EXPECT_EQ(qov_pos_usb::g_serial_port, nullptr);
  EXPECT_EQ(recorder.seen().outcomes(), 0u);
}

// The time-out fires inside the read window in which the first byte arrives: the reply wins,
// whole, even though it goes on past that window.
TEST_F(UsbExchange, ATimeOutInTheWindowOfTheFirstByteNeitherReportsNorCutsTheReply) {
  connector.set_auto_read_response_after_sending(false);
  const std::string reply = qov_sim::sign("{\"result\":\"approved\"}", KEY);
  terminal.queue_reply(
      qov_sim::chunked_reply({reply.substr(0, 10), reply.substr(10, 10), reply.substr(20)}, 200ms));
  serve();
  connector.send_transaction(REQUEST, 100);
  connector.read_response_with_thread();
  const Seen seen = recorder.seen();
  EXPECT_EQ(seen.received, std::vector<std::string>{"{\"result\":\"approved\"}"});
  EXPECT_EQ(seen.outcomes(), 1u);
}

// The timer's thread is held right after it raised the flag while the terminal delivers a
// reply: over USB a byte in the read window where the time-out elapsed still makes the reply,
// so the host hears the reply and nothing else, and the wait returns while that thread is held.
TEST_F(UsbExchange, AReplyDeliveredAsTheTimeOutElapsesStillMakesTheReply) {
  connector.set_auto_read_response_after_sending(false);
  connector.send_transaction(REQUEST, 100);
  std::promise<void> delivered;
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  qov_pos_usb::g_exchange.set_after_time_out([this, &delivered, going] {
    terminal.send("OK");
    delivered.set_value();
    going.wait();  // held until the wait has returned
  });
  connector.read_response_with_thread();
  go.set_value();
  delivered.get_future().wait();
  qov_pos_usb::g_exchange.set_after_time_out(nullptr);
  const Seen seen = recorder.seen();
  EXPECT_EQ(seen.received, std::vector<std::string>{"OK"});
  EXPECT_EQ(seen.timeouts, 0);
  EXPECT_EQ(seen.errors.size(), 0u);
  EXPECT_EQ(seen.outcomes(), 1u);
}

// A cancel releases a time-out that has fired while the first byte's read window is still
// open: one outcome, whichever of the time-out and the byte takes it.
TEST_F(UsbExchange, ACancelReleasingAFiredTimeOutLeavesOneOutcome) {
  connector.set_auto_read_response_after_sending(false);
  terminal.queue_reply(qov_sim::plain_reply("OK"));
  serve();
  connector.send_transaction(REQUEST, 100);
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);  // the time-out has fired, the first window is open
    connector.cancel_waiting_pos_terminal();
  });
  connector.read_response_with_thread();
  canceller.join();
  std::this_thread::sleep_for(100ms);  // a time-out report still on its way would land here
  const Seen seen = recorder.seen();
  EXPECT_EQ(seen.outcomes(), 1u) << seen.received.size() << " replies, " << seen.timeouts
                                 << " time-outs";
}

TEST_F(UsbExchange, CancelAfterTheFirstByteReportsWhatHasArrived) {
  // Never quiet for a whole read window: only the cancel can end this reply.
  std::vector<std::string> chunks{"OK"};
  chunks.resize(100, "\r\n");
  terminal.queue_reply(qov_sim::chunked_reply(chunks, 50ms));
  serve();
  std::thread sender = start_waiting(30000);
  EXPECT_TRUE(recorder.wait_for([](const Seen& s) {
    return std::any_of(s.log.begin(), s.log.end(), [](const std::string& line) {
      return line.rfind("Received data: OK", 0) == 0;
    });
  }));
  connector.cancel_waiting_pos_terminal();
  EXPECT_TRUE(becomes_idle(connector));
  sender.join();
  EXPECT_TRUE(terminal.end_round());
  const Seen seen = recorder.seen();
  EXPECT_EQ(seen.received, std::vector<std::string>{"OK"});
  EXPECT_EQ(seen.outcomes(), 1u);
}

TEST_F(UsbExchange, SendWhileAReplyIsAwaitedOnlyLogs) {
  serve();
  std::thread sender = start_waiting(30000);
  connector.send_transaction(REQUEST, 1000);
  EXPECT_EQ(recorder.seen().log.back(), "Job is already running.");
  connector.cancel_waiting_pos_terminal();
  EXPECT_TRUE(becomes_idle(connector));
  sender.join();
  EXPECT_EQ(request(), SIGNED_REQUEST) << "the second request went out";
  EXPECT_FALSE(terminal.wait_for_requests(2, 200ms)) << "the second request went out";
  const Seen seen = recorder.seen();
  EXPECT_EQ(seen.waiting, 1);
  EXPECT_EQ(seen.outcomes(), 0u);
}

TEST_F(UsbExchange, ReleaseWhileAReplyIsAwaitedEndsTheReadFirst) {
  serve();
  std::thread sender = start_waiting(30000);
  connector.release();
  EXPECT_FALSE(connector.is_job_still_running());
  EXPECT_EQ(qov_pos_usb::g_serial_port, nullptr);
  sender.join();
  EXPECT_EQ(recorder.seen().outcomes(), 0u);
}

TEST_F(UsbExchange, ReleaseTwiceThenNothingIsReported) {
  connector.set_auto_read_response_after_sending(false);
  serve();
  connector.send_transaction(REQUEST, 5000);
  ASSERT_NE(qov_pos_usb::g_serial_port, nullptr);
  connector.release();
  EXPECT_EQ(qov_pos_usb::g_serial_port, nullptr);
  connector.release();
  const size_t logged = recorder.seen().log.size();
  connector.send_transaction("", 1000);
  const Seen seen = recorder.seen();
  EXPECT_TRUE(seen.errors.empty());
  EXPECT_EQ(seen.log.size(), logged);
}

TEST_F(UsbExchange, ZeroTimeOutReadsNothingAndLeavesThePortOpen) {
  connector.read_response_with_thread();  // before any send: nothing to read
  EXPECT_FALSE(connector.is_job_still_running());
  terminal.queue_reply(qov_sim::plain_reply("OK"));
  serve();
  connector.send_transaction(REQUEST, 0);
  EXPECT_EQ(request(), SIGNED_REQUEST);
  ASSERT_NE(qov_pos_usb::g_serial_port, nullptr);
  EXPECT_TRUE(qov_pos_usb::g_serial_port->isOpen());
  const Seen seen = recorder.seen();
  EXPECT_EQ(seen.waiting, 1);
  EXPECT_EQ(seen.outcomes(), 0u);
}

TEST_F(UsbExchange, SendAfterAnUnreadReplyOpensThePortAgain) {
  connector.set_auto_read_response_after_sending(false);
  terminal.queue_reply(qov_sim::no_reply());
  terminal.queue_reply(qov_sim::plain_reply("OK"));
  serve();
  connector.send_transaction(REQUEST, 5000);
  EXPECT_EQ(request(0), SIGNED_REQUEST);
  connector.send_transaction(REQUEST, 5000);  // the earlier port still held its lock
  EXPECT_EQ(request(1), SIGNED_REQUEST);
  connector.read_response_with_thread();
  const Seen seen = recorder.seen();
  EXPECT_TRUE(seen.errors.empty());
  EXPECT_EQ(seen.received, std::vector<std::string>{"OK"});
}

// Only a read started below the binding, after a send that failed once it had stored its
// time-out, finds no port; its timer must not outlive it.
TEST_F(UsbExchange, ReadWithoutAPortReportsAndReleasesItsTimer) {
  connector.read_response(300);
  EXPECT_FALSE(connector.is_job_still_running());
  std::this_thread::sleep_for(500ms);
  const Seen seen = recorder.seen();
  EXPECT_EQ(seen.errors, (Errors{{2, "Unable to read data."}}));
  EXPECT_EQ(seen.timeouts, 0);
}

struct SendFailure : qov_test::NamedCase {
  enum Device { PRESENT, NONE, MISSING_FILE, NOT_A_TERMINAL, LOCKED } device;
  std::string data;
  Errors errors;
  std::string cause;  // the cause line after the report, "%s" for the device path; "" for none
};

class UsbSendFailure : public ::testing::TestWithParam<SendFailure> {
 protected:
  FakeSystem system;
  qov_sim::SerialTerminal terminal;
  Recorder recorder;
  qov::PosUsbConnector connector{KEY};
};

// A send that fails reports once, writes nothing and leaves no port open.
TEST_P(UsbSendFailure, ReportsAndLeavesNothingOpen) {
  const SendFailure& c = GetParam();
  ASSERT_EQ(terminal.open(), "");
  system.add_plain_serial("ttyS0", "00:04", "PNP0501");
  system.add_device_file("ttyS0");
  if (c.device != SendFailure::NONE) system.add_usb_serial("ttyUSB0", "1-1", PL2303);
  const std::string targets[] = {terminal.path(), "", "/nonexistent/pts/9", "/dev/null",
                                 terminal.path()};
  if (c.device != SendFailure::NONE) system.add_device_file("ttyUSB0", targets[c.device]);
  std::optional<qov_test::LockHolder> holder;
  if (c.device == SendFailure::LOCKED) holder.emplace(terminal.path());
  recorder.install(connector);

  connector.send_transaction(c.data, 5000);
  const Seen seen = recorder.seen();
  EXPECT_EQ(seen.errors, c.errors);
  EXPECT_EQ(seen.waiting, 0);
  ASSERT_FALSE(c.errors.empty());
  const std::string report = report_line(c.errors[0].first, c.errors[0].second);
  EXPECT_TRUE(has_line(seen, report));
  if (c.cause.empty()) {
    EXPECT_EQ(line_after(seen, report), "(none)");
  } else {
    EXPECT_EQ(line_after(seen, report), with_path(c.cause, system.dev("ttyUSB0")));
  }
  EXPECT_EQ(qov_pos_usb::g_serial_port, nullptr);
  EXPECT_EQ(terminal.receive_until_quiet(50ms, 100ms), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbSendFailure,
    ::testing::Values(
        SendFailure{{"empty_data"}, SendFailure::PRESENT, "", {{3, "Unable to write data."}}, ""},
        SendFailure{
            {"no_supported_device"}, SendFailure::NONE, REQUEST, {{9, "No USB device found."}}, ""},
        SendFailure{{"device_file_missing"},
                    SendFailure::MISSING_FILE,
                    REQUEST,
                    {{1, "Unable to open USB serial port."}},
                    "Cause: open %s: No such file or directory"},
        SendFailure{{"device_is_not_a_terminal"},
                    SendFailure::NOT_A_TERMINAL,
                    REQUEST,
                    {{1, "Unable to open USB serial port."}},
                    "Cause: tcgetattr %s: Inappropriate ioctl for device"},
        SendFailure{{"device_held_by_another_process"},
                    SendFailure::LOCKED,
                    REQUEST,
                    {{1, "Unable to open USB serial port."}},
                    "Cause: flock %s: Resource temporarily unavailable"}),
    qov_test::CaseName());

// A system call that the seam fails a given number of points after a log line: the host's code
// and message stay as designed, and the system's cause follows the report in the log.
struct SeamFailure : qov_test::NamedCase {
  const char* after_line;  // the seam is armed when a log line begins with this
  const char* call;        // the point to fail: the nth call of call from that line
  long nth;
  int error;
  Errors errors;
  std::vector<std::string> received;
  std::string cause;  // "%s" for the device path
};

class UsbSeamFailure : public UsbExchange, public ::testing::WithParamInterface<SeamFailure> {
 protected:
  void TearDown() override { qov_sys::fault::disarm(); }
};

TEST_P(UsbSeamFailure, LogsTheCauseAfterTheReport) {
  const SeamFailure& c = GetParam();
  std::atomic<bool> armed{false};
  recorder.before_line = [&](const std::string& line) {
    if (line.rfind(c.after_line, 0) == 0 && !armed.exchange(true)) {
      qov_sys::fault::arm({c.nth, false, c.error, false, c.call});
    }
  };
  recorder.install(connector);
  terminal.set_default_reply(qov_sim::plain_reply("OK"));
  serve();
  connector.send_transaction(REQUEST, 5000);
  qov_sys::fault::disarm();
  const Seen seen = recorder.seen();
  EXPECT_EQ(seen.errors, c.errors);
  EXPECT_EQ(seen.received, c.received);
  const std::string cause = with_path(c.cause, system.dev("ttyUSB0"));
  if (c.errors.empty()) {
    // An ignored failure of the drain or the close: its cause line stands alone.
    EXPECT_TRUE(has_line(seen, cause)) << ::testing::PrintToString(seen.log);
  } else {
    EXPECT_EQ(line_after(seen, report_line(c.errors[0].first, c.errors[0].second)), cause);
  }
  EXPECT_EQ(qov_pos_usb::g_serial_port, nullptr);
}

const std::string SEPARATOR(40, '=');

// Named from the separator line: the device's open, tcsetattr, the ioctl of RTS, then the
// drain's read. After a chunk's "Received data: ": the next read, the close's tcdrain and close.
INSTANTIATE_TEST_SUITE_P(Cases, UsbSeamFailure,
                         ::testing::Values(SeamFailure{{"open_refused"},
                                                       SEPARATOR.c_str(),
                                                       "open",
                                                       1,
                                                       EACCES,
                                                       {{1, "Unable to open USB serial port."}},
                                                       {},
                                                       "Cause: open %s: Permission denied"},
                                           SeamFailure{{"tcsetattr_refused"},
                                                       SEPARATOR.c_str(),
                                                       "tcsetattr",
                                                       1,
                                                       EIO,
                                                       {{1, "Unable to open USB serial port."}},
                                                       {},
                                                       "Cause: tcsetattr %s: Input/output error"},
                                           SeamFailure{{"rts_refused"},
                                                       SEPARATOR.c_str(),
                                                       "ioctl",
                                                       1,
                                                       EPERM,
                                                       {{1, "Unable to open USB serial port."}},
                                                       {},
                                                       "Cause: ioctl %s: Operation not permitted"},
                                           SeamFailure{{"drain_fails"},
                                                       SEPARATOR.c_str(),
                                                       "read",
                                                       1,
                                                       EIO,
                                                       {},
                                                       {"OK"},
                                                       "Cause: read %s: Input/output error"},
                                           SeamFailure{{"write_fails"},
                                                       "Write data: ",
                                                       "write",
                                                       1,
                                                       EIO,
                                                       {{3, "Unable to write data."}},
                                                       {},
                                                       "Cause: write %s: Input/output error"},
                                           SeamFailure{{"read_fails"},
                                                       "Received data: ",
                                                       "read",
                                                       1,
                                                       EIO,
                                                       {{2, "Unable to read data."}},
                                                       {},
                                                       "Cause: read %s: Input/output error"},
                                           SeamFailure{{"flush_at_close_fails"},
                                                       "Received data: ",
                                                       "tcdrain",
                                                       1,
                                                       EIO,
                                                       {},
                                                       {"OK"},
                                                       "Cause: tcdrain %s: Input/output error"},
                                           SeamFailure{{"close_fails"},
                                                       "Received data: ",
                                                       "close",
                                                       1,
                                                       EIO,
                                                       {},
                                                       {"OK"},
                                                       "Cause: close %s: Input/output error"}),
                         qov_test::CaseName());

// A write that fails is the exchange's one report: a read after it, on a thread of its own or
// on the caller's, is called off and reports nothing more.
TEST_F(UsbExchange, AFailedWriteIsTheOnlyReportOfItsExchange) {
  std::atomic<bool> armed{false};
  recorder.before_line = [&](const std::string& line) {
    if (line.rfind("Write data: ", 0) == 0 && !armed.exchange(true)) {
      qov_sys::fault::arm({1, false, EIO, false, "write"});
    }
  };
  recorder.install(connector);
  connector.set_auto_read_response_after_sending(false);
  connector.send_transaction(REQUEST, 300);
  qov_sys::fault::disarm();
  connector.read_response_with_thread();
  connector.read_response(300);
  const Seen seen = recorder.seen();
  EXPECT_EQ(seen.errors, (Errors{{3, "Unable to write data."}}));
  EXPECT_EQ(seen.outcomes(), 1u);
  EXPECT_EQ(qov_pos_usb::g_serial_port, nullptr);
}

// A received callback that throws has had the exchange's one report: nothing is reported after
// it, and the next exchange goes through.
TEST_F(UsbExchange, AReceivedCallbackThatThrowsIsNotReportedAgain) {
  int calls = 0;
  connector.init(
      nullptr,
      [&calls](std::string) {
        ++calls;
        throw std::runtime_error("the host's own failure");
      },
      nullptr, nullptr, std::string());
  terminal.queue_reply(qov_sim::plain_reply("OK"));
  serve();
  connector.send_transaction(REQUEST, 3000);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(recorder.seen().outcomes(), 0u);
  EXPECT_FALSE(connector.is_job_still_running());
}

// A /dev that cannot be read says nothing of whether a terminal is there: not "No USB device
// found." but the port's failure, with the cause.
TEST_F(UsbExchange, AFailingListingOfTheDevicesIsReportedWithItsCause) {
  recorder.before_line = [](const std::string& line) {
    if (line == SEPARATOR) qov_sys::fault::arm({1, false, EOVERFLOW, false, "readdir"});
  };
  recorder.install(connector);
  connector.send_transaction(REQUEST, 5000);
  qov_sys::fault::disarm();
  const Seen seen = recorder.seen();
  EXPECT_EQ(seen.errors, (Errors{{1, "Unable to open USB serial port."}}));
  std::string dev = system.dev("");
  dev.pop_back();
  EXPECT_EQ(line_after(seen, report_line(1, "Unable to open USB serial port.")),
            "Cause: reading the directory " + dev + ": Value too large for defined data type");
  EXPECT_EQ(seen.waiting, 0);
}

TEST(UsbConnectorInit, EmptyCallableKeepsItsPlaceAndEmptyPortNameClearsTheName) {
  FakeSystem system;
  system.add_plain_serial("ttyS0", "00:04", "PNP0501");
  system.add_device_file("ttyS0");  // chosen by name, but not a terminal
  Recorder recorder;
  qov::PosUsbConnector connector(KEY);
  recorder.install(connector, system.dev("ttyS0"));
  connector.send_transaction(REQUEST, 1000);
  connector.init(nullptr, nullptr, nullptr, nullptr, "");
  connector.send_transaction(REQUEST, 1000);
  EXPECT_EQ(recorder.seen().errors,
            (Errors{{1, "Unable to open USB serial port."}, {9, "No USB device found."}}));
}

}  // namespace
