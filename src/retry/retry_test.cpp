#include "retry/retry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors/errors.hpp"

namespace zandrel::retry {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs the tests on a fake clock whose sleeps move time forward at once.
class RetryTest : public ::testing::Test {
 protected:
  std::shared_ptr<utils::FakeClock> clock_ = std::make_shared<utils::FakeClock>(true);
  utils::ScopedClock scoped_{clock_};
  const utils::TimePoint t0_ = clock_->Now();
  std::vector<utils::Duration> starts_;  // attempt start times, relative to t0

  // A step that records when it started, takes `takes` of clock time and then fails.
  std::function<void()> Failing(utils::Duration takes = utils::Duration::zero()) {
    return [this, takes] {
      starts_.push_back(clock_->Now() - t0_);
      clock_->Advance(takes);
      throw errors::Newf("attempt {}", starts_.size());
    };
  }
};

TEST_F(RetryTest, DefaultsAndChaining) {
  Retry r = New();
  EXPECT_EQ(r.delay(), seconds(3));
  EXPECT_EQ(r.total(), hours(4));
  EXPECT_EQ(r.limit(), utils::Duration::zero());
  Retry& same = r.WithDelay(seconds(1)).WithLimit(seconds(5));
  EXPECT_EQ(&same, &r);
  EXPECT_EQ(r.delay(), seconds(1));
  EXPECT_EQ(r.limit(), seconds(5));
}

TEST_F(RetryTest, SuccessAtOnceRunsOnce) {
  int runs = 0;
  New().StartWithError([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(clock_->Sleeps().empty());
}

TEST_F(RetryTest, SucceedsAfterFailures) {
  int runs = 0;
  New().WithDelay(seconds(2)).WithLimit(seconds(10)).StartWithError([&] {
    if (++runs < 3) throw std::runtime_error("not yet");
  });
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(clock_->Now() - t0_, seconds(4));
}

TEST_F(RetryTest, AttemptsUntilTheLimitThenTheLastErrorUnchanged) {
  std::shared_ptr<errors::Node> last;
  auto step = Failing();
  try {
    New().WithDelay(seconds(1)).WithLimit(milliseconds(2500)).StartWithError([&] {
      try {
        step();
      } catch (const errors::ZandrelError& e) {
        last = e.node();
        throw;
      }
    });
    FAIL() << "no error";
  } catch (const errors::ZandrelError& e) {
    EXPECT_EQ(e.Text(), "attempt 3");
    EXPECT_EQ(e.node(), last);  // the very error of the last attempt, not wrapped
  }
  EXPECT_EQ(starts_, (std::vector<utils::Duration>{seconds(0), seconds(1), seconds(2)}));
  EXPECT_EQ(clock_->Sleeps(), (std::vector<utils::Duration>{seconds(1), seconds(1)}));
}

TEST_F(RetryTest, AttemptDueExactlyOnTheBoundStillRuns) {
  EXPECT_THROW(New().WithDelay(seconds(1)).WithLimit(seconds(2)).StartWithError(Failing()),
               errors::ZandrelError);
  EXPECT_EQ(starts_, (std::vector<utils::Duration>{seconds(0), seconds(1), seconds(2)}));
}

TEST_F(RetryTest, SlowStepIsRepeatedWithoutSleeping) {
  // Each attempt takes 2 s against a 1 s delay: the next one is due at once.
  EXPECT_THROW(
      New().WithDelay(seconds(1)).WithLimit(seconds(5)).StartWithError(Failing(seconds(2))),
      errors::ZandrelError);
  EXPECT_EQ(starts_, (std::vector<utils::Duration>{seconds(0), seconds(2), seconds(4)}));
  EXPECT_TRUE(clock_->Sleeps().empty());
}

TEST_F(RetryTest, LimitOfZeroOrBelowLeavesOnlyTheTotal) {
  for (utils::Duration limit : std::vector<utils::Duration>{utils::Duration::zero(), -seconds(1)}) {
    SCOPED_TRACE(limit.count());
    starts_.clear();
    auto begin = clock_->Now();
    EXPECT_THROW(New().WithDelay(hours(1)).WithLimit(limit).StartWithError([&] {
      starts_.push_back(clock_->Now() - begin);
      throw std::runtime_error("down");
    }),
                 std::runtime_error);
    EXPECT_EQ(starts_,
              (std::vector<utils::Duration>{hours(0), hours(1), hours(2), hours(3), hours(4)}));
  }
}

TEST_F(RetryTest, DefaultsRunAbout4801TimesOverFourHours) {
  int runs = 0;
  EXPECT_THROW(New().StartWithError([&] {
    ++runs;
    throw 7;  // any thrown value is a failed attempt and comes back as it was
  }),
               int);
  EXPECT_EQ(runs, 4801);
  EXPECT_EQ(clock_->Now() - t0_, hours(4));
}

}  // namespace
}  // namespace zandrel::retry
