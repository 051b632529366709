#include "engine/activity.hpp"

#include <set>

#include "engine/context.hpp"
#include "errors/errors.hpp"
#include "logging/logging.hpp"

namespace zandrel::engine {

namespace {

namespace saga = instance::saga;

// The failure of a scope-exit step, with the step's earlier failure as its cause.
errors::NodePtr Chain(const errors::NodePtr& previous) {
  errors::ZandrelError wrapped = errors::WrapCurrent();
  if (previous) wrapped.CausedBy(previous);
  return wrapped.node();
}

errors::NodePtr Caught() { return errors::WrapCurrent().node(); }

void RequireRequest(const Context& context) {
  if (!context.request) throw errors::New("operation has no current request");
}

// A list run against a log keys its entries by identifier: a second step of the same
// identifier would be taken for done (or resumed) instead of being run.
void RequireUniqueIdentifiers(const ActivityList& list) {
  std::set<std::string> seen;
  for (const auto& activity : list) {
    std::string id = activity->GetIdentifier();
    if (!seen.insert(id).second) {
      throw errors::Newf("activity {} is listed more than once", id);
    }
  }
}

// Finishes the step's task and counts the step; each failure is chained onto the previous.
void FinishTask(Context& context, const instance::task::TaskPtr& task, errors::NodePtr& failure) {
  if (!task) return;
  try {
    task->Finish(failure);
  } catch (...) {
    failure = Chain(failure);
  }
  context.task.reset();
  try {
    context.request->CompleteStep();
  } catch (...) {
    failure = Chain(failure);
  }
}

instance::task::TaskPtr NewStepTask(Context& context, const std::string& operation) {
  if (!context.request || operation.empty()) return nullptr;
  context.task = context.request->NewTask(operation);
  return context.task;
}

void RunStep(Context& context, Activity& activity, const std::string& operation) {
  errors::NodePtr failure;
  instance::task::TaskPtr task;
  saga::LogPtr log;
  try {
    task = NewStepTask(context, operation);
    bool done = false;
    if (context.transaction) {
      std::string id = activity.GetIdentifier();
      if (context.transaction->HasLog(id)) {
        log = context.transaction->GetLog(id);
        if (log->HasSucceeded()) {
          done = true;
        } else {
          // A run killed in this step left its entry running at the head: it is given up as
          // timed out and resumed, as a fresh start of the operation would do.
          if (log->IsRunning() && log->IsHead()) log->Fail(errors::New("timed out").node());
          log->Resume();
        }
      } else {
        log = context.transaction->NewLog(id);
      }
    }
    if (!done) {
      context.step_log = log;
      activity.Run();
    }
  } catch (...) {
    failure = Caught();
  }
  context.step_log.reset();
  if (log && log->IsRunning()) {
    try {
      log->Finish(failure);
    } catch (...) {
      failure = Chain(failure);
    }
  }
  FinishTask(context, task, failure);
  if (failure) errors::Throw(failure);
}

void RollbackStep(Context& context, Activity& activity, const std::string& operation) {
  errors::NodePtr failure;
  instance::task::TaskPtr task;
  saga::LogPtr log;
  try {
    task = NewStepTask(context, operation);
    std::string id = activity.GetIdentifier();
    if (!context.transaction || !context.transaction->HasLog(id)) {
      throw errors::Newf("transaction log not found for activity {}", id);
    }
    log = context.transaction->GetLog(id);
    auto head = context.transaction->Head();
    if (!head || head->EntityId() != log->EntityId()) {
      throw errors::Newf(
          "cannot rollback activity {} since its not at the head of the transaction log", id);
    }
    context.step_log = log;
    activity.Run();
  } catch (...) {
    failure = Caught();
  }
  context.step_log.reset();
  if (log && !failure) {
    try {
      context.transaction->Pop();
    } catch (...) {
      failure = Chain(failure);
    }
  }
  FinishTask(context, task, failure);
  if (failure) errors::Throw(failure);
}

}  // namespace

void ActivityList::Execute(Context& context) const {
  RequireRequest(context);
  if (context.transaction) RequireUniqueIdentifiers(*this);
  for (const auto& activity : *this) {
    std::string operation = activity->GetOperation();
    if (!operation.empty()) logging::Info(operation);
    // One read of the request per step boundary: it must still run and not be cancelled.
    context.request->EnsureRunning();
    RunStep(context, *activity, operation);
  }
}

void ActivityList::ExecuteRollback(Context& context) const {
  RequireRequest(context);
  RequireUniqueIdentifiers(*this);
  for (const auto& activity : *this) {
    std::string operation = activity->GetOperation();
    if (!operation.empty()) logging::Info(operation);
    context.request->EnsureRunning();
    RollbackStep(context, *activity, operation);
  }
}

ActivityList ActivityList::FilterOutSuccessfulActivities(
    const saga::Transaction* transaction) const {
  ActivityList out;
  for (const auto& activity : *this) {
    std::string id = activity->GetIdentifier();
    if (transaction == nullptr || !transaction->HasLog(id) ||
        !transaction->GetLog(id)->HasSucceeded()) {
      out.push_back(activity);
    }
  }
  return out;
}

ActivityList ActivityList::FilterOutNotExecutedActivities(
    const saga::Transaction* transaction) const {
  ActivityList out;
  for (const auto& activity : *this) {
    if (transaction != nullptr && transaction->HasLog(activity->GetIdentifier())) {
      out.push_back(activity);
    }
  }
  return out;
}

}  // namespace zandrel::engine
