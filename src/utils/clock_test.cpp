/*
 * Checks the fake, scaled and real clocks, and the swapping of the clock that the free functions
 * Now and Sleep use. A FakeClock either moves itself forward on each wait or, when built with
 * false, stands still until Advance is called. The manual tests keep one order: start the waiting
 * thread, let AwaitSleepers confirm that it waits, and only then advance or notify, so that the
 * step is sure to meet a waiter.
 */
#include "utils/clock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace zandrel::utils {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FakeClock, AutoAdvanceMovesTimeOnEverySleep) {
  FakeClock clock;
  TimePoint start = clock.Now();
  EXPECT_EQ(start, FakeClock::DefaultStart());
  clock.Sleep(seconds(2));
  clock.Sleep(Duration::zero());
  Signal signal;
  EXPECT_FALSE(clock.WaitFor(signal, seconds(5)));
  signal.Notify();
  EXPECT_TRUE(clock.WaitFor(signal, hours(1)));  // a set signal returns at once
  // 2 s + 0 s + 5 s = 7 s: the wait that timed out moves the clock by its whole timeout, while the
  // one on the set signal adds nothing, so its hour is missing here and in the list of sleeps.
  EXPECT_EQ(clock.Now() - start, seconds(7));
  EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{seconds(2), Duration::zero(), seconds(5)}));
}

TEST(FakeClock, ManualSleepEndsWhenTimeIsAdvancedFarEnough) {
  FakeClock clock(false);
  std::thread sleeper([&] { clock.Sleep(seconds(2)); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(seconds(1));
  // Only one of the two seconds has passed, so the sleeper must still be counted.
  EXPECT_EQ(clock.Sleepers(), 1);
  clock.Advance(seconds(1));
  sleeper.join();
  EXPECT_EQ(clock.Sleepers(), 0);
  EXPECT_EQ(clock.Now() - FakeClock::DefaultStart(), seconds(2));
}

TEST(FakeClock, ManualWaitOnASignalEndsByAdvanceOrByNotify) {
  {
    FakeClock clock(false);
    Signal signal;
    auto waited =
        std::async(std::launch::async, [&] { return clock.WaitFor(signal, seconds(10)); });
    ASSERT_TRUE(clock.AwaitSleepers(1));
    clock.Advance(seconds(9));
    EXPECT_EQ(clock.Sleepers(), 1);
    clock.Advance(seconds(1));
    // False means that the timeout ended the wait, reached here at 9 s + 1 s = 10 s; true means
    // that the signal did.
    EXPECT_FALSE(waited.get());
  }
  {
    FakeClock clock(false);
    Signal signal;
    auto waited =
        std::async(std::launch::async, [&] { return clock.WaitFor(signal, seconds(10)); });
    ASSERT_TRUE(clock.AwaitSleepers(1));
    // Nothing advances this clock, so the notify alone has to end the wait and the time must not
    // move.
    signal.Notify();
    EXPECT_TRUE(waited.get());
    EXPECT_EQ(clock.Now(), FakeClock::DefaultStart());
    // The wait does not consume the signal: it stays set until Reset.
    EXPECT_TRUE(signal.IsSet());
    signal.Reset();
    EXPECT_FALSE(signal.IsSet());
  }
}

TEST(FakeClock, ConcurrentAdvancesOutliveNoWaiterSignal) {
  // The waiter's signal lives on its own stack and ends as soon as the wait returns; an Advance
  // that saw it waiting must be done with it by then.
  FakeClock clock(false);
  // Whether the two advances overlap the waiter's return depends on thread timing, hence the many
  // rounds. Either advance alone covers the 1 ms, so the other may still be running while the
  // waiter's signal is destroyed.
  for (int i = 0; i < 300; ++i) {
    std::thread waiter([&] {
      Signal signal;
      EXPECT_FALSE(clock.WaitFor(signal, milliseconds(1)));
    });
    ASSERT_TRUE(clock.AwaitSleepers(1));
    std::thread first([&] { clock.Advance(milliseconds(1)); });
    std::thread second([&] { clock.Advance(milliseconds(1)); });
    waiter.join();
    first.join();
    second.join();
  }
}

TEST(Clock, ScopedClockInstallsAndRestores) {
  auto fake = std::make_shared<FakeClock>();
  {
    ScopedClock scoped(fake);
    EXPECT_EQ(Now(), FakeClock::DefaultStart());
    Sleep(seconds(3));
    EXPECT_EQ(fake->Now() - FakeClock::DefaultStart(), seconds(3));
  }
  EXPECT_GT(Now(), FakeClock::DefaultStart() + hours(24 * 365));
}

TEST(Clock, ASleepKeepsItsClockAliveWhenTheClockIsReplaced) {
  auto fake = std::make_shared<FakeClock>(false);
  std::weak_ptr<FakeClock> watch = fake;
  // The move leaves this test with a weak pointer only, so that the expiry check at the end can
  // show who still holds the clock.
  auto previous = SetClock(std::move(fake));
  std::thread sleeper([] { Sleep(seconds(1)); });
  ASSERT_TRUE(watch.lock()->AwaitSleepers(1));
  SetClock(previous);  // drops the last reference but the sleeper's
  auto held = watch.lock();
  ASSERT_NE(held, nullptr);
  held->Advance(seconds(1));
  // Released before the join, so that the sleeper holds the last reference; kept, it would make
  // the expiry check fail.
  held.reset();
  sleeper.join();
  EXPECT_TRUE(watch.expired());
}

TEST(Clock, ScaledClockShortensWaits) {
  ScaledClock clock(0.001);
  TimePoint start = clock.Now();
  auto real_start = std::chrono::steady_clock::now();
  clock.Sleep(seconds(2));  // about 2 ms of real time
  // In its own time the clock must show the full 2 s, while the limit at the end is on real time:
  // (2 s + 1 s) * 0.001 is about 3 ms.
  EXPECT_GE(clock.Now() - start, seconds(2));
  Signal signal;
  EXPECT_FALSE(clock.WaitFor(signal, seconds(1)));
  signal.Notify();
  EXPECT_TRUE(clock.WaitFor(signal, hours(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, seconds(2));
}

TEST(Clock, RealClockWaitsEndEarlyOnSignal) {
  RealClock clock;
  Signal signal;
  // A deadline already in the past gives false at once for an unset signal.
  EXPECT_FALSE(clock.WaitUntil(signal, clock.Now() - seconds(1)));
  signal.Notify();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(clock.WaitFor(signal, hours(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(1));
}

}  // namespace
}  // namespace zandrel::utils
