/*
 * Undoes an instance upgrade that did not reach its end. Loading the instance applies its upgrade
 * marker, and the two versions kept in the shared upgrade context then decide whether a rollback
 * is possible. Without an encryption key the work is handed to the server as an invoked operation;
 * with one, the run happens here, as a plan made from the source and local manifests and the
 * transaction log. The order in Realize matters: the history is validated and the versions
 * compared before the source solution is loaded, and building the plan needs that solution's
 * manifest.
 */
#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "cmd/instance/operation.hpp"
#include "cmd/instance/upgrade/activities.hpp"
#include "cmd/instance/upgrade/history.hpp"
#include "cmd/instance/upgrade/upgrade.hpp"
#include "cmd/osn_client_options.hpp"
#include "elements/elements.hpp"
#include "engine/driver.hpp"
#include "instance/request/request.hpp"
#include "logging/logging.hpp"
#include "solution/integrity.hpp"

namespace zandrel::cmd::instance::upgrade {

namespace inst = ::zandrel::instance;
namespace sol = ::zandrel::solution;

// Only references are kept, so `u` and its instance context must outlive this object.
RollbackContext::RollbackContext(Context& u) : upgrade(u), context(u.context) {}

void RollbackContext::Realize() {
  analytics::RunReported("instance.upgrade.rollback", std::nullopt, context.client.get(), [&] {
    sol::ValidateIntegrityAndSignatureManifestOnlyOperation();
    context.LoadSolution();
    context.RealizeInstanceTypes();
    // With no solution nothing is loaded here, and the check below ends the run with a warning
    // instead of an error.
    if (context.solution) LoadInstance();
    if (!context.instance) {
      logging::Warn(fmt::format("Instance '{}' does not exist for solution {}",
                                context.instance_name, upgrade.AddonIdentifier()));
      return;
    }
    if (context.encryption_key.empty()) {
      ValidateInstanceInvocation();
      InvokeRollbackInstance();
      return;
    }
    context.LoadSolutionsOrganization();
    sol::ValidateIntegrityAndSignature();
    context.SettleCompletedRequests();
    ValidateInstance();
    // Both ends must fit: for a marker from A to B, the instance must still be at A and the local
    // package must be B. An instance already switched to B is left as it is, with a warning.
    if (upgrade.source_prototype != context.instance->prototype ||
        upgrade.target_prototype != upgrade.LocalSolutionId()) {
      logging::Warn(fmt::format("Instance '{}' cannot be rolled back", context.instance_name));
      return;
    }
    LoadSourceSolution();
    RollbackInstance();
  });
}

void RollbackContext::LoadInstance() { upgrade.LoadInstance(); }

void RollbackContext::LoadSourceSolution() {
  upgrade.LoadSourceSolution(upgrade.source_prototype);
  if (!upgrade.source_solution) {
    throw errors::Newf("solution {} does not exist", context.instance->prototype);
  }
  // A solution can be found and still have no manifest. BuildActivities dereferences the manifest,
  // so the run has to stop here.
  if (!upgrade.source_manifest) {
    throw errors::Newf("solution {} of instance '{}' has no manifest",
                       upgrade.source_solution_entity_instance->Identifier(),
                       context.instance_name);
  }
}

void RollbackContext::ValidateInstance() {
  ValidateLandingZone(context);
  // An owning run starts a new operation and needs a failed upgrade in the history; otherwise the
  // rules look for a pending rollback request to carry out.
  if (context.has_instance_ownership) {
    ValidateInstanceFromCli();
  } else {
    ValidateInstanceFromAgent();
  }
}

void RollbackContext::ValidateInstanceFromCli() {
  ValidateHistory(context, HistoryRoad::kCli, inst::kOperationRollback, "rollback");
}

void RollbackContext::ValidateInstanceFromAgent() {
  ValidateHistory(context, HistoryRoad::kAgent, inst::kOperationRollback, "rollback");
}

void RollbackContext::ValidateInstanceInvocation() {
  ValidateHistory(context, HistoryRoad::kInvocation, inst::kOperationRollback, "rollback");
}

void RollbackContext::InvokeRollbackInstance() {
  osn::rde::Arguments arguments;
  arguments["name"] = context.instance_name;
  arguments["operation"] = "rollback instance upgrade";
  // The version sent is that of context.manifest, not of the source manifest the instance returns
  // to.
  arguments["upgrade-to-version"] = context.manifest->version;
  AddLogLevelArgument(arguments);
  logging::Debug("Invoking rollback upgrade operation");
  InvokeAndTrack(context, *context.entity_instance, "invoke", arguments,
                 fmt::format("failed to rollback instance '{}'", context.instance_name));
}

engine::ActivityList RollbackContext::BuildActivities() {
  // An element found in both versions is rolled back, one that only the new version has is
  // deleted.
  engine::ActivityList list = PlanUpgradeElementSteps(
      upgrade, *upgrade.source_manifest,
      [&](const std::string& id, const sol::Element& element, bool common) {
        return common ? NewRollbackElementActivity(id, *this, element)
                      : NewRollbackDeleteElementActivity(id, *this, element);
      });
  // Steps are planned in upgrade order, so reversing undoes the newest first. The filter then
  // drops steps the log has no entry for; a failed step stays, since it may have done part of its
  // work.
  std::reverse(list.begin(), list.end());
  return list.FilterOutNotExecutedActivities(context.transaction.get());
}

void RollbackContext::RollbackInstance() {
  engine::Plan plan;
  plan.request_operation = "rollback";
  plan.instance_operation = inst::kOperationRollback;
  plan.rollback = true;
  plan.stale_task_error = &inst::request::ErrCancel();
  engine::ActivityList list;
  // The lambdas refer to the local `list`, so they must be called before RunPlan returns, and
  // prepare before activities, or the plan would be empty.
  plan.prepare = [&] { list = BuildActivities(); };
  plan.activities = [&] { return list; };
  plan.before_execute = [&] {
    // A commit step that failed (or died) without switching the instance did nothing to undo;
    // its entry would stand at the head in the way of the steps before it.
    auto head = context.transaction->Head();
    if (head && head->Identifier() == "/upgrade/commit" &&
        context.instance->prototype == upgrade.source_prototype) {
      context.transaction->Pop();
    }
    // Nothing left to undo: only the completion.
    return !(context.instance->prototype == upgrade.source_prototype &&
             context.transaction->Count() == 0);
  };
  plan.before_completion = [&](const errors::NodePtr& err) { upgrade.BeforeCompletion(err); };
  plan.success_message = "Successfully rolled back instance";
  // Taken before the run because BeforeCompletion clears both versions, which these fields name.
  plan.success_fields = upgrade.SuccessFields();
  RunPlan(context, std::move(plan));
}

}  // namespace zandrel::cmd::instance::upgrade
