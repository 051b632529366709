/*
 * Tests the counting of workers, the bounded wait for them and the flush at exit. Promises hold
 * the workers alive until a test releases them, and a FakeClock replaces real waiting, so sleeps
 * can be counted and time moved by hand.
 */
#include "utils/background.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <stdexcept>

#include "utils/clock.hpp"

namespace zandrel::utils {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Blocks (in real time, bounded) until the clock has seen `n` sleeps.
void AwaitSleeps(FakeClock& clock, std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (clock.Sleeps().size() < n) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no sleep number " << n;
    std::this_thread::yield();
  }
}

TEST(Background, WorkersAreCountedWhileAlive) {
  // Relies on no worker of an earlier test being alive, which is why each test joins its own.
  EXPECT_EQ(LiveTasks(), 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread worker = StartBackground([released] { released.wait(); });
  std::thread failing = StartBackground([released] {
    released.wait();
    throw std::runtime_error("kept inside the worker");
  });
  // The caller plus two workers. No waiting is needed, because the count rises before
  // StartBackground returns.
  EXPECT_EQ(LiveTasks(), 3);
  release.set_value();
  worker.join();
  failing.join();
  EXPECT_EQ(LiveTasks(), 1);
}

TEST(Background, WaitReturnsAtOnceWithoutWorkers) {
  auto clock = std::make_shared<FakeClock>(false);
  ScopedClock scoped(clock);
  WaitForBackgroundTasks(1, 5);
  EXPECT_TRUE(clock->Sleeps().empty());
  EXPECT_EQ(clock->Now(), FakeClock::DefaultStart());
}

TEST(Background, WaitReturnsAfterTheWorkerEnds) {
  auto clock = std::make_shared<FakeClock>(false);
  ScopedClock scoped(clock);
  std::promise<void> release;
  std::thread worker = StartBackground([f = release.get_future().share()] { f.wait(); });
  std::atomic<bool> done{false};
  // A plain thread, so it does not add itself to the count it is waiting on.
  std::thread waiter([&] {
    WaitForBackgroundTasks(1, 5);
    done = true;
  });
  // FakeClock records a sleep and fixes its deadline under one lock, so an Advance after this
  // point is sure to count towards that sleep.
  AwaitSleeps(*clock, 1);
  clock->Advance(milliseconds(500));
  AwaitSleeps(*clock, 2);  // the worker still runs: another round
  EXPECT_FALSE(done);
  release.set_value();
  // Joined before time moves on, so the waiter's next count is 1 and it returns after two sleeps,
  // one second in all.
  worker.join();
  clock->Advance(milliseconds(500));
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(clock->Now() - FakeClock::DefaultStart(), seconds(1));
  EXPECT_EQ(clock->Sleeps(), (std::vector<Duration>{milliseconds(500), milliseconds(500)}));
}

TEST(Background, WaitGivesUpAfterTheLimit) {
  auto clock = std::make_shared<FakeClock>();
  ScopedClock scoped(clock);
  std::promise<void> release;
  std::thread worker = StartBackground([f = release.get_future().share()] { f.wait(); });
  WaitForBackgroundTasks(1, 5);
  auto waited = clock->Now() - FakeClock::DefaultStart();
  // Ten sleeps of 500 ms reach the limit; the upper bound leaves room for one more round.
  EXPECT_GE(waited, seconds(5));
  EXPECT_LE(waited, milliseconds(5500));
  // A larger allowance returns at once while the worker runs.
  WaitForBackgroundTasks(2, 5);
  EXPECT_EQ(clock->Now() - FakeClock::DefaultStart(), waited);
  release.set_value();
  worker.join();
}

TEST(BackgroundDeathTest, ExitProcessFlushesBufferedOutput) {
  // Runs in a child process. The text sits in a fully buffered stream, and _Exit need not flush
  // it, so it appears only if ExitProcess flushes first.
  EXPECT_EXIT(
      {
        static char buffer[256];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof(buffer));
        std::fputs("buffered-before-exit", stderr);
        ExitProcess(3);
      },
      ::testing::ExitedWithCode(3), "buffered-before-exit");
}

}  // namespace
}  // namespace zandrel::utils
