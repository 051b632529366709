// Test helper: waiting in real time for something a child process or the simulator does, without
// sleeping the thread directly (the test's own clock stays real). A wait here is a hang guard:
// the test waits for an event, never for a time.
#pragma once

#include <chrono>
#include <functional>

namespace zandrel::tests::support {

// Lets `d` of real time pass.
void WaitRealTime(std::chrono::milliseconds d);

// Asks `done` until it answers true, `interval` apart, at most `tries` times; false when it never
// did.
bool AwaitTrue(const std::function<bool()>& done, int tries = 500,
               std::chrono::milliseconds interval = std::chrono::milliseconds(20));

}  // namespace zandrel::tests::support
