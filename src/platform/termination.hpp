// SIGINT and SIGTERM handled by a thread of our own rather than in a signal handler, so that
// stopping can run ordinary code (end the running action, log out of the server).
#pragma once

#include <functional>

namespace zandrel::platform {

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards inherit the block.
// Call first thing in main, before any thread starts.
void BlockTerminationSignals();

// Starts a thread that waits for SIGINT or SIGTERM and then calls `on_signal` with the signal
// number. The thread is not a counted worker: the exit does not wait for it.
void WatchTerminationSignals(std::function<void(int signal)> on_signal);

// Ends the process by `signal` at its default disposition, as if it had never been handled, so
// that the parent sees how the process ended (a shell reports 130 for SIGINT).
[[noreturn]] void EndBySignal(int signal);

}  // namespace zandrel::platform
