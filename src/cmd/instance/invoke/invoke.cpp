/*
 * Turns one declared operation of the manifest into an `instance` command and carries it from
 * flags to execution. NewInstanceCommand copies the operation into an Options object shared by the
 * command's callbacks; Run validates the flags, then hands the context of each start to a new
 * RealizeContext. Realize loads the solution, the instance types and the instance, then chooses a
 * road by whether the encryption key is empty. The remote road makes a few checks and follows the
 * server's task, while the local one also checks version, key and requests before it passes a plan
 * to the driver. Failed checks throw, so later steps rely on earlier ones.
 */
#include "cmd/instance/invoke/invoke.hpp"

#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "config/registry.hpp"
#include "elements/elements.hpp"
#include "engine/driver.hpp"
#include "engine/triggers.hpp"
#include "errors/errors.hpp"
#include "instance/request/request.hpp"
#include "logging/logging.hpp"
#include "solution/integrity.hpp"

namespace zandrel::cmd::instance::invoke {

namespace inst = ::zandrel::instance;
namespace sol = ::zandrel::solution;

// --- Options -------------------------------------------------------------------------------------

void Options::BindFlags(FlagSet& flags, const sol::InputList& inputs) {
  BindOsnFlags(flags);
  BindInvokeOperationInputFlags(inputs, flags);
  BindNameFlag(flags);
  BindEncryptionKeyFlag(flags);
  // The default is read while the command is being built, so the configuration must be in place
  // before NewInstanceCommand is called.
  flags.String(&iso_path, "iso", config::GetString("iso"), "Path to the Solution ISO file");
}

void Options::Validate() { ValidateInstanceOptions(operation.inputs.FilterForNotDeleted()); }

void Options::Run() {
  // Must come before RunInstanceOperation: it replaces the raw inputs by the parsed ones, and the
  // context is built from those.
  Validate();
  // The lambda may be called again with a new context when another run ended meanwhile, so it
  // keeps nothing between calls.
  RunInstanceOperation("invoke-" + operation.name + "-instance", [&](engine::Context& context) {
    // The agent add-on's operations are the platform's, not run from inside it.
    if (context.IsAgentAddon()) return;
    RealizeContext(context, operation, iso_path).Realize();
  });
}

// --- Realization ---------------------------------------------------------------------------------

void RealizeContext::Realize() {
  analytics::RunReported("invoke.operation", std::nullopt, context.client.get(), [&] {
    sol::ValidateIntegrityAndSignatureManifestOnlyOperation();
    // LoadInstance may leave context.instance null; each road reports that in its own checks.
    context.RealizeSolution(iso_path);
    context.RealizeInstanceTypes();
    context.LoadInstance();
    if (context.encryption_key.empty()) {
      ValidateInstanceInvocation();
      InvokeRemotelyInstanceOperation();
      return;
    }
    // Comes before ValidateInstance because the checks there read the state of the requests. The
    // guard is needed since a missing instance is only reported by those checks.
    if (context.instance) context.SettleCompletedRequests();
    ValidateInstance();
    sol::ValidateIntegrityAndSignature();
    InvokeLocallyInstanceOperation();
  });
}

void RealizeContext::ValidateInstanceInvocation() {
  ValidateInvocationAllowed(context);
  // This test has to precede the ones below, which dereference the instance.
  if (!context.instance) {
    throw errors::Newf("instance '{}' not found", context.instance_name);
  }
  if (context.instance->requests.empty()) {
    throw errors::Newf("instance '{}' is in unexpected state", context.instance_name);
  }
  context.ValidateNoRunningOperation();
}

// For an operation `restart` the arguments carry "invoke restart instance" as their operation,
// while the behavior invoked is plainly "invoke": the server can tell operations apart only by
// that argument.
void RealizeContext::InvokeRemotelyInstanceOperation() {
  osn::rde::Arguments arguments =
      InvocationArguments(context, fmt::format("invoke {} instance", operation.name));
  logging::Debugf("Invoking '{}' operation", operation.name);
  InvokeAndTrack(context, *context.entity_instance, "invoke", arguments,
                 fmt::format("failed to invoke operation '{}' on instance '{}'", operation.name,
                             context.instance_name));
}

void RealizeContext::ValidateInstance() {
  ValidateLandingZone(context);
  if (!context.instance) {
    throw errors::Newf("solution instance '{}' does not exist", context.instance_name);
  }
  std::string version = PrototypeVersion(context);
  // Equality is required, not order: an instance on 1.2.0 is refused by a local manifest of 1.1.0
  // as well as by one of 1.3.0.
  if (version != context.manifest->version) {
    throw errors::Newf(
        "solution instance '{}' was created with version '{}' while current version is '{}'",
        context.instance_name, version, context.manifest->version);
  }
  // A run that owns the instance must find its last request not running; a run without ownership
  // must find a request already pending.
  if (context.has_instance_ownership) {
    ValidateInstanceFromCli();
  } else {
    ValidateInstanceFromAgent();
  }
  // The run's success empties the whole transaction log: an upgrade's or a creation's steps
  // would be lost with it.
  ValidateNoPendingUpgrade(context);
  if (context.instance->requests.IsPartlyCreated()) {
    throw errors::Newf("cannot invoke operation '{}' on partially created instance",
                       operation.name);
  }
}

void RealizeContext::ValidateInstanceFromCli() {
  const inst::Instance& record = *context.instance;
  const std::string& name = context.instance_name;
  // The key is tested only when the record carries a key check. Without one this branch goes on,
  // whereas the agent branch throws.
  if (record.HasEncryptionKeyCheck() && !context.properties->ValidateEncryption()) {
    throw errors::Newf("provided encryption key for instance '{}' is not valid", name);
  }
  const inst::Request* last = record.requests.Last();
  if (last == nullptr) throw errors::Newf("instance '{}' is in unexpected state", name);
  context.ValidateNoRunningOperation();
  if (last->IsRunning()) {
    throw errors::Newf("instance '{}' with status '{}' already have a running task", name,
                       last->status);
  }
}

void RealizeContext::ValidateInstanceFromAgent() {
  const inst::Instance& record = *context.instance;
  const std::string& name = context.instance_name;
  if (!record.HasEncryptionKeyCheck()) {
    throw errors::Newf("cannot load encryption key for instance '{}' by solutions service account",
                       name);
  }
  if (!context.properties->ValidateEncryption()) {
    throw errors::Newf(
        "invalid encryption key for instance '{}' found by solutions service account", name);
  }
  // Tested for null first because both messages below read the last request.
  const inst::Request* last = record.requests.Last();
  if (last == nullptr) throw errors::Newf("instance '{}' is in unexpected state", name);
  if (record.requests.FindPending() == nullptr) {
    throw errors::Newf("expected instance '{}' request status to be {} but was {}", name,
                       inst::kStatusPending, last->status);
  }
  // With `backup` and `restart` declared in the manifest, a last request for any other operation
  // is refused here.
  if (context.manifest->operations.Find(last->operation) == nullptr) {
    throw errors::Newf("expected an instance '{}' operation to be one of '{}' but was '{}'", name,
                       context.manifest->operations.String(), last->operation);
  }
}

void RealizeContext::InvokeLocallyInstanceOperation() {
  engine::Plan plan;
  plan.request_operation = operation.name;
  // Points into this object's own operation, so the RealizeContext has to live until RunPlan
  // returns.
  plan.input_definitions = &operation.inputs;
  // A day-2 operation leaves the instance's status alone: it starts and completes none.
  // All day-2 operations share one step identifier, so a log left by a finished run is no run
  // of this one to resume.
  plan.log = engine::LogHandling::kLoadFresh;
  plan.stale_task_error = &inst::request::ErrTimeout();
  plan.success_message = "Successfully executed operation instance";
  plan.success_fields = {{"name", context.instance_name}, {"operation", operation.name}};
  plan.activities = [&] {
    // Stored with the instance's next save.
    context.instance->runtime = context.runtime;
    sol::TriggerList triggers;
    // The operation's action and timeout are wrapped as a single trigger, so the trigger machinery
    // can run them. The same "OnOperation" name is passed below to select it.
    triggers.push_back(sol::Trigger{"OnOperation", operation.action, operation.timeout});
    engine::ActivityList list;
    AppendIfAny(list, BuildTriggersActivity(context, triggers, "OnOperation", nullptr,
                                            "/invoke/operation", nullptr));
    return list;
  };
  RunPlan(context, std::move(plan));
}

std::shared_ptr<Command> NewInstanceCommand(const sol::Operation& operation) {
  // The flags write straight into this object's fields, and both callbacks hold a shared pointer
  // to it, which keeps those fields alive as long as the command can run.
  auto options = std::make_shared<Options>();
  options->operation = operation;
  auto command = std::make_shared<Command>("instance", operation.description);
  options->BindFlags(command->Flags(), operation.inputs);
  command->SetPreRun([options](Command& owner, Command& executed, const Args& args) {
    TearDownPersistentPreRunE(owner, executed, args);
    options->BindExecutionContext();
  });
  command->SetRun([options](Command&, const Args&) { options->Run(); });
  return command;
}

}  // namespace zandrel::cmd::instance::invoke
