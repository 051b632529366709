/*
 * Outside the agent add-on, `create instance` ends in one of four ways: an upgrade of an older
 * instance, a note that the instance is already there, a creation handed to the server, or a
 * creation run here. Options parses the inputs, and RealizeContext loads the solution, types and
 * instance before it picks the path from what it found. The local path is an engine plan whose
 * callbacks reach back into the same RealizeContext, so that object must live until RunPlan
 * returns. Building the steps and emptying an outdated log are separate callbacks, linked through
 * stale_log_.
 */
#include "cmd/instance/create/create.hpp"

#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "cmd/instance/agent/agent.hpp"
#include "cmd/instance/upgrade/upgrade.hpp"
#include "cmd/next_steps.hpp"
#include "config/registry.hpp"
#include "elements/elements.hpp"
#include "engine/driver.hpp"
#include "engine/triggers.hpp"
#include "errors/errors.hpp"
#include "instance/request/request.hpp"
#include "logging/logging.hpp"
#include "semver/semver.hpp"
#include "solution/integrity.hpp"

namespace zandrel::cmd::instance::create {

namespace inst = ::zandrel::instance;
namespace sol = ::zandrel::solution;

namespace {

// Stands between the removal and the recreation of the elements when a creation is rerun with
// other inputs, so that the /create steps start from this run's inputs and an emptied log.
class CleanInstanceActivity : public engine::Activity {
 public:
  CleanInstanceActivity(std::string identifier, engine::Context& context)
      : identifier_(std::move(identifier)), context_(context) {}
  std::string GetIdentifier() const override { return identifier_; }
  std::string GetOperation() const override { return "Cleaning up resources"; }
  void Run() override {
    // Cleared before StoreInputs, so that values left by the removed elements go while this run's
    // inputs stay.
    context_.properties->Clear();
    // BuildActivities resets context.transaction when it queues this step, so the log is loaded
    // again before Purge dereferences it.
    context_.LoadTransaction();
    context_.transaction->Purge();
    StoreInputs(context_);
    context_.entity_instance->Update(*context_.instance);
  }

 private:
  std::string identifier_;
  engine::Context& context_;
};

}  // namespace

// --- Options -------------------------------------------------------------------------------------

void Options::BindFlags(FlagSet& flags) {
  BindInstanceFlags(flags, /*deleted_inputs=*/false);
  flags.String(&iso_path, "iso", config::GetString("iso"), "Path to the Solution ISO file");
  flags.String(&scope, "scope", config::GetString("scope"),
               "Comma-separated list of tenants entitled to use the instance");
  flags.Bool(&scope_all, "scope-all", config::GetBool("scope-all"),
             "A flag that signals if the instance should be published to all tenants");
  flags.Bool(&upgrade_if_exist, "or-upgrade", config::GetBool("or-upgrade"),
             "Upgrade instance if it already exist");
}

void Options::Validate() {
  // Inputs the manifest marks as deleted are filtered out, so a new instance is not checked
  // against them.
  ValidateInstanceOptions(sol::GetLocalManifest().inputs.FilterForNotDeleted());
}

void Options::Run() {
  Validate();
  RunInstanceOperation("create-instance", [&](engine::Context& context) {
    if (context.IsAgentAddon()) {
      // The platform's agent add-on carries out another add-on's operation in its appliance.
      agent::RealizeContext(context, scope, scope_all).Realize();
      return;
    }
    NoteWayOutOnFailure(context, [&] {
      RealizeContext(context, iso_path, scope, scope_all, upgrade_if_exist).Realize();
    });
  });
}

// --- Realization ---------------------------------------------------------------------------------

RealizeContext::RealizeContext(engine::Context& c, std::string iso, std::string s, bool all,
                               bool upgrade)
    : context(c),
      iso_path(std::move(iso)),
      scope(std::move(s)),
      scope_all(all),
      upgrade_if_exist(upgrade) {}

// The order matters: the strict version and the manifest are checked before RealizeSolution, which
// may register the add-on, and the full integrity check is left to the path that creates the
// instance here. The upgrade test precedes the existence test, which would otherwise end the
// command for an instance that is merely older.
void RealizeContext::Realize() {
  analytics::RunReported("instance.create", std::nullopt, context.client.get(), [&] {
    // Instances are found by their strict version: any other would be created again and again.
    semver::Version::ParseStrict(context.manifest->version);
    sol::ValidateIntegrityAndSignatureManifestOnlyOperation();
    context.RealizeSolution(iso_path);
    context.RealizeInstanceTypes();
    context.LoadInstance();
    if (context.instance) {
      if (IsInstanceEligibleForUpgrade()) {
        UpgradeExistingInstance();
        return;
      }
    }
    if (ValidateInstanceExists()) {
      logging::WithFields({{"name", context.instance_name}})
          .Info("Solution instance already exist");
      return;
    }
    // Without a key this run cannot encrypt or decrypt inputs itself, so the server is asked to
    // carry out the creation.
    if (context.encryption_key.empty()) {
      ValidateInstanceInvocation();
      InvokeCreateInstance();
      return;
    }
    context.SettleCompletedRequests();
    ValidateInstance();
    sol::ValidateIntegrityAndSignature();
    RealizeInstance();
  });
}

// True for a strictly newer local manifest: an instance at 1.2.0 with a manifest at 1.3.0 is
// upgraded, while 1.2.0 against 1.2.0 is not and falls through to the existence test. An instance
// whose last request is an unfinished or failed creation is refused here, so that the creation is
// rerun instead of upgraded.
bool RealizeContext::IsInstanceEligibleForUpgrade() const {
  if (!upgrade_if_exist) return false;
  const inst::Request* last = context.instance->requests.Last();
  if (last == nullptr) return false;
  if (last->operation == inst::kOperationCreate && last->status != inst::kStatusReady) {
    return false;
  }
  auto prototype = semver::Version::ParseStrict(PrototypeVersion(context));
  auto current = semver::Version::ParseStrict(context.manifest->version);
  return current > prototype;
}

// The upgrade gets a context of its own, because this one already carries what the creation
// loaded. Scope and scope_all are not passed on, so those flags have no effect on this path.
// `fresh` is declared first and therefore outlives the upgrade context built on it.
void RealizeContext::UpgradeExistingInstance() {
  auto fresh = engine::Context::New(context.client, context.instance_name, context.encryption_key,
                                    context.inputs, context.execution);
  upgrade::Context upgrade(*fresh);
  upgrade::RealizeContext(upgrade, iso_path).Realize();
}

bool RealizeContext::ValidateInstanceExists() const {
  if (!context.entity_instance || !context.instance) return false;
  const inst::Request* last = context.instance->requests.Last();
  if (last == nullptr) return false;
  // A later operation implies that the creation got through, so a failed upgrade still counts as
  // existing; a creation counts once it is ready.
  return last->operation != inst::kOperationCreate || last->status == inst::kStatusReady;
}

void RealizeContext::ValidateInstanceInvocation() {
  ValidateInvocationAllowed(context);
  ValidateInstanceFromCli();
}

void RealizeContext::ValidateInstanceFromCli() {
  if (!context.instance) return;
  const inst::Instance& record = *context.instance;
  // ValidateInstanceExists answers false for a record without requests, so that state gets past it
  // and is stopped here.
  if (record.requests.empty()) {
    throw errors::Newf("instance '{}' is in unexpected state", record.name);
  }
  // A creation whose run is gone is resumed.
  if (context.ValidateNoRunningOperation(context.encryption_key.empty() ? std::string()
                                                                        : inst::kOperationCreate)) {
    return;
  }
  // A failed creation may be run again; BuildActivities then decides whether to continue it or to
  // start over.
  if (record.requests.FindFailedCreation() != nullptr) return;
  throw errors::Newf("instance '{}' already exist", record.name);
}

// For a run that does not own the instance: it may create a missing instance or carry out a
// pending creation, and refuses other states. The pending entry is searched for in the whole
// history, while the status in the message and the operation checked are those of the last
// request.
void RealizeContext::ValidateInstanceFromAgent() {
  if (context.encryption_key.empty()) {
    throw errors::New("encryption key is required when executed by solutions service account");
  }
  if (!context.instance) return;
  const inst::Instance& record = *context.instance;
  const inst::Request* last = record.requests.Last();
  if (last == nullptr) throw errors::Newf("instance '{}' is in unexpected state", record.name);
  if (record.requests.FindPending() == nullptr) {
    throw errors::Newf("expected instance '{}' request status to be {} but was {}", record.name,
                       inst::kStatusPending, last->status);
  }
  if (last->operation != inst::kOperationCreate) {
    throw errors::Newf("expected instance '{}' operation to be {} but was {}", record.name,
                       inst::kOperationCreate, last->operation);
  }
}

void RealizeContext::ValidateInstance() {
  ValidateLandingZone(context);
  if (context.entity_instance) ValidateInstanceVersion(context);
  if (context.has_instance_ownership) {
    ValidateInstanceFromCli();
  } else {
    ValidateInstanceFromAgent();
  }
}

// Reruns go to the existing instance entity through "invoke". A first creation has no such entity
// yet, so it goes to the solution entity through "createInstance", which requires RealizeSolution
// to have set solution_entity_instance.
void RealizeContext::InvokeCreateInstance() {
  osn::rde::Arguments arguments = InvocationArguments(context, "create instance");
  arguments["scope"] = scope;
  arguments["scope-all"] = scope_all;
  logging::Debug("Invoking create operation");
  std::string failure = fmt::format("failed to create instance '{}'", context.instance_name);
  if (context.entity_instance) {
    InvokeAndTrack(context, *context.entity_instance, "invoke", arguments, failure);
  } else {
    InvokeAndTrack(context, *context.solution_entity_instance, "createInstance", arguments,
                   failure);
  }
}

void RealizeContext::RealizeInstance() {
  engine::Plan plan;
  plan.request_operation = "create";
  plan.instance_operation = inst::kOperationCreate;
  plan.create_instance = engine::NewInstance{scope, scope_all};
  plan.on_error_prefix = "/create";
  plan.stale_task_error = &inst::request::ErrCancel();
  plan.success_message = "Successfully created instance";
  plan.before_start = [&] {
    // A failed creation run again: its scope and runtime are this run's.
    context.instance->scope = inst::ParseScope(*context.client, scope, scope_all);
    context.instance->runtime = context.runtime;
  };
  // Deferred to a callback because BuildActivities compares the newest request with the one before
  // it, so this run's request must already be in context.requests.
  plan.activities = [&] { return BuildActivities(); };
  plan.before_execute = [&] {
    // Null when the inputs are unchanged; the log is then kept, as it tells which steps are
    // already done.
    if (stale_log_) stale_log_->Purge();
    stale_log_.reset();
    return true;
  };
  RunPlan(context, std::move(plan));
}

// Lists the creation steps, preceded by a full removal when the inputs differ from the previous
// request's. Suppose a first run created a and failed at b. With the same inputs, the log filters
// out the finished steps of a and the list goes on from there. With other inputs, the recorded
// elements are deleted in reverse order, the instance is cleaned, and a and b are both created
// anew.
engine::ActivityList RealizeContext::BuildActivities() {
  engine::ActivityList list;
  list.reserve(context.manifest->elements.size() * 3);
  const sol::TriggerList& global = context.manifest->triggers;
  // With three requests, indexes 2 and 1 are compared; older ones play no part. A single request
  // has nothing to differ from.
  if (context.requests.size() > 1) {
    const auto& current = context.requests[context.requests.size() - 1];
    const auto& previous = context.requests[context.requests.size() - 2];
    json::Json now =
        engine::DecryptInputs(current->Inputs(), context.manifest->inputs, context.encryption_key);
    json::Json before =
        engine::DecryptInputs(previous->Inputs(), context.manifest->inputs, context.encryption_key);
    // Both sides are decrypted, so values are compared and not their stored ciphertext.
    if (now != before) {
      AppendIfAny(list,
                  BuildPreludeTriggersActivity(context, global, "PreDelete", nullptr, "/delete"));
      const auto& states = context.instance->elements;
      // Walks the elements recorded on the instance, not the manifest's, so elements the failed
      // run never recorded are not deleted. Reverse order removes later elements before the
      // earlier ones they may build on.
      for (auto it = states.rbegin(); it != states.rend(); ++it) {
        const sol::Element* element = context.manifest->elements.Find(it->name);
        // Deletion needs the element's definition, so a recorded element that the manifest lacks
        // stops the run while the list is still being built.
        if (element == nullptr) throw errors::Newf("element {} does not exist", it->name);
        AppendElementSteps(
            context, list, "/delete", *element, "PreDelete",
            NewDeleteElementActivity("/delete/element/" + element->name, context, *element),
            "PostDelete");
      }
      AppendIfAny(
          list, BuildPostEventTriggersActivity(context, global, "PostDelete", nullptr, "/delete"));
      list.push_back(std::make_shared<CleanInstanceActivity>("/delete/clean", context));
      // Emptied before the first removal: a pass that fails half-way must not leave entries of
      // removed elements as done, or a rerun would skip recreating them.
      stale_log_ = std::move(context.transaction);
      // The null pointer also switches off the filter at the end, so no creation step is skipped
      // on the strength of the old log.
      context.transaction.reset();
    }
  }
  AppendIfAny(list, BuildPreludeTriggersActivity(context, global, "PreCreate", nullptr, "/create"));
  for (const auto& element : context.manifest->elements) {
    AppendElementSteps(
        context, list, "/create", element, "PreCreate",
        NewCreateElementActivity("/create/element/" + element.name, context, element),
        "PostCreate");
  }
  AppendIfAny(list,
              BuildPostEventTriggersActivity(context, global, "PostCreate", nullptr, "/create"));
  if (context.transaction) list = list.FilterOutSuccessfulActivities(context.transaction.get());
  return list;
}

std::shared_ptr<Command> NewCreateCommand() {
  return NewInstanceCommand<Options>("Create solution instance in Ostrane");
}

}  // namespace zandrel::cmd::instance::create
