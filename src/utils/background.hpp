// Background workers. Every thread the tool starts goes through StartBackground, which counts
// the live workers so that the exit can wait a bounded time for them (WaitForBackgroundTasks).
// Exceptions never leave a worker: the function is expected to store its own failure; anything
// that still escapes is swallowed so that it cannot end the process.
#pragma once

#include <functional>
#include <thread>

namespace zandrel::utils {

// Starts `fn` on a new counted thread. The caller joins or detaches the returned thread.
std::thread StartBackground(std::function<void()> fn);

// The calling thread plus every counted worker that has not ended (at least 1).
int LiveTasks();

// While more than `most_tasks` tasks are alive, sleeps 500 ms (on the process clock) and counts
// again, until `limit_seconds` have passed.
void WaitForBackgroundTasks(int most_tasks, int limit_seconds);

// Flushes standard output and error and ends the process at once with `status`, without running
// static destructors under workers that may still be alive.
[[noreturn]] void ExitProcess(int status);

}  // namespace zandrel::utils
