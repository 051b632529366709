// The driver of every logged instance operation: it finds out whether another run holds the
// instance, opens the operation's request and transaction log, marks the instance, runs the
// activity list (forward or as a rollback) and ends the operation: the log committed, the
// add-on's error actions, the instance completed, the request finished and the leftovers of a
// removed instance purged. A command states only its plan: the request's operation, what it
// does to the instance and to the log, and a few hooks for its own steps.
//
//   Plan plan;
//   plan.request_operation = "publish";
//   plan.instance_operation = instance::kOperationPublish;
//   plan.activities = [&] { return BuildActivities(); };
//   plan.success_message = "Successfully published instance";
//   RunPlan(context, plan);   // throws the operation's failure
//
// Who may carry a request: a run that finds a running request takes it over only when its run is
// gone (its watchdog no longer refreshes it); a live one is someone else's operation and is
// refused; one the server handed over to this run (the solutions service account carrying an
// operation another run prepared) is used but left to its maker to finish.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/activity.hpp"
#include "engine/context.hpp"
#include "errors/errors.hpp"
#include "instance/instance.hpp"
#include "logging/logging.hpp"
#include "solution/manifest.hpp"

namespace zandrel::engine {

// What an operation does with the instance's transaction log before it runs.
enum class LogHandling {
  kLoad,       // loaded: done steps are skipped, a failed one resumed
  kLoadFresh,  // loaded, but a log whose steps all succeeded (a finished run whose clear failed)
               // is emptied first: it belongs to no run to resume
  kDelete,     // deleted: every step runs again and none is logged
  kNone,       // neither loaded nor touched
};

// The instance a creation makes when none exists.
struct NewInstance {
  std::string scope;
  bool scope_all = false;
};

struct Plan {
  // The request: its operation word ("create", a day-2 operation's name, ...) and the
  // definitions its stored inputs follow (null: the manifest's inputs).
  std::string request_operation;
  const solution::InputList* input_definitions = nullptr;
  // The operation started on the instance ("CREATE", ...) in `start_status`; empty: none (a
  // day-2 operation leaves the instance's status alone).
  std::string instance_operation;
  std::string start_status = instance::kStatusInProgress;
  // Set by a creation: made when the instance does not exist.
  std::optional<NewInstance> create_instance;
  LogHandling log = LogHandling::kLoad;
  // The list undoes steps from the head of the log instead of running them.
  bool rollback = false;
  // The prefix of the add-on's OnError actions run after a failure ("/create"); empty: none.
  std::string on_error_prefix;
  // What the running tasks of a dead run's request fail with when this run takes it over.
  const errors::Error* stale_task_error = nullptr;
  // The solutions service account carrying an operation prepared for it uses the prepared
  // request; the agent road, which prepares it, does not.
  bool accepts_handover = true;
  // The line logged at info level on success, with its fields (the instance's name when none).
  std::string success_message;
  logging::Fields success_fields;

  // --- Hooks (each optional) ---
  // After the log is loaded, before any change: plans and checks of the command.
  std::function<void()> prepare;
  // Changes of the record saved with the start of the operation (inputs, scope, ...).
  std::function<void()> before_start;
  // The activity list, built once the operation has started.
  std::function<ActivityList()> activities;
  // The last changes before the list runs; false: nothing is left to run (only the completion).
  std::function<bool()> before_execute;
  // Right before the completion (also after a failure).
  std::function<void(const errors::NodePtr&)> before_completion;
  // A change of the record made with the completion's own (kept through its re-reads).
  std::function<void(instance::Instance&)> completion_change;
  // After a failure, before anything else of the ending (its own failure is only warned about).
  std::function<void()> after_failure;
};

// Runs `plan` on the loaded context and throws its outcome.
void RunPlan(Context& context, Plan plan);

// Appends an element's steps: its triggers of the event `pre` ("<prefix>/prelude/element/<name>"),
// `step`, and its triggers of `post` ("<prefix>/prologue/element/<name>"). `declared_by`, when
// given, is the manifest that declares the element when it is not the context's (its actions
// come from there).
void AppendElementSteps(Context& context, ActivityList& list, const std::string& prefix,
                        const solution::Element& element, const std::string& pre, ActivityPtr step,
                        const std::string& post,
                        std::shared_ptr<const solution::Manifest> declared_by = nullptr);

}  // namespace zandrel::engine
