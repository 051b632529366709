// The way out of a failed instance operation: after the failure, the entry point prints one
// line naming the commands that resume or undo it.
//
//   RunInstanceOperation("create-instance", [&](Context& context) {
//     NoteWayOutOnFailure(context, [&] { RealizeContext(context, ...).Realize(); });
//   });
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "json/time.hpp"
#include "utils/clock.hpp"

namespace zandrel::cmd {

// The line for an operation of the instance history ("CREATE", "UPGRADE", ...) that failed on
// instance `instance_name`; empty for an operation nothing resumes.
std::string WayOutOfFailedOperation(std::string_view operation, std::string_view instance_name);

// The line the entry point prints after the failure it reports; empty when there is none.
void SetFollowUp(std::string line);
std::string TakeFollowUp();

// Runs `work`, an instance operation on `context` (an instance operation context); when it
// fails and the instance's newest history entry was marked failed during this run, the way out
// of that operation becomes the follow-up line. A run refused before it changed anything
// leaves no line.
template <class Context, class Work>
void NoteWayOutOnFailure(const Context& context, Work&& work) {
  const auto started = utils::Now();
  try {
    std::forward<Work>(work)();
  } catch (...) {
    if (context.instance) {
      const auto* last = context.instance->requests.Last();
      if (last != nullptr && last->HasFailed()) {
        auto completed = json::ParseRfc3339(last->completed_on);
        if (completed && *completed >= started) {
          SetFollowUp(WayOutOfFailedOperation(last->operation, context.instance_name));
        }
      }
    }
    throw;
  }
}

}  // namespace zandrel::cmd
