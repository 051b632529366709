// Stopping on SIGINT or SIGTERM. The process stops where it is, as after a kill, so that the
// operation stays resumable: once interrupted, a thread that would go on with the operation
// (send a request, return from an action run) is parked for good, while the clean-ups that
// were registered (end the running actions with everything they started, end the server
// session) run and the process exits.
#pragma once

#include <cstdint>
#include <functional>

namespace zandrel::utils {

// Registers a clean-up for the lifetime of the object. Clean-ups run newest first. The
// destructor waits while the clean-ups are running.
class InterruptCleanup {
 public:
  explicit InterruptCleanup(std::function<void()> cleanup);
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

 private:
  uint64_t id_;
};

bool Interrupted();

// Blocks the calling thread for good once the process is interrupted; returns at once
// otherwise, and on the thread that runs the clean-ups.
void ParkIfInterrupted();

// Marks the process interrupted and runs every registered clean-up once, newest first, on the
// calling thread (which ParkIfInterrupted lets through). A failing clean-up does not stop the
// others.
void RunInterruptCleanups();

namespace detail {
// Forgets the interruption (tests only).
void ResetInterrupted();
}  // namespace detail

}  // namespace zandrel::utils
