// SIGINT, SIGTERM, SIGHUP and SIGQUIT handled by a thread of our own rather than in a signal
// handler, so that stopping can run ordinary code (end the running action, log out of the server).
#pragma once

#include <functional>

namespace zandrel::platform {

// Blocks the termination signals in the calling thread; threads started afterwards inherit the
// block. Call first thing in main, before any thread starts.
void BlockTerminationSignals();

// Starts a thread that waits for a termination signal and then calls `on_signal` with the signal
// number. The thread is not a counted worker: the exit does not wait for it.
void WatchTerminationSignals(std::function<void(int signal)> on_signal);

// Ends the process by `signal` at its default disposition, as if it had never been handled, so
// that the parent sees how the process ended (a shell reports 130 for SIGINT); no core file is
// written.
[[noreturn]] void EndBySignal(int signal);

}  // namespace zandrel::platform
