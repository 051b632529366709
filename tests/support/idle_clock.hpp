// Test helper: a clock for tests of code that waits beside real work of its own (a poll that runs
// while another worker uploads). Like an auto-advancing FakeClock, a wait moves time on at once
// instead of taking real time, but only once the tool is idle: every worker it started
// (utils::StartBackground) but one is waiting on this clock too. A poll with a time limit thus
// cannot use its limit up while the work it waits for is still under way, however slow the
// machine. The one thread not counted is the caller that waits for the workers' results.
//
//   utils::ScopedClock clock(std::make_shared<support::IdleClock>());
//
// A worker that neither ends nor waits would stop time for good; after kIdleWaitLimit of real
// time without the tool becoming idle, a wait moves time on anyway (a slow machine is then at
// most that much slower, never wrong).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "utils/background.hpp"
#include "utils/clock.hpp"

namespace zandrel::tests::support {

class IdleClock : public utils::Clock {
 public:
  static constexpr std::chrono::seconds kIdleWaitLimit{10};

  explicit IdleClock(utils::TimePoint start = utils::FakeClock::DefaultStart()) : now_(start) {}

  utils::TimePoint Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  void Sleep(utils::Duration d) override {
    utils::Signal never;
    WaitUntil(never, Now() + d);
  }

  bool WaitUntil(utils::Signal& signal, utils::TimePoint deadline) override {
    std::unique_lock<std::mutex> lock(mu_);
    auto waiting = deadlines_.insert(deadline);
    auto give_up = std::chrono::steady_clock::now() + kIdleWaitLimit;
    bool notified = false;
    for (;;) {
      // The signal's own lock is never taken while a waiter of it could hold this one.
      lock.unlock();
      notified = signal.IsSet();
      lock.lock();
      if (notified || now_ >= deadline) break;
      bool idle = static_cast<int>(deadlines_.size()) >= utils::LiveTasks() - 1;
      if (idle || std::chrono::steady_clock::now() > give_up) {
        // Time moves to the earliest deadline anyone waits for, so waits end in their order.
        if (now_ < *deadlines_.begin()) now_ = *deadlines_.begin();
        cv_.notify_all();
        continue;
      }
      // Workers end or start waiting without telling this clock: look again shortly.
      cv_.wait_for(lock, std::chrono::microseconds(200));
    }
    deadlines_.erase(waiting);
    cv_.notify_all();
    return notified;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  utils::TimePoint now_;
  std::multiset<utils::TimePoint> deadlines_;
};

}  // namespace zandrel::tests::support
