/*
 * Deletes an instance, either by asking the server or, when an encryption key is given, by running
 * the removal plan here. Realize first looks for the instance; if it is gone, what an earlier
 * deletion left behind is purged and the command ends. Otherwise the local road settles old
 * requests, validates according to who is calling, and runs the elements' removal steps in reverse
 * manifest order. The delete inputs are stored before the operation starts, and the activity list
 * is shared between the plan's callbacks.
 */
#include "cmd/instance/remove/remove.hpp"

#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "cmd/next_steps.hpp"
#include "engine/driver.hpp"
#include "engine/triggers.hpp"
#include "errors/errors.hpp"
#include "instance/request/request.hpp"
#include "logging/logging.hpp"
#include "solution/integrity.hpp"

namespace zandrel::cmd::instance::remove {

namespace inst = ::zandrel::instance;
namespace sol = ::zandrel::solution;

// The deleted_inputs switch belongs with FilterForDeleted in Validate: the flags bound here and
// the inputs parsed there must describe the same set.
void Options::BindFlags(FlagSet& flags) { BindInstanceFlags(flags, /*deleted_inputs=*/true); }

void Options::Validate() {
  ValidateInstanceOptions(sol::GetLocalManifest().inputs.FilterForDeleted());
}

void Options::Run() {
  Validate();
  RunInstanceOperation("delete-instance", [&](engine::Context& context) {
    // The agent add-on's own instance is removed by the platform, not from inside it.
    if (context.IsAgentAddon()) return;
    NoteWayOutOnFailure(context, [&] { RealizeContext(context).Realize(); });
  });
}

void RealizeContext::Realize() {
  analytics::RunReported("instance.delete", std::nullopt, context.client.get(), [&] {
    // This branch comes before the key is looked at and before any validation, since there is no
    // record left to check against. It ends without an error, so a delete can be repeated.
    if (!LoadExistingInstance(context)) {
      // A deletion killed after the instance entity went leaves its requests, tasks and log.
      context.PurgeInstanceLeftovers();
      return;
    }
    if (context.encryption_key.empty()) {
      ValidateInstanceInvocation();
      InvokeDeleteInstance();
      return;
    }
    sol::ValidateIntegrityAndSignature();
    // Must precede ValidateInstance, whose checks look for running or pending requests.
    context.SettleCompletedRequests();
    ValidateInstance();
    DeleteInstance();
  });
}

// Version and pending upgrade are checked for both callers. Ownership then decides the rest: the
// owner must find no conflicting operation, while the agent must find a delete already waiting for
// it.
void RealizeContext::ValidateInstance() {
  ValidateInstanceVersion(context);
  ValidateNoPendingUpgrade(context);
  if (context.has_instance_ownership) {
    ValidateInstanceFromCli();
  } else {
    ValidateInstanceFromAgent();
  }
}

void RealizeContext::ValidateInstanceFromCli() {
  const inst::Instance& record = *context.instance;
  // A record that holds no key check is accepted with whatever key was given, so such an instance
  // can still be deleted by its owner. The agent's variant refuses the same record.
  if (record.HasEncryptionKeyCheck() && !context.properties->ValidateEncryption()) {
    throw errors::Newf("invalid encryption key for instance '{}'", context.instance_name);
  }
  context.ValidateNoRunningOperation(inst::kOperationDelete);
}

// Accepts just one situation: a pending instance whose newest request is a delete and which has a
// pending request. The checks go from key to instance to request, so the first error names the
// outermost mismatch.
void RealizeContext::ValidateInstanceFromAgent() {
  const inst::Instance& record = *context.instance;
  const std::string& name = context.instance_name;
  if (!record.HasEncryptionKeyCheck()) {
    throw errors::New("encryption key is required when executed by solutions service account");
  }
  if (!context.properties->ValidateEncryption()) {
    throw errors::Newf(
        "invalid encryption key for instance '{}' found by solutions service account", name);
  }
  if (record.status != inst::kStatusPending) {
    throw errors::Newf("expected instance '{}' status to be {} but was {}", name,
                       inst::kStatusPending, record.status);
  }
  // The null check has to come first, because both later messages read fields of the last request.
  const inst::Request* last = record.requests.Last();
  if (last == nullptr) throw errors::Newf("instance {} is in unexpected state", name);
  if (record.requests.FindPending() == nullptr) {
    throw errors::Newf("expected instance '{}' request status to be {} but was {}", name,
                       inst::kStatusPending, last->status);
  }
  // A pending request is not enough by itself: if the newest one is an "upgrade", the agent stops
  // here instead of deleting the instance.
  if (last->operation != inst::kOperationDelete) {
    throw errors::Newf("expected instance '{}' operation to be {} but was {}", name,
                       inst::kOperationDelete, last->operation);
  }
}

// No request history is demanded here, unlike in publish, so an instance with an empty one can
// still be handed over for deletion.
void RealizeContext::ValidateInstanceInvocation() {
  ValidateInvocationAllowed(context);
  context.ValidateNoRunningOperation();
}

void RealizeContext::InvokeDeleteInstance() {
  logging::Debug("Invoking delete operation");
  InvokeAndTrack(context, *context.entity_instance, "invoke",
                 InvocationArguments(context, "delete instance"),
                 fmt::format("failed to delete instance '{}'", context.instance_name));
}

void RealizeContext::DeleteInstance() {
  engine::Plan plan;
  plan.request_operation = "delete";
  plan.instance_operation = inst::kOperationDelete;
  // Kept by no deletion: every step runs again, and removed elements have no state.
  plan.log = engine::LogHandling::kDelete;
  plan.stale_task_error = &inst::request::ErrTimeout();
  plan.success_message = "Successfully deleted instance";
  // Filled by prepare and read by activities through references, so it must live until RunPlan
  // returns.
  engine::ActivityList list;
  plan.prepare = [&] { list = BuildActivities(); };
  // Stores the inputs before the first trigger or element step of the plan.
  plan.before_start = [&] { LoadDeleteInputs(); };
  plan.activities = [&] { return list; };
  RunPlan(context, std::move(plan));
}

void RealizeContext::LoadDeleteInputs() { StoreInputs(context); }

engine::ActivityList RealizeContext::BuildActivities() {
  engine::ActivityList list;
  const sol::TriggerList& global = context.manifest->triggers;
  AppendIfAny(list, BuildPreludeTriggersActivity(context, global, "PreDelete", nullptr, "/delete"));
  const auto& elements = context.manifest->elements;
  // Elements declared as A, B, C are removed as C, B, A, the reverse of the order in which an
  // upgrade walks them. The global PreDelete triggers still come first and the global PostDelete
  // triggers last.
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    AppendElementSteps(context, list, "/delete", *it, "PreDelete",
                       NewDeleteElementActivity("/delete/element/" + it->name, context, *it),
                       "PostDelete");
  }
  AppendIfAny(list,
              BuildPostEventTriggersActivity(context, global, "PostDelete", nullptr, "/delete"));
  return list;
}

std::shared_ptr<Command> NewDeleteCommand() {
  return NewInstanceCommand<Options>("Delete solution instance from Ostrane");
}

}  // namespace zandrel::cmd::instance::remove
