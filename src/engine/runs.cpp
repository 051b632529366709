// The instance context's dealings with other runs of the same instance: their requests, whether
// those runs are alive, and what a dead run left behind.
#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "engine/context.hpp"
#include "instance/saga/saga.hpp"
#include "instance/task/task.hpp"
#include "json/time.hpp"
#include "logging/logging.hpp"
#include "utils/clock.hpp"

namespace zandrel::engine {

namespace {

namespace req = instance::request;

// Whether `later` names a time no earlier than `earlier`; false when either is no time.
bool NotBefore(const std::string& later, const std::string& earlier) {
  auto a = json::ParseRfc3339(later);
  auto b = json::ParseRfc3339(earlier);
  return a && b && !(*a < *b);
}

void DeleteRequestTasks(const osn::ClientPtr& client, const req::Request& request) {
  for (const auto& task : instance::task::FindRequestTasks(client, request.Identifier())) {
    task->Delete();
  }
}

}  // namespace

const errors::Error& ErrOtherRunEnded() {
  static const auto* err = new errors::Error(
      errors::New("another run of the instance ended while this one waited for it").node());
  return *err;
}

bool IsOtherRunEnded(const std::exception& e) { return req::Is(e, ErrOtherRunEnded()); }

void Context::LoadRequests() {
  // Those the instance's loading has just read serve once.
  if (!requests_fresh_) {
    requests = req::FindRequests(client, manifest->vendor, manifest->name, instance_name);
  }
  requests_fresh_ = false;
  request = requests.empty() ? nullptr : requests.back();
  has_request_ownership = false;
}

bool Context::IsHandedOver(const req::Request& r) const {
  if (!is_solutions_service_account) return false;
  if (instance && instance->status == instance::kStatusPending) return true;
  return !execution.invocation_id.empty() && r.InvocationId() == execution.invocation_id;
}

req::Liveness Context::RequestLiveness(const req::RequestPtr& r) {
  if (auto it = liveness_.find(r->Identifier()); it != liveness_.end()) return it->second;
  logging::WithFields({{"name", instance_name}, {"operation", RequestOperationName(*r)}})
      .Info("The instance has a running operation; checking whether its run is alive");
  const utils::TimePoint began = utils::Now();
  req::Liveness known = req::AwaitLiveness(r);
  liveness_[r->Identifier()] = known;
  // Ended while this run waited: the instance and its requests are no longer as read.
  if (known == req::Liveness::kEnded && utils::Now() > began) throw ErrOtherRunEnded();
  return known;
}

std::string Context::RequestOperationName(const req::Request& r) {
  std::string name = r.Operation();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}

errors::ZandrelError Context::RunningOperationError(const std::string& operation,
                                                    std::optional<req::Liveness> liveness) {
  std::string text = fmt::format("instance has a running operation '{}'", operation);
  const std::string cancel = fmt::format("zandrel cancel instance --name {}", instance_name);
  if (liveness == req::Liveness::kAlive) {
    text += fmt::format(": it is still running; wait for it to end, or stop it with '{}'", cancel);
  } else if (liveness == req::Liveness::kDead) {
    logging::Warn(fmt::format(
        "The run of operation '{}' on instance '{}' is gone: its request is no longer refreshed. "
        "Run '{}' to end it, then run this command again",
        operation, instance_name, cancel));
  }
  return errors::New(text);
}

bool Context::ValidateNoRunningOperation(const std::string& resumes) {
  const instance::Request* running = instance ? instance->requests.FindFirstRunning() : nullptr;
  if (running == nullptr) return false;
  // The run behind the entry is told by the requests that are running.
  std::optional<req::Liveness> behind;
  for (const auto& r : requests) {
    if (!r->IsRunning()) continue;
    req::Liveness known = RequestLiveness(r);
    if (known == req::Liveness::kAlive) {
      behind = known;
      break;
    }
    if (known == req::Liveness::kDead) behind = known;
  }
  if (behind == req::Liveness::kDead && !resumes.empty() && running->operation == resumes) {
    logging::WithFields({{"name", instance_name}, {"operation", running->operation}})
        .Info("The run of the operation is gone: this run resumes it");
    return true;
  }
  throw RunningOperationError(running->operation, behind);
}

void Context::SettleCompletedRequests() {
  if (!instance || instance->requests.FindFirstRunning() != nullptr) return;
  // A failed operation's request is left to the run that resumes it (it carries it on) or to
  // another operation's run (it finishes it).
  const instance::Request* last = instance->requests.Last();
  if (last == nullptr || !last->HasSucceeded()) return;
  for (const auto& r : req::Collection(requests)) {
    if (!r->IsRunning() || IsHandedOver(*r)) continue;
    // The history's newest entry is the request's own: its operation, started (on the clock of
    // the run that made both) no earlier than the request.
    if (last->operation != RequestOperationName(*r) ||
        !NotBefore(last->started_on, r->Object().started_on)) {
      continue;
    }
    if (RequestLiveness(r) != req::Liveness::kDead) continue;
    try {
      r->Complete();
      logging::WithFields({{"name", instance_name}, {"operation", last->operation}})
          .Info("Finished the request a run left running after its operation had ended");
    } catch (const std::exception& e) {
      logging::WithFields({{"name", instance_name}, {"error", std::string(e.what())}})
          .Warn("Failed to finish the request a run left running");
    }
  }
}

void Context::FinishDeadRequest(const req::RequestPtr& r) {
  const errors::Error& error = r->IsCancelRequested() ? req::ErrCancel() : req::ErrTimeout();
  r->FailAllRunningTasks(error.node());
  try {
    r->Finish(error.node());
  } catch (...) {
    // Finished by someone else meanwhile (a cancel that took the run for gone): that will do.
    r->Reload();
    if (r->IsRunning()) throw;
  }
}

void Context::PurgeRequests(const req::Collection& list) {
  for (const auto& r : list) {
    if (r->IsDeleted()) continue;
    if (r->IsRunning()) {
      auto known = liveness_.find(r->Identifier());
      if (known == liveness_.end() || known->second == req::Liveness::kAlive) continue;
    }
    DeleteRequestTasks(client, *r);
    r->Delete();
  }
  // The handles of removed requests are of no use to anyone any more.
  std::erase_if(requests, [](const req::RequestPtr& r) { return r->IsDeleted(); });
  if (request && request->IsDeleted()) request = requests.empty() ? nullptr : requests.back();
}

bool Context::InstanceOfNameExists() {
  if (!entity_types) entity_types = instance::EntitySpec().GetRemoteTypes(client);
  for (auto& e : instance::GetSolutionInstances(*entity_types, manifest->vendor, manifest->name)) {
    if (e.Object().name == instance_name) return true;
  }
  return false;
}

void Context::PurgeInstanceLeftovers() {
  if (instance) return;
  // The records are found by the instance's name, whatever its version: an instance of another
  // version of the add-on keeps them.
  if (InstanceOfNameExists()) {
    logging::WithFields({{"name", instance_name}})
        .Debug("An instance of that name exists for another version; its records stay");
    return;
  }
  auto found = req::FindRequests(client, manifest->vendor, manifest->name, instance_name);
  std::set<std::string> seen;
  bool live = false;
  for (const auto& r : found) {
    seen.insert(r->Identifier());
    if (r->IsRunning()) {
      // This run's own request is done with, finished or not; one handed over to this run is its
      // maker's, who waits for this run.
      const bool own = request && has_request_ownership && r->Identifier() == request->Identifier();
      if (!own && (IsHandedOver(*r) || RequestLiveness(r) == req::Liveness::kAlive)) {
        live = true;
        continue;
      }
    }
    DeleteRequestTasks(client, *r);
    r->Delete();
  }
  if (live) return;
  // A run that began meanwhile keeps its tasks and log.
  for (const auto& r : req::FindRequests(client, manifest->vendor, manifest->name, instance_name)) {
    if (seen.count(r->Identifier()) == 0) return;
  }
  instance::task::DeleteAllInstanceTasks(client, manifest->vendor, manifest->name, instance_name);
  instance::saga::DeleteTransaction(client, manifest->vendor, manifest->name, instance_name);
}

bool Context::HoldsFirstInstanceOfName() {
  if (!entity_instance) return false;
  for (auto& e : instance::GetSolutionInstances(*entity_types, manifest->vendor, manifest->name)) {
    if (e.Object().name == instance_name) return e.Identifier() == entity_instance->Identifier();
  }
  return true;
}

void Context::WithdrawCreation() {
  auto made = entity_instance;
  DetachInstance();
  if (made) {
    try {
      made->Delete(/*invoke_hooks=*/false);
    } catch (const std::exception& e) {
      logging::WithFields({{"name", instance_name}, {"error", std::string(e.what())}})
          .Warn("Failed to remove the instance entity this run made");
    }
  }
  if (request && has_request_ownership) {
    request->StopWatchdogTimer();
    try {
      request->Delete();
    } catch (const std::exception& e) {
      logging::WithFields({{"name", instance_name}, {"error", std::string(e.what())}})
          .Warn("Failed to remove the request this run made");
    }
    std::erase(requests, request);
    request = requests.empty() ? nullptr : requests.back();
    has_request_ownership = false;
  }
}

}  // namespace zandrel::engine
