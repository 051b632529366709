#include "engine/driver.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "engine/triggers.hpp"
#include "instance/request/request.hpp"
#include "instance/saga/saga.hpp"
#include "instance/task/task.hpp"
#include "osn/rde/entity.hpp"

namespace zandrel::engine {

namespace {

namespace req = instance::request;

std::string ErrorText(const std::exception& e) { return e.what(); }

int VisibleSteps(const ActivityList& list) {
  int steps = 0;
  for (const auto& activity : list) {
    if (!activity->GetOperation().empty()) ++steps;
  }
  return steps;
}

bool AllStepsSucceeded(const instance::saga::Transaction& transaction) {
  if (transaction.Count() == 0) return false;
  for (auto log = transaction.Head(); log; log = log->Previous()) {
    if (!log->HasSucceeded()) return false;
  }
  return true;
}

class Driver {
 public:
  Driver(Context& context, Plan plan) : context_(context), plan_(std::move(plan)) {}

  void Run() {
    errors::NodePtr err;
    try {
      ResolveRunningRequests();
    } catch (const std::exception& e) {
      // Nothing of this run is on the server yet: it starts over from its loads.
      if (IsOtherRunEnded(e)) throw;
      err = errors::FromCurrentException();
    } catch (...) {
      err = errors::FromCurrentException();
    }
    if (!err) {
      try {
        LoadLog();
        if (plan_.prepare) plan_.prepare();
        AcquireRequest();
        Start();
        // Changes of the log come once the instance is this run's.
        ClearLog();
        GiveUpStaleHead();
        ActivityList list = plan_.activities ? plan_.activities() : ActivityList{};
        context_.request->UpdateTotalSteps(context_.request->TotalSteps() + VisibleSteps(list));
        FailStaleTasks();
        if (!plan_.before_execute || plan_.before_execute()) {
          if (plan_.rollback) {
            list.ExecuteRollback(context_);
          } else {
            list.Execute(context_);
          }
        }
      } catch (...) {
        err = errors::FromCurrentException();
      }
    }
    if (claim_lost_) {
      WithdrawRequest();
      errors::Throw(ErrOtherRunEnded().node());
    }
    err = End(std::move(err));
    if (err) errors::Throw(err);
  }

 private:
  // Sorts the instance's running requests out before anything changes: a live run's is refused,
  // one handed over to this run is used, a dead run's is taken over (the newest, of this
  // operation) or finished.
  void ResolveRunningRequests() {
    context_.LoadRequests();
    std::vector<req::RequestPtr> dead;
    for (const auto& request : context_.requests) {
      if (!request->IsRunning()) continue;
      if (plan_.accepts_handover && context_.IsHandedOver(*request)) {
        handed_over_ = request;
        continue;
      }
      switch (context_.RequestLiveness(request)) {
        case req::Liveness::kEnded:
          break;
        case req::Liveness::kAlive:
          throw context_.RunningOperationError(Context::RequestOperationName(*request),
                                               req::Liveness::kAlive);
        case req::Liveness::kDead:
          dead.push_back(request);
          break;
      }
    }
    if (plan_.create_instance && !context_.instance) {
      // The instance is gone: what its earlier runs left goes, except what runs still carry.
      context_.PurgeRequests(context_.requests);
      return;
    }
    const req::RequestPtr newest = context_.requests.empty() ? nullptr : context_.requests.back();
    for (const auto& request : dead) {
      if (!handed_over_ && request == newest && request->Operation() == plan_.request_operation &&
          !request->IsCancelRequested()) {
        // A run of this operation is gone: this run carries its request on and finishes it. Of
        // two runs taking it over at once, the server lets one through.
        if (!request->Claim()) {
          throw context_.RunningOperationError(Context::RequestOperationName(*request),
                                               req::Liveness::kAlive);
        }
        take_over_ = request;
        continue;
      }
      context_.FinishDeadRequest(request);
    }
  }

  // Reads the log the plan works on; nothing changes on the server before the instance is this
  // run's.
  void LoadLog() {
    switch (plan_.log) {
      case LogHandling::kLoad:
      case LogHandling::kLoadFresh:
        context_.LoadTransaction();
        break;
      case LogHandling::kDelete:
      case LogHandling::kNone:
        context_.transaction.reset();
        break;
    }
  }

  // What the plan changes in the log before its steps run.
  void ClearLog() {
    switch (plan_.log) {
      case LogHandling::kLoadFresh:
        if (context_.transaction && AllStepsSucceeded(*context_.transaction)) {
          context_.transaction->Purge();
        }
        break;
      case LogHandling::kDelete:
        instance::saga::DeleteTransaction(context_.client, context_.manifest->vendor,
                                          context_.manifest->name, context_.instance_name);
        break;
      case LogHandling::kLoad:
      case LogHandling::kNone:
        break;
    }
  }

  void AcquireRequest() {
    if (handed_over_) {
      // Made for this run by the one that handed the operation over, which finishes it.
      context_.request = handed_over_;
      context_.has_request_ownership = false;
      return;
    }
    if (take_over_) {
      context_.request = take_over_;
      context_.has_request_ownership = true;
    } else {
      made_request_ = true;
      context_.CreateOperationRequest(
          plan_.request_operation,
          plan_.input_definitions ? *plan_.input_definitions : context_.manifest->inputs, 0);
    }
    // At once: from now on other runs can tell that this one is alive.
    context_.request->StartWatchdogTimer();
  }

  // An entry left running at the head by a dead run is given up as timed out (no live run holds
  // the instance any more).
  void GiveUpStaleHead() {
    if (!context_.transaction) return;
    auto head = context_.transaction->Head();
    if (head && head->IsRunning()) head->Fail(errors::New("timed out").node());
  }

  // The claim of the instance: the write that starts the operation goes under the tag of the
  // record this run decided on, so of two runs starting at once the server lets one through; a
  // day-2 operation, which leaves the status alone, writes the record all the same. The loser
  // starts over from its loads.
  void Start() {
    if (plan_.create_instance && !context_.instance) {
      CreateInstance();
      return;
    }
    if (plan_.before_start) plan_.before_start();
    try {
      if (plan_.instance_operation.empty()) {
        if (context_.has_instance_ownership && context_.entity_instance) context_.ClaimInstance();
        return;
      }
      context_.StartInstanceOperation(plan_.instance_operation, plan_.start_status);
    } catch (const std::exception& e) {
      if (osn::rde::IsModifiedByAnotherProcess(e)) claim_lost_ = true;
      throw;
    }
    started_ = true;
  }

  void CreateInstance() {
    const NewInstance& made = *plan_.create_instance;
    try {
      context_.CreateInstance(plan_.instance_operation, plan_.start_status, made.scope,
                              made.scope_all);
    } catch (...) {
      // Once the entity exists the operation is this run's, whatever failed after: its
      // completion marks the instance failed rather than leave it in progress for good.
      started_ = context_.entity_instance != nullptr;
      throw;
    }
    started_ = true;
    // The server takes no lock: two creations of one name may both have got here. The instance
    // the server lists first keeps the name; the run of any other removes what it made.
    if (!context_.HoldsFirstInstanceOfName()) {
      started_ = false;
      purge_leftovers_ = false;
      context_.WithdrawCreation();
      throw context_.RunningOperationError(plan_.instance_operation, req::Liveness::kAlive);
    }
    // Left by an earlier attempt whose instance is gone.
    if (context_.transaction) context_.transaction->Purge();
  }

  // The running tasks of a dead run's request ended with it.
  void FailStaleTasks() {
    if (!take_over_) return;
    const errors::Error& error =
        plan_.stale_task_error ? *plan_.stale_task_error : req::ErrTimeout();
    take_over_->FailAllRunningTasks(error.node());
  }

  errors::NodePtr End(errors::NodePtr err) {
    if (err && plan_.after_failure) {
      try {
        plan_.after_failure();
      } catch (const std::exception& e) {
        Warn("Failed to clean up after the failed operation", e);
      }
    }
    try {
      CommitLog(err);
      if (started_) err = RunOnErrorActions(std::move(err));
      if (plan_.before_completion) plan_.before_completion(err);
      // Only the run that started the operation completes it: a run refused before has nothing
      // of its own on the record.
      if (started_ && context_.has_instance_ownership) {
        try {
          context_.CompleteInstanceOperation(err, plan_.completion_change);
        } catch (...) {
          err = errors::FromCurrentException();
        }
      }
    } catch (...) {
      err = errors::FromCurrentException();
    }
    FinishRequest(err);
    // Said once nothing of a removed instance is left: a run killed before it has left records
    // that the next command on the name removes.
    if (PurgeLeftovers() && !err && !plan_.success_message.empty()) {
      logging::Fields fields = plan_.success_fields;
      if (fields.empty()) fields = {{"name", context_.instance_name}};
      logging::WithFields(fields).Info(plan_.success_message);
    }
    return err;
  }

  // With `err`: the running head entry fails. Without: the log is emptied. Either failure leaves
  // the outcome as it is; a log left behind is said, since a later run finds it.
  void CommitLog(const errors::NodePtr& err) {
    if (!context_.transaction) return;
    try {
      context_.CommitTransaction(err);
    } catch (const std::exception& e) {
      Warn("Failed to clear the transaction log of the instance", e);
    }
    context_.transaction.reset();
  }

  // The add-on's OnError actions; a failing action's error, caused by `err`, replaces it.
  errors::NodePtr RunOnErrorActions(errors::NodePtr err) {
    if (!err || plan_.on_error_prefix.empty()) return err;
    auto on_error = BuildOnErrorTriggersActivity(context_, context_.manifest->triggers,
                                                 plan_.on_error_prefix, err);
    if (!on_error) return err;
    try {
      ActivityList{on_error}.Execute(context_);
    } catch (...) {
      errors::ZandrelError wrapped = errors::WrapCurrent();
      wrapped.CausedBy(err);
      return wrapped.node();
    }
    return err;
  }

  void FinishRequest(const errors::NodePtr& err) {
    if (!context_.request || !context_.has_request_ownership) return;
    try {
      if (context_.request->IsWatchdogTimerRunning()) context_.request->StopWatchdogTimer();
      context_.request->Finish(err);
    } catch (const std::exception& e) {
      // The operation's outcome stands; a request left running is taken for a dead run's later.
      Warn("Failed to finish the operation's request", e);
    }
  }

  // False when what a removed instance left could not be removed.
  bool PurgeLeftovers() {
    if (!purge_leftovers_ || context_.instance) return true;
    try {
      context_.PurgeInstanceLeftovers();
    } catch (const std::exception& e) {
      Warn("Failed to remove what the deleted instance left", e);
      return false;
    }
    return true;
  }

  // The claim went to another run: the request this run made for it goes again, untouched.
  void WithdrawRequest() {
    if (!made_request_ || !context_.request) return;
    try {
      context_.request->StopWatchdogTimer();
      context_.request->Delete();
    } catch (const std::exception& e) {
      Warn("Failed to remove the request this run made", e);
    }
  }

  void Warn(const std::string& message, const std::exception& e) {
    logging::WithFields({{"name", context_.instance_name}, {"error", ErrorText(e)}}).Warn(message);
  }

  Context& context_;
  Plan plan_;
  req::RequestPtr handed_over_;
  req::RequestPtr take_over_;
  bool started_ = false;
  bool purge_leftovers_ = true;
  // This run created its request (it took over none).
  bool made_request_ = false;
  // Another run changed the instance between this run's read and its claim.
  bool claim_lost_ = false;
};

}  // namespace

void RunPlan(Context& context, Plan plan) { Driver(context, std::move(plan)).Run(); }

void AppendElementSteps(Context& context, ActivityList& list, const std::string& prefix,
                        const solution::Element& element, const std::string& pre, ActivityPtr step,
                        const std::string& post,
                        std::shared_ptr<const solution::Manifest> declared_by) {
  auto add = [&](ActivityPtr activity) {
    if (!activity) return;
    if (declared_by) {
      if (auto triggers = std::dynamic_pointer_cast<TriggersActivity>(activity)) {
        triggers->SetElementManifest(declared_by);
      }
    }
    list.push_back(std::move(activity));
  };
  add(BuildPreludeTriggersActivity(context, element.triggers, pre, &element, prefix));
  add(std::move(step));
  add(BuildPostEventTriggersActivity(context, element.triggers, post, &element, prefix));
}

}  // namespace zandrel::engine
