// Server tasks: reading a task (each read moves it one step along its script) and cancelling.
#include "access.hpp"
#include "executor.hpp"
#include "modules.hpp"

namespace zandrel::sim {
namespace {

bool IsRunning(const std::string& status) {
  return status == "queued" || status == "preRunning" || status == "running";
}

constexpr const char* kUuid = "([0-9a-fA-F-]{36})";

// A task belongs to an organization (System when none was named): a provider without tenant
// context may read and cancel every task, anyone else only those of the organization acted in.
Task& RequireTask(Call& call) {
  Task& t = FindOr404(call.state.tasks, Lower(call.Param(1)), "no task " + call.Param(1));
  const std::string acting = ContextOrg(call).name;
  if (IsProviderSession(call.RequireSession()) && call.TenantContext().empty()) return t;
  if (Lower(t.org.empty() ? "System" : t.org) != Lower(acting)) {
    Fail(403, "task " + t.id + " belongs to another organization than " + acting,
         "ACCESS_TO_RESOURCE_IS_FORBIDDEN");
  }
  return t;
}

}  // namespace

void RegisterTaskRoutes(Router& r) {
  r.Get(
      std::string("/api/task/") + kUuid,
      [](Call& call) {
        RequireTask(call);
        // The task of a scripted run shows what the run has reached.
        AdvanceScriptedRuns(call.state, Lower(call.Param(1)));
        Task& t = RequireTask(call);
        call.Reply(200, call.state.TaskJson(t));
        if (t.position + 1 < t.script.size()) ++t.position;
      },
      Accepts(Media::kLegacy));
  r.Post(
      std::string("/api/task/") + kUuid + "/action/cancel",
      [](Call& call) {
        Task& t = RequireTask(call);
        if (!IsRunning(t.Current().status)) Fail(400, "task " + t.id + " is not running");
        t.cancel_requested = true;
        t.script = {TaskStep{"aborted", t.Current().progress, "task was cancelled"}};
        t.position = 0;
        call.ReplyEmpty(204);
      },
      Accepts(Media::kLegacy));
}

}  // namespace zandrel::sim
