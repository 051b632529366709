#include "utils/interrupt.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace zandrel::utils {

namespace {

struct State {
  // Held while the clean-ups run, so that none is unregistered (and its objects destroyed)
  // half-way.
  std::recursive_mutex mu;
  std::map<uint64_t, std::function<void()>> cleanups;
  uint64_t next_id = 0;
  std::atomic<bool> interrupted{false};
};

State& GetState() {
  static State* state = new State();  // never destroyed: a parked thread may still use it
  return *state;
}

thread_local bool t_runs_cleanups = false;

}  // namespace

InterruptCleanup::InterruptCleanup(std::function<void()> cleanup) {
  State& s = GetState();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  id_ = s.next_id++;
  s.cleanups.emplace(id_, std::move(cleanup));
}

InterruptCleanup::~InterruptCleanup() {
  State& s = GetState();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  s.cleanups.erase(id_);
}

bool Interrupted() { return GetState().interrupted.load(); }

void ParkIfInterrupted() {
  if (!Interrupted() || t_runs_cleanups) return;
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mu);
  never.wait(lock, [] { return false; });
}

void RunInterruptCleanups() {
  State& s = GetState();
  s.interrupted.store(true);
  t_runs_cleanups = true;
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  for (auto it = s.cleanups.rbegin(); it != s.cleanups.rend(); ++it) {
    try {
      it->second();
    } catch (...) {
      // The next clean-up still runs: the process is ending either way.
    }
  }
}

namespace detail {

void ResetInterrupted() {
  GetState().interrupted.store(false);
  t_runs_cleanups = false;
}

}  // namespace detail

}  // namespace zandrel::utils
