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
using Stop = ExchangeLifecycle::Stop;
using Outcome = ExchangeLifecycle::Outcome;
using Progress = ExchangeLifecycle::Progress;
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
  // A send that succeeds: a new transaction under the send claim, its request delivered.
  void send() {
    const std::lock_guard<ExchangeLifecycle::SendClaim> claim(lifecycle.send_claim);
    ASSERT_TRUE(lifecycle.open_transaction());
    lifecycle.end_send(ExchangeLifecycle::Sent::delivered);
  }

  // The host's wait: runs body as the read on a reading thread and returns once it has ended;
  // a wait called off, or without a reader, tears down.
  void wait(const std::function<void()>& body) {
    lifecycle.read_on_thread(
        [] { return true; },
        [&] {
          lifecycle.run_read(
              body, [this] { record("closed"); },
              [this](qov::PosConnectorException f) { record(f.get_message()); });
        },
        [this] { record("torn down"); },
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
  EXPECT_EQ(x.lifecycle.stop_reason(), Stop::cancel);
  EXPECT_EQ(x.lifecycle.state(), State::idle);

  x.send();
  x.lifecycle.cancel();
  x.wait([&] { x.record("read after a cancel"); });
  x.send();
  x.wait([&] { x.record("read after the next send"); });
  EXPECT_EQ(x.seen(), (Records{"reader ended", "torn down", "read after the next send"}));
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
  EXPECT_EQ(x.lifecycle.stop_reason(), Stop::release);
  EXPECT_EQ(x.lifecycle.state(), State::idle);

  x.send();
  std::thread host([&] { x.wait(x.blocked_read("reader ended")); });
  ASSERT_TRUE(eventually([&] { return x.lifecycle.is_job_still_running(); }));
  x.lifecycle.release([&] { x.record("teardown"); });
  host.join();
  x.wait([&] { x.record("read after the release"); });
  EXPECT_EQ(x.seen(), (Records{"send ended", "teardown", "reader ended", "teardown", "torn down"}));
  EXPECT_FALSE(x.lifecycle.is_job_still_running());
}

// A second wait while a read runs waits for that read and starts none of its own; a send
// while a read runs is refused.
TEST(ExchangeLifecycle, ASecondWaitWaitsForTheFirstReadAndReadsNothing) {
  Exchange x;
  x.send();
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  std::thread first([&] {
    x.wait([&] {
      going.wait();
      x.record("first read ended");
    });
  });
  ASSERT_TRUE(eventually([&] { return x.lifecycle.is_job_still_running(); }));
  {
    const std::lock_guard<ExchangeLifecycle::SendClaim> claim(x.lifecycle.send_claim);
    EXPECT_FALSE(x.lifecycle.open_transaction()) << "the job is still running";
  }
  std::atomic<bool> second_returned{false};
  std::thread second([&] {
    x.wait([&] { x.record("second read"); });
    second_returned = true;
  });
  std::this_thread::sleep_for(30ms);  // room for a second wait that does not wait
  EXPECT_FALSE(second_returned.load());
  EXPECT_FALSE(x.flag()) << "the first read was not stopped";
  go.set_value();
  first.join();
  second.join();
  EXPECT_EQ(x.seen(), (Records{"first read ended"}));
  x.expect_idle();
}

// A wait that begins while another thread's send holds the claim waits for the send to end,
// then reads as if it had been called after it; it never stops the send.
TEST(ExchangeLifecycle, AWaitDuringASendReadsAfterIt) {
  Exchange x;
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  std::atomic<bool> claimed{false};
  std::thread sender([&] {
    const std::lock_guard<ExchangeLifecycle::SendClaim> claim(x.lifecycle.send_claim);
    ASSERT_TRUE(x.lifecycle.open_transaction());
    claimed = true;
    going.wait();
    EXPECT_FALSE(x.flag()) << "the wait stopped the send";
    x.lifecycle.end_send(ExchangeLifecycle::Sent::delivered);
    x.record("sent");
  });
  ASSERT_TRUE(eventually([&] { return claimed.load(); }));
  std::thread host([&] {
    x.wait([&] {
      EXPECT_EQ(x.lifecycle.state(), State::reading);
      x.record("read");
    });
  });
  std::this_thread::sleep_for(30ms);  // room for a wait that does not wait
  go.set_value();
  sender.join();
  host.join();
  EXPECT_EQ(x.seen(), (Records{"sent", "read"}));
  x.expect_idle();
}

// The reader's one decision: bytes in hand are the reply's whatever the stop; before any byte
// the time-out is the time-out and any other stop calls the read off.
TEST(ExchangeLifecycle, OneDecisionServesEveryStop) {
  struct Case {
    Stop stop;
    Progress progress;
    Outcome expected;
  };
  const Progress none{};
  const Progress bytes{true, false, false, false};
  const Progress ended{true, true, false, false};
  const Progress stalled{true, false, true, false};
  const Progress gone{false, false, false, true};
  const Case cases[] = {
      {Stop::none, none, Outcome::going_on},     {Stop::timeout, none, Outcome::timeout},
      {Stop::cancel, none, Outcome::called_off}, {Stop::release, none, Outcome::called_off},
      {Stop::none, gone, Outcome::failure},      {Stop::timeout, bytes, Outcome::going_on},
      {Stop::cancel, bytes, Outcome::reply},     {Stop::release, bytes, Outcome::reply},
      {Stop::none, ended, Outcome::reply},       {Stop::timeout, ended, Outcome::reply},
      {Stop::none, stalled, Outcome::stall},     {Stop::cancel, stalled, Outcome::reply},
      {Stop::none, bytes, Outcome::going_on},
  };
  for (const Case& c : cases) {
    ExchangeLifecycle lifecycle;
    if (c.stop == Stop::timeout) {
      lifecycle.start_timer(1);
      lifecycle.wait_for_timeout_flag();
    } else if (c.stop == Stop::cancel) {
      lifecycle.cancel();
    } else if (c.stop == Stop::release) {
      lifecycle.release([] {});
    }
    ASSERT_EQ(lifecycle.stop_reason(), c.stop);
    EXPECT_EQ(lifecycle.decide(c.progress), c.expected)
        << ExchangeLifecycle::name(c.stop) << ", bytes " << c.progress.bytes << ", ended "
        << c.progress.ended << ", stalled " << c.progress.stalled << ", gone " << c.progress.gone
        << ": " << ExchangeLifecycle::name(lifecycle.decide(c.progress));
  }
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
  qov_sys::fault::arm({1, false, EAGAIN, false, "thread"});
  x.send();
  x.wait([&] { x.record("read without a thread"); });
  qov_sys::fault::disarm();
  x.expect_idle();
  x.send();
  x.wait([&] { x.record("read"); });
  EXPECT_EQ(x.seen(), (Records{"closed", "Internal error: boom", "closed", "torn down",
                               "no reader: Internal error: thread start: Resource temporarily "
                               "unavailable",
                               "read"}));
}

// Every state has a name for traces, and an illegal transition aborts in the tests' library.
TEST(ExchangeLifecycleDeathTest, AnIllegalTransitionAborts) {
  EXPECT_STREQ(ExchangeLifecycle::name(State::idle), "idle");
  EXPECT_STREQ(ExchangeLifecycle::name(State::sending), "sending");
  EXPECT_STREQ(ExchangeLifecycle::name(State::sent), "sent");
  EXPECT_STREQ(ExchangeLifecycle::name(State::reading), "reading");
  EXPECT_STREQ(ExchangeLifecycle::name(Stop::send_failed), "send failed");
  EXPECT_TRUE(qov::abort_on_illegal_transition());
  EXPECT_DEATH(
      {
        ExchangeLifecycle lifecycle;
        lifecycle.open_transaction();
        lifecycle.open_transaction();  // a send that was never closed
      },
      "illegal transition from sending to sending");
  EXPECT_DEATH(
      {
        ExchangeLifecycle lifecycle;
        lifecycle.finish(Outcome::reply);
        lifecycle.finish(Outcome::failure);  // an exchange reported twice
      },
      "second report from finished to failure");
}

}  // namespace
