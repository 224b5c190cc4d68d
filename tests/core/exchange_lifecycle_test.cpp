#include "core/exchange_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/posix.h"

namespace {

using namespace std::chrono_literals;
using qov::ExchangeLifecycle;
using Rule = ExchangeLifecycle::TimeoutRule;
using State = ExchangeLifecycle::State;
using Records = std::vector<std::string>;

constexpr int NEVER_MS = 60000;  // a time-out that never comes within a test

// Waits, within a generous bound that only stops a hang, until condition holds.
bool eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A lifecycle driven the way a transport drives it, recording every report in order.
class Exchange {
 public:
  explicit Exchange(Rule rule) : lifecycle(rule) {}

  // A send that succeeds: a new transaction under the send claim.
  void send() {
    const std::lock_guard<ExchangeLifecycle::SendClaim> claim(lifecycle.send_claim);
    lifecycle.open_transaction();
  }

  // The host's wait: runs body as the read on a reading thread and returns once it has ended.
  void wait(const std::function<void()>& body) {
    lifecycle.read_on_thread(
        [&] {
          lifecycle.run_read(
              body, [this] { record("closed"); },
              [this](qov::PosConnectorException f) { record(f.get_message()); });
        },
        [this] { record("called off"); },
        [this](qov::PosConnectorException f) { record("no reader: " + f.get_message()); });
  }

  // The reader's timer, recording "timeout" when it reports.
  void start_timer(int timeout_ms) {
    lifecycle.start_timer(timeout_ms, [this] { record("timeout"); });
  }

  // A read that blocks until something else ends it, then records ended.
  std::function<void()> blocked_read(const std::string& ended) {
    return [this, ended] {
      start_timer(NEVER_MS);
      lifecycle.wait_for_timeout_flag();
      record(ended);
    };
  }

  bool flag() const { return lifecycle.timeout_flag().load(); }

  void record(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(what);
  }

  Records seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return records;
  }

  // Nothing registered, nothing running, back to idle.
  void expect_idle() const {
    EXPECT_EQ(lifecycle.state(), State::idle);
    EXPECT_FALSE(lifecycle.is_job_still_running());
    EXPECT_EQ(lifecycle.timer_registration(), nullptr);
    EXPECT_EQ(lifecycle.reader_registration(), nullptr);
  }

  ExchangeLifecycle lifecycle;

 private:
  std::mutex mutex;
  Records records;
};

// A reader that watches only the flag: the time-out takes the outcome the moment it elapses,
// raises the flag, and reports once the reader has let its timer go, before the wait returns.
TEST(ExchangeLifecycle, TimeOutAtOnceEndsTheReaderAndReportsBeforeTheWaitReturns) {
  Exchange x(Rule::at_once);
  x.send();
  x.wait([&] {
    x.start_timer(20);
    ASSERT_TRUE(eventually([&] { return x.flag(); }));
    EXPECT_EQ(x.lifecycle.state(), State::by_timeout);
    EXPECT_FALSE(x.lifecycle.take_for_reader()) << "a byte after the time-out is no reply";
    x.record("reader ended");
  });
  EXPECT_EQ(x.seen(), (Records{"reader ended", "timeout"}));
  x.expect_idle();
}

// Under the read-window rule the time-out only elapses: a byte in that window still makes the
// reply and the time-out says nothing; a window without one lets the time-out report.
TEST(ExchangeLifecycle, TimeOutAfterTheReadWindowYieldsToAByteInIt) {
  for (const bool byte_in_window : {true, false}) {
    SCOPED_TRACE(byte_in_window ? "a byte in the window" : "a quiet window");
    Exchange x(Rule::after_read_window);
    x.send();
    x.wait([&] {
      x.start_timer(20);
      ASSERT_TRUE(eventually([&] { return x.lifecycle.elapsed(); }));
      EXPECT_FALSE(x.flag()) << "raised while a reply may still win, it would cut it short";
      if (byte_in_window) {
        ASSERT_TRUE(x.lifecycle.take_for_reader());
        x.lifecycle.cancel_timer();
        x.record("reply");
      } else {
        x.lifecycle.end_quietly();
      }
    });
    EXPECT_EQ(x.seen(), byte_in_window ? Records{"reply"} : Records{"timeout"});
    EXPECT_EQ(x.flag(), !byte_in_window);
    x.expect_idle();
  }
}

// Once the reader holds the outcome, a timer that fires later (still registered, as after a
// failed read) reports nothing.
TEST(ExchangeLifecycle, ATimerFiringAfterTheReaderTookTheOutcomeSaysNothing) {
  for (const Rule rule : {Rule::at_once, Rule::after_read_window}) {
    Exchange x(rule);
    x.send();
    x.wait([&] {
      x.start_timer(10);
      ASSERT_TRUE(x.lifecycle.take_for_reader());
      std::this_thread::sleep_for(50ms);  // the timer fires meanwhile
      EXPECT_FALSE(x.flag());
      x.record("failure");
    });
    EXPECT_EQ(x.seen(), (Records{"failure"}));
    x.expect_idle();
  }
}

// A cancel from another thread ends the read without any report, under both rules; a cancel
// between the send and the wait keeps that wait from starting a read, until the next send, and
// lets it close what the read would have closed.
TEST(ExchangeLifecycle, CancelEndsTheReadWithoutAReport) {
  for (const Rule rule : {Rule::at_once, Rule::after_read_window}) {
    Exchange x(rule);
    x.send();
    std::thread canceller([&] {
      ASSERT_TRUE(eventually([&] { return x.lifecycle.is_job_still_running(); }));
      x.lifecycle.cancel();
    });
    x.wait(x.blocked_read("reader ended"));
    canceller.join();
    EXPECT_EQ(x.seen(), (Records{"reader ended"}));
    x.expect_idle();

    x.send();
    x.lifecycle.cancel();
    x.wait([&] { x.record("read after a cancel"); });
    x.send();
    x.wait([&] { x.record("read after the next send"); });
    EXPECT_EQ(x.seen(), (Records{"reader ended", "called off", "read after the next send"}));
  }
}

// A release waits for a send that holds the claim, and ends a read in progress before its
// teardown; after it no wait starts a read until the next send.
TEST(ExchangeLifecycle, ReleaseWaitsForTheSendAndEndsTheRead) {
  Exchange x(Rule::at_once);
  std::atomic<bool> claimed{false};
  std::atomic<bool> go{false};
  std::thread sender([&] {
    const std::lock_guard<ExchangeLifecycle::SendClaim> claim(x.lifecycle.send_claim);
    x.lifecycle.open_transaction();
    claimed = true;
    ASSERT_TRUE(eventually([&] { return go.load(); }));
    x.record("send ended");
  });
  ASSERT_TRUE(eventually([&] { return claimed.load(); }));
  EXPECT_EQ(x.lifecycle.state(), State::sending);
  std::thread releaser([&] { x.lifecycle.release([&] { x.record("teardown"); }); });
  std::this_thread::sleep_for(20ms);  // room for a release that does not wait
  go = true;
  sender.join();
  releaser.join();
  EXPECT_EQ(x.seen(), (Records{"send ended", "teardown"}));
  x.expect_idle();

  x.send();
  std::thread host([&] { x.wait(x.blocked_read("reader ended")); });
  ASSERT_TRUE(eventually([&] { return x.lifecycle.is_job_still_running(); }));
  x.lifecycle.release([&] { x.record("teardown"); });
  host.join();
  x.wait([&] { x.record("read after the release"); });
  EXPECT_EQ(x.seen(),
            (Records{"send ended", "teardown", "reader ended", "teardown", "called off"}));
  x.expect_idle();
}

// A second wait while a read runs ends that read first, then reads on its own thread.
TEST(ExchangeLifecycle, ASecondWaitEndsTheFirstReadAndRunsItsOwn) {
  Exchange x(Rule::after_read_window);
  x.send();
  std::thread first([&] { x.wait(x.blocked_read("first read ended")); });
  ASSERT_TRUE(eventually([&] { return x.lifecycle.is_job_still_running(); }));
  x.wait([&] {
    EXPECT_FALSE(x.flag()) << "lowered for the new read";
    x.record("second read");
  });
  first.join();
  EXPECT_EQ(x.seen(), (Records{"first read ended", "second read"}));
  x.expect_idle();
}

// A failure escaping the read closes what the read opened and is reported, unless a cancel came
// first; a reading thread that cannot start reports on the waiting thread. Either way the next
// wait reads again.
TEST(ExchangeLifecycle, FailuresAreReportedOnceAndLeaveNothingStuck) {
  Exchange x(Rule::at_once);
  for (const bool cancelled : {false, true}) {
    x.send();
    x.wait([&] {
      x.start_timer(NEVER_MS);
      if (cancelled) x.lifecycle.cancel();
      throw std::runtime_error("boom");
    });
    x.expect_idle();
  }
  qov_sys::fault::arm({1, false, EAGAIN});
  x.send();
  x.wait([&] { x.record("read without a thread"); });
  qov_sys::fault::disarm();
  x.expect_idle();
  x.send();
  x.wait([&] { x.record("read"); });
  EXPECT_EQ(x.seen(), (Records{"closed", "Internal error: boom", "closed",
                               "no reader: Internal error: thread start: Resource temporarily "
                               "unavailable",
                               "read"}));
}

}  // namespace
