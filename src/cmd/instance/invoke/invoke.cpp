#include "cmd/instance/invoke/invoke.hpp"

#include <fmt/format.h>

#include "config/registry.hpp"
#include "elements/elements.hpp"
#include "errors/errors.hpp"
#include "instance/request/request.hpp"
#include "logging/logging.hpp"
#include "solution/integrity.hpp"

namespace zandrel::cmd::instance::invoke {

// --- Options -------------------------------------------------------------------------------------

void Options::BindFlags(FlagSet& flags, const sol::InputList& inputs) {
  BindOsnFlags(flags);
  BindInvokeOperationInputFlags(inputs, flags);
  BindNameFlag(flags);
  BindEncryptionKeyFlag(flags);
  flags.String(&iso_path, "iso", config::GetString("iso"), "Path to the Solution ISO file");
}

void Options::Validate() { ValidateInstanceOptions(operation.inputs.FilterForNotDeleted()); }

void Options::Run() {
  Validate();
  RunInstanceOperation("invoke-" + operation.name + "-instance", [&](Context& context) {
    // The agent add-on's operations are the platform's, not run from inside it.
    if (context.IsAgentAddon()) return;
    RealizeContext(context, operation, iso_path).Realize();
  });
}

// --- Realization ---------------------------------------------------------------------------------

void RealizeContext::Realize() {
  RunReported("invoke.operation", context.client.get(), [&] {
    sol::ValidateIntegrityAndSignatureManifestOnlyOperation();
    context.RealizeSolution(iso_path);
    context.RealizeInstanceTypes();
    context.LoadInstance();
    if (context.encryption_key.empty()) {
      ValidateInstanceInvocation();
      InvokeRemotelyInstanceOperation();
      return;
    }
    ValidateInstance();
    sol::ValidateIntegrityAndSignature();
    InvokeLocallyInstanceOperation();
  });
}

void RealizeContext::ValidateInstanceInvocation() {
  ValidateInvocationAllowed(context);
  if (!context.instance) {
    throw errors::Newf("instance '{}' not found", context.instance_name);
  }
  if (context.instance->requests.empty()) {
    throw errors::Newf("instance '{}' is in unexpected state", context.instance_name);
  }
  ValidateNoRunningOperation(*context.instance);
}

void RealizeContext::InvokeRemotelyInstanceOperation() {
  osn::rde::Arguments arguments =
      InvocationArguments(context, fmt::format("invoke {} instance", operation.name));
  logging::Debugf("Invoking '{}' operation", operation.name);
  InvokeAndTrack(context, *context.entity_instance, "invoke", arguments,
                 fmt::format("failed to invoke operation '{}' on instance '{}'", operation.name,
                             context.instance_name));
}

void RealizeContext::ValidateInstance() {
  if (!context.organization && elements::HasAnyElementRequiresSLZ(context.manifest)) {
    throw errors::Newf("solutions landing zone is required for solution {}",
                       context.solution_entity_instance
                           ? context.solution_entity_instance->Identifier()
                           : std::string());
  }
  if (!context.instance) {
    throw errors::Newf("solution instance '{}' does not exist", context.instance_name);
  }
  std::string version = PrototypeVersion(context);
  if (version != context.manifest.version) {
    throw errors::Newf(
        "solution instance '{}' was created with version '{}' while current version is '{}'",
        context.instance_name, version, context.manifest.version);
  }
  if (context.has_instance_ownership) {
    ValidateInstanceFromCli();
  } else {
    ValidateInstanceFromAgent();
  }
  // The run's success empties the whole transaction log: an upgrade's or a creation's steps
  // would be lost with it.
  ValidateNoPendingUpgrade(context);
  ValidateFullyCreated(
      *context.instance,
      fmt::format("cannot invoke operation '{}' on partially created instance", operation.name));
}

void RealizeContext::ValidateInstanceFromCli() {
  const inst::Instance& record = *context.instance;
  const std::string& name = context.instance_name;
  if (!record.encryption_key.empty() && !context.properties->ValidateEncryption()) {
    throw errors::Newf("provided encryption key for instance '{}' is not valid", name);
  }
  const inst::Request* last = record.requests.Last();
  if (last == nullptr) throw errors::Newf("instance '{}' is in unexpected state", name);
  ValidateNoRunningOperation(record);
  if (last->IsRunning()) {
    throw errors::Newf("instance '{}' with status '{}' already have a running task", name,
                       last->status);
  }
}

void RealizeContext::ValidateInstanceFromAgent() {
  const inst::Instance& record = *context.instance;
  const std::string& name = context.instance_name;
  if (record.encryption_key.empty()) {
    throw errors::Newf("cannot load encryption key for instance '{}' by solutions service account",
                       name);
  }
  if (!context.properties->ValidateEncryption()) {
    throw errors::Newf(
        "invalid encryption key for instance '{}' found by solutions service account", name);
  }
  const inst::Request* last = record.requests.Last();
  if (last == nullptr) throw errors::Newf("instance '{}' is in unexpected state", name);
  if (last->status != inst::kStatusPending) {
    throw errors::Newf("expected instance '{}' request status to be {} but was {}", name,
                       inst::kStatusPending, last->status);
  }
  if (context.manifest.operations.Find(last->operation) == nullptr) {
    throw errors::Newf("expected an instance '{}' operation to be one of '{}' but was '{}'", name,
                       context.manifest.operations.String(), last->operation);
  }
}

void RealizeContext::InvokeLocallyInstanceOperation() {
  errors::NodePtr failure;
  try {
    context.LoadTransaction();
    if (auto head = context.transaction->Head(); head && head->IsRunning()) {
      head->Fail(errors::New("timed out").node());
    }
    inst::request::RequestPtr before = context.request;
    context.ReuseOrCreateOperationRequest(operation.name, operation.inputs);
    if (before && context.request == before && context.has_request_ownership) {
      // Taken over from a dead run: the steps it left running ended with it.
      context.request->FailAllRunningTasks(inst::request::ErrTimeout().node());
    }
    context.instance->runtime = context.runtime;
    sol::TriggerList triggers;
    triggers.push_back(sol::Trigger{"OnOperation", operation.action, operation.timeout});
    ActivityList list;
    AppendIfAny(list, context.BuildTriggersActivity(triggers, "OnOperation", nullptr,
                                                    "/invoke/operation", nullptr));
    context.request->UpdateTotalSteps(context.request->TotalSteps() +
                                      static_cast<int>(list.size()));
    if (context.has_request_ownership) context.request->StartWatchdogTimer();
    list.Execute(context);
  } catch (...) {
    failure = errors::FromCurrentException();
  }
  failure = CommitOperation(failure);
  if (failure) errors::Throw(failure);
}

errors::NodePtr RealizeContext::CommitOperation(errors::NodePtr err) {
  try {
    CommitTransactionLog(context, err);
    if (context.has_instance_ownership) {
      try {
        // In memory only: the record's last entry belongs to another operation.
        context.CompleteInvokeInstanceOperation(err);
      } catch (...) {
        err = errors::FromCurrentException();
      }
    }
    if (!err) {
      logging::WithFields({{"name", context.instance_name}, {"operation", operation.name}})
          .Info("Successfully executed operation instance");
    }
  } catch (...) {
    err = errors::FromCurrentException();
  }
  FinishOperation(context, err);
  return err;
}

std::shared_ptr<Command> NewInstanceCommand(const sol::Operation& operation) {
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
