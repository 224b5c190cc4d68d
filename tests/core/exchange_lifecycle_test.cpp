#include "core/exchange_lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/posix.h"

namespace {

using namespace std::chrono_literals;
using qov::ExchangeLifecycle;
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
  // A send that succeeds: a new transaction under the send claim.
  void send() {
    const std::lock_guard<ExchangeLifecycle::SendClaim> claim(lifecycle.send_claim);
    ASSERT_TRUE(lifecycle.open_transaction());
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

  // A read that blocks until the flag goes up, then records ended.
  std::function<void()> blocked_read(const std::string& ended) {
    return [this, ended] {
      lifecycle.start_timer(NEVER_MS);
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

// The timer only raises the flag and marks the time-out; the reader is the one that reports,
// and the wait returns after it has, back to idle.
TEST(ExchangeLifecycle, TheTimerRaisesTheFlagAndTheReaderReports) {
  Exchange x;
  x.send();
  x.wait([&] {
    EXPECT_EQ(x.lifecycle.state(), State::reading);
    x.lifecycle.start_timer(20);
    x.lifecycle.wait_for_timeout_flag();
    EXPECT_TRUE(x.lifecycle.timed_out());
    x.record("timeout, by the reader");
  });
  EXPECT_EQ(x.seen(), (Records{"timeout, by the reader"}));
  x.expect_idle();
  EXPECT_TRUE(x.flag()) << "lowered by the next send or read";
  x.send();
  EXPECT_FALSE(x.flag());
}

// The timer's thread held right after it raised the flag keeps nothing waiting: the read ends,
// releases its timer and the wait returns while that thread is still held; a timer released
// before it fires never raises the flag.
TEST(ExchangeLifecycle, ReleasingTheTimerNeverWaitsForItsThread) {
  Exchange x;
  std::promise<void> raised;
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  x.lifecycle.set_after_time_out([&raised, going] {
    raised.set_value();
    going.wait();
  });
  x.send();
  x.wait([&] {
    x.lifecycle.start_timer(10);
    raised.get_future().wait();
    x.lifecycle.cancel_timer();
    x.record("read ended");
  });
  x.expect_idle();
  go.set_value();
  x.lifecycle.set_after_time_out(nullptr);

  x.send();
  x.wait([&] {
    x.lifecycle.start_timer(10);
    x.lifecycle.cancel_timer();
    std::this_thread::sleep_for(50ms);  // long past the time-out
    EXPECT_FALSE(x.flag());
    EXPECT_FALSE(x.lifecycle.timed_out());
  });
  EXPECT_EQ(x.seen(), (Records{"read ended"}));
}

// A cancel from another thread ends the read; a cancel between the send and the wait keeps that
// wait from starting a read, until the next send.
TEST(ExchangeLifecycle, ACancelEndsTheReadAndKeepsTheNextFromStarting) {
  Exchange x;
  x.send();
  std::thread canceller([&] {
    ASSERT_TRUE(eventually([&] { return x.lifecycle.is_job_still_running(); }));
    x.lifecycle.cancel();
  });
  x.wait(x.blocked_read("reader ended"));
  canceller.join();
  EXPECT_FALSE(x.lifecycle.timed_out()) << "a cancel is no time-out";
  EXPECT_EQ(x.lifecycle.state(), State::cancelled);

  x.send();
  x.lifecycle.cancel();
  x.wait([&] { x.record("read after a cancel"); });
  x.send();
  x.wait([&] { x.record("read after the next send"); });
  EXPECT_EQ(x.seen(), (Records{"reader ended", "called off", "read after the next send"}));
  x.expect_idle();
}

// A release waits for a send that holds the claim, and ends a read in progress before its
// teardown; after it no wait starts a read until the next send.
TEST(ExchangeLifecycle, ReleaseWaitsForTheSendAndEndsTheRead) {
  Exchange x;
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
  EXPECT_EQ(x.lifecycle.state(), State::cancelled);

  x.send();
  std::thread host([&] { x.wait(x.blocked_read("reader ended")); });
  ASSERT_TRUE(eventually([&] { return x.lifecycle.is_job_still_running(); }));
  x.lifecycle.release([&] { x.record("teardown"); });
  host.join();
  x.wait([&] { x.record("read after the release"); });
  EXPECT_EQ(x.seen(),
            (Records{"send ended", "teardown", "reader ended", "teardown", "called off"}));
  EXPECT_FALSE(x.lifecycle.is_job_still_running());
}

// A second wait while a read runs ends that read first, then reads on its own thread; a send
// while a read runs is refused.
TEST(ExchangeLifecycle, ASecondWaitEndsTheFirstReadAndRunsItsOwn) {
  Exchange x;
  x.send();
  std::thread first([&] { x.wait(x.blocked_read("first read ended")); });
  ASSERT_TRUE(eventually([&] { return x.lifecycle.is_job_still_running(); }));
  {
    const std::lock_guard<ExchangeLifecycle::SendClaim> claim(x.lifecycle.send_claim);
    EXPECT_FALSE(x.lifecycle.open_transaction()) << "the job is still running";
  }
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
// send and wait read again.
TEST(ExchangeLifecycle, FailuresAreReportedOnceAndLeaveNothingStuck) {
  Exchange x;
  for (const bool cancelled : {false, true}) {
    x.send();
    x.wait([&] {
      x.lifecycle.start_timer(NEVER_MS);
      if (cancelled) x.lifecycle.cancel();
      throw std::runtime_error("boom");
    });
    EXPECT_FALSE(x.lifecycle.is_job_still_running());
    EXPECT_EQ(x.lifecycle.timer_registration(), nullptr);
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

// Every state has a name for traces, and an illegal transition aborts in the tests' library.
TEST(ExchangeLifecycleDeathTest, AnIllegalTransitionAborts) {
  EXPECT_STREQ(ExchangeLifecycle::name(State::idle), "idle");
  EXPECT_STREQ(ExchangeLifecycle::name(State::sending), "sending");
  EXPECT_STREQ(ExchangeLifecycle::name(State::reading), "reading");
  EXPECT_STREQ(ExchangeLifecycle::name(State::cancelled), "cancelled");
  EXPECT_TRUE(qov::abort_on_illegal_transition());
  EXPECT_DEATH(
      {
        ExchangeLifecycle lifecycle;
        lifecycle.open_transaction();
        lifecycle.open_transaction();  // a send that was never closed
      },
      "illegal transition from sending to sending");
}

}  // namespace
