/*
 * Provides the process-wide time source and the real, scaled and fake clocks behind it. Now and
 * Sleep take a shared hold on the installed clock and forward to it. A wait on a Signal blocks on
 * the signal's own condition variable, so Notify can end it early. FakeClock also keeps a list of
 * the signals being waited on, because Advance has to wake those waiters after moving the time.
 */
#include "utils/clock.hpp"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace zandrel::utils {

// The flag stays set until Reset, so a wait that begins after Notify returns at once. Setting it
// under the lock keeps a waiter from missing it between its check and its sleep.
void Signal::Notify() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

void Signal::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  set_ = false;
}

bool Signal::IsSet() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

TimePoint RealClock::Now() { return std::chrono::system_clock::now(); }

void RealClock::Sleep(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

// The remaining time is worked out once from the system time and then waited as a duration. A
// deadline already past only reports the flag.
bool RealClock::WaitUntil(Signal& signal, TimePoint deadline) {
  auto remaining = deadline - Now();
  std::unique_lock<std::mutex> lock(signal.mu_);
  if (remaining <= Duration::zero()) return signal.set_;
  return signal.cv_.wait_for(lock, remaining, [&] { return signal.set_; });
}

ScaledClock::ScaledClock(double scale, std::optional<TimePoint> start)
    : scale_(scale),
      start_wall_(start.value_or(std::chrono::system_clock::now())),
      start_steady_(std::chrono::steady_clock::now()) {}

// Real time since construction is divided by the scale: at 0.01, one real second shows as 100
// seconds. Measuring with the steady clock keeps system time changes out.
TimePoint ScaledClock::Now() {
  auto real = std::chrono::steady_clock::now() - start_steady_;
  auto virt = std::chrono::duration_cast<Duration>(
      std::chrono::duration<double, std::nano>(static_cast<double>(real.count()) / scale_));
  return start_wall_ + std::chrono::duration_cast<TimePoint::duration>(virt);
}

// Multiplies where Now divides: at 0.01, a sleep of 10 s takes 100 ms, in which Now advances by
// those 10 s.
void ScaledClock::Sleep(Duration d) {
  if (d <= Duration::zero()) return;
  std::this_thread::sleep_for(std::chrono::duration_cast<Duration>(
      std::chrono::duration<double, std::nano>(static_cast<double>(d.count()) * scale_)));
}

Duration ScaledClock::RealDuration(Duration d) {
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double, std::nano>(static_cast<double>(d.count()) * scale_));
}

bool ScaledClock::WaitUntil(Signal& signal, TimePoint deadline) {
  auto remaining = std::chrono::duration_cast<Duration>(deadline - Now());
  std::unique_lock<std::mutex> lock(signal.mu_);
  if (remaining <= Duration::zero()) return signal.set_;
  auto real = std::chrono::duration_cast<Duration>(
      std::chrono::duration<double, std::nano>(static_cast<double>(remaining.count()) * scale_));
  return signal.cv_.wait_for(lock, real, [&] { return signal.set_; });
}

FakeClock::FakeClock(bool auto_advance, TimePoint start)
    : auto_advance_(auto_advance), now_(start) {}

TimePoint FakeClock::DefaultStart() {
  // 2024-01-01T00:00:00Z
  return TimePoint(std::chrono::seconds(1704067200));
}

TimePoint FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

// The request is recorded even when it is zero or negative and returns at once. The deadline is
// fixed on entry, so a 500 ms sleep also ends after two advances of 250 ms.
void FakeClock::Sleep(Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  sleeps_.push_back(d);
  if (d <= Duration::zero()) return;
  TimePoint deadline = now_ + std::chrono::duration_cast<TimePoint::duration>(d);
  if (auto_advance_) {
    if (now_ < deadline) now_ = deadline;
    cv_.notify_all();
    return;
  }
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= deadline; });
  --sleepers_;
}

bool FakeClock::WaitUntil(Signal& signal, TimePoint deadline) {
  // Lock order: a signal's lock may be held while taking the clock's, never the reverse.
  if (signal.IsSet()) return true;
  std::unique_lock<std::mutex> lock(mu_);
  sleeps_.push_back(std::chrono::duration_cast<Duration>(deadline - now_));
  if (auto_advance_) {
    if (now_ < deadline) now_ = deadline;
    cv_.notify_all();
    lock.unlock();
    return signal.IsSet();
  }
  // Registered under the clock's lock: an Advance either finds the signal here, or has already
  // changed the time that the check below reads.
  waiting_.insert(&signal);
  ++sleepers_;
  cv_.notify_all();
  lock.unlock();
  bool result;
  {
    std::unique_lock<std::mutex> slock(signal.mu_);
    signal.cv_.wait(slock, [&] {
      if (signal.set_) return true;
      std::lock_guard<std::mutex> clock_lock(mu_);
      return now_ >= deadline;
    });
    // Read under the signal's lock, so a signal set by the time the deadline passes still counts
    // as having ended the wait.
    result = signal.set_;
  }
  lock.lock();
  // An Advance may still hold this signal's address; the signal must outlive that.
  cv_.wait(lock, [&] { return notifying_ == 0; });
  waiting_.erase(&signal);
  --sleepers_;
  return result;
}

// Copies the waiting signals and raises notifying_ in one locked step, then wakes them without the
// clock's lock, as the lock order demands. Until notifying_ is back to zero, WaitUntil does not
// return, which keeps the copied pointers valid.
void FakeClock::Advance(Duration d) {
  std::set<Signal*> waiting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    waiting = waiting_;
    ++notifying_;
  }
  cv_.notify_all();
  for (Signal* s : waiting) {
    // Taking the signal's lock orders this wake-up after the waiter's check of the time.
    std::lock_guard<std::mutex> slock(s->mu_);
    s->cv_.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    --notifying_;
  }
  // Wakes the waiters that are held back until notifying_ reaches zero.
  cv_.notify_all();
}

bool FakeClock::AwaitSleepers(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

int FakeClock::Sleepers() {
  std::lock_guard<std::mutex> lock(mu_);
  return sleepers_;
}

std::vector<Duration> FakeClock::Sleeps() {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeps_;
}

namespace {

// A factor of 0.01 gives a scaled clock; 1, 0, a negative number or unreadable text gives the real
// one. An unreadable start time also discards a valid factor, since both are parsed in the same
// try block.
std::shared_ptr<Clock> InitialClock() {
  if (const char* scale = std::getenv("ZANDREL_TEST_CLOCK_SCALE"); scale && *scale) {
    try {
      double f = std::stod(scale);
      // Several runs of one test share a time line when each starts where the test says its
      // fast time has got to (nanoseconds since the epoch); else a run started after one that
      // ran ahead would write older times than it.
      std::optional<TimePoint> start;
      if (const char* at = std::getenv("ZANDREL_TEST_CLOCK_START"); at && *at) {
        start = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
            std::chrono::nanoseconds(std::stoll(at))));
      }
      if (f > 0 && f < 1) return std::make_shared<ScaledClock>(f, start);
    } catch (...) {
    }
  }
  return std::make_shared<RealClock>();
}

std::mutex& ClockMutex() {
  static std::mutex mu;
  return mu;
}

// The environment is read once, on first use; later changes to it have no effect.
std::shared_ptr<Clock>& CurrentClock() {
  static std::shared_ptr<Clock> clock = InitialClock();
  return clock;
}

}  // namespace

// The reference does not keep the clock alive: it must not be used after SetClock has replaced the
// clock and its last owner is gone.
Clock& GetClock() {
  std::lock_guard<std::mutex> lock(ClockMutex());
  return *CurrentClock();
}

// The clock must not be null, as Now and Sleep call through it unchecked. The caller needs the
// returned one to restore it later.
std::shared_ptr<Clock> SetClock(std::shared_ptr<Clock> clock) {
  std::lock_guard<std::mutex> lock(ClockMutex());
  auto previous = CurrentClock();
  CurrentClock() = std::move(clock);
  return previous;
}

namespace {
// The current clock, kept alive for the duration of one call even if a test replaces it.
std::shared_ptr<Clock> HeldClock() {
  std::lock_guard<std::mutex> lock(ClockMutex());
  return CurrentClock();
}
}  // namespace

TimePoint Now() { return HeldClock()->Now(); }
// The mutex is already released while this sleeps, so other threads can still read the time or
// replace the clock.
void Sleep(Duration d) { HeldClock()->Sleep(d); }

}  // namespace zandrel::utils
