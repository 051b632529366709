// The one clock of the process. Every wait, poll, back-off and time-out goes through it, so tests
// can run hours of waiting in milliseconds: unit tests install a FakeClock, and end-to-end tests
// start the program with ZANDREL_TEST_CLOCK_SCALE (a factor below 1 shortens every wait by it and
// makes time run faster by the same factor).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace zandrel::utils {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

class Clock;

// A flag one thread waits on through the clock and another sets (to stop a worker early).
class Signal {
 public:
  void Notify();
  void Reset();
  bool IsSet() const;

 private:
  friend class RealClock;
  friend class ScaledClock;
  friend class FakeClock;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks for `d`; returns at once for d <= 0.
  virtual void Sleep(Duration d) = 0;
  // Blocks until `deadline` or until `signal` is set; true when the signal ended the wait.
  virtual bool WaitUntil(Signal& signal, TimePoint deadline) = 0;
  bool WaitFor(Signal& signal, Duration d) { return WaitUntil(signal, Now() + d); }
  // How long `d` on this clock lasts in real time (for time-outs that the system keeps, such as a
  // socket's).
  virtual Duration RealDuration(Duration d) { return d; }
};

// The real clock (system time, steady waits).
class RealClock : public Clock {
 public:
  TimePoint Now() override;
  void Sleep(Duration d) override;
  bool WaitUntil(Signal& signal, TimePoint deadline) override;
};

// Real time sped up: waits last `scale` times as long, and Now advances 1/scale times as fast.
class ScaledClock : public Clock {
 public:
  // `start`: the time the clock shows first (default: the real time now).
  explicit ScaledClock(double scale, std::optional<TimePoint> start = std::nullopt);
  TimePoint Now() override;
  void Sleep(Duration d) override;
  bool WaitUntil(Signal& signal, TimePoint deadline) override;
  Duration RealDuration(Duration d) override;

 private:
  double scale_;
  TimePoint start_wall_;
  std::chrono::steady_clock::time_point start_steady_;
};

// A clock for tests. With auto_advance, a sleep moves time forward at once (single-threaded
// code). Without it, sleepers block until the test calls Advance.
class FakeClock : public Clock {
 public:
  explicit FakeClock(bool auto_advance = true, TimePoint start = DefaultStart());
  static TimePoint DefaultStart();

  TimePoint Now() override;
  void Sleep(Duration d) override;
  bool WaitUntil(Signal& signal, TimePoint deadline) override;

  void Advance(Duration d);
  // Blocks (in real time, up to `timeout`) until at least n threads wait on this clock.
  bool AwaitSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int Sleepers();
  // Every sleep requested so far, in order (for tests of back-off rhythms).
  std::vector<Duration> Sleeps();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool auto_advance_;
  TimePoint now_;
  int sleepers_ = 0;
  int notifying_ = 0;  // Advance calls still waking the signals they saw waiting
  std::set<Signal*> waiting_;
  std::vector<Duration> sleeps_;
};

// The process-wide clock. Starts as the real clock, or a ScaledClock when the environment
// variable ZANDREL_TEST_CLOCK_SCALE holds a factor between 0 and 1 (starting at
// ZANDREL_TEST_CLOCK_START, nanoseconds since the epoch, when set).
Clock& GetClock();
// Installs a clock (tests); returns the previous one.
std::shared_ptr<Clock> SetClock(std::shared_ptr<Clock> clock);

// Shorthands on the process-wide clock.
TimePoint Now();
void Sleep(Duration d);

// Installs a clock for the lifetime of a scope (tests).
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Clock> clock) : previous_(SetClock(std::move(clock))) {}
  ~ScopedClock() { SetClock(previous_); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<Clock> previous_;
};

}  // namespace zandrel::utils
