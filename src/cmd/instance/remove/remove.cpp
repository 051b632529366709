#include "cmd/instance/remove/remove.hpp"

#include <fmt/format.h>

#include "errors/errors.hpp"
#include "instance/request/request.hpp"
#include "instance/saga/saga.hpp"
#include "instance/task/task.hpp"
#include "logging/logging.hpp"
#include "solution/integrity.hpp"

namespace zandrel::cmd::instance::remove {

namespace {

constexpr const char* kUpgradeMarker = "__zandrel_upgrade__";

}  // namespace

void Options::BindFlags(FlagSet& flags) { BindInstanceFlags(flags, /*deleted_inputs=*/true); }

void Options::Validate() {
  ValidateInstanceOptions(sol::GetLocalManifest().inputs.FilterForDeleted());
}

void Options::Run() {
  Validate();
  RunInstanceOperation("delete-instance", [&](Context& context) {
    // The agent add-on's own instance is removed by the platform, not from inside it.
    if (context.IsAgentAddon()) return;
    RealizeContext(context).Realize();
  });
}

void RealizeContext::Realize() {
  RunReported("instance.delete", context.client.get(), [&] {
    if (!LoadExistingInstance(context)) return;
    if (context.encryption_key.empty()) {
      ValidateInstanceInvocation();
      InvokeDeleteInstance();
      return;
    }
    sol::ValidateIntegrityAndSignature();
    ValidateInstance();
    DeleteInstance();
  });
}

void RealizeContext::ValidateInstance() {
  ValidateInstanceVersion(context);
  // The raw map: the bag's listing leaves out the tool's own keys.
  if (context.instance->properties && context.instance->properties->contains(kUpgradeMarker)) {
    throw errors::Newf("instance '{}' has a pending upgrade operation", context.instance_name);
  }
  if (context.has_instance_ownership) {
    ValidateInstanceFromCli();
  } else {
    ValidateInstanceFromAgent();
  }
}

void RealizeContext::ValidateInstanceFromCli() {
  const inst::Instance& record = *context.instance;
  if (!record.encryption_key.empty() && !context.properties->ValidateEncryption()) {
    throw errors::Newf("invalid encryption key for instance '{}'", context.instance_name);
  }
  ValidateNoRunningOperation(record);
}

void RealizeContext::ValidateInstanceFromAgent() {
  const inst::Instance& record = *context.instance;
  const std::string& name = context.instance_name;
  if (record.encryption_key.empty()) {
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
  const inst::Request* last = record.requests.Last();
  if (last == nullptr) throw errors::Newf("instance {} is in unexpected state", name);
  if (last->status != inst::kStatusPending) {
    throw errors::Newf("expected instance '{}' request status to be {} but was {}", name,
                       inst::kStatusPending, last->status);
  }
  if (last->operation != inst::kOperationDelete) {
    throw errors::Newf("expected instance '{}' operation to be {} but was {}", name,
                       inst::kOperationDelete, last->operation);
  }
}

void RealizeContext::ValidateInstanceInvocation() {
  ValidateInvocationAllowed(context);
  ValidateNoRunningOperation(*context.instance);
}

void RealizeContext::InvokeDeleteInstance() {
  logging::Debug("Invoking delete operation");
  InvokeAndTrack(context, *context.entity_instance, "invoke",
                 InvocationArguments(context, "delete instance"),
                 fmt::format("failed to delete instance '{}'", context.instance_name));
}

void RealizeContext::DeleteInstance() {
  errors::NodePtr failure;
  try {
    inst::saga::DeleteTransaction(context.client, context.manifest.vendor, context.manifest.name,
                                  context.instance_name);
    context.transaction.reset();
    ActivityList list = BuildActivities();
    context.ReuseOrCreateRequest("delete");
    context.request->UpdateTotalSteps(context.request->TotalSteps() +
                                      static_cast<int>(list.size()));
    LoadDeleteInputs();
    context.StartInstanceOperation(inst::kOperationDelete, inst::kStatusInProgress);
    if (context.has_request_ownership) context.request->StartWatchdogTimer();
    if (context.has_instance_ownership) {
      inst::task::FailAllRunningInstantTasks(context.client, context.manifest.vendor,
                                             context.manifest.name, context.instance_name,
                                             inst::request::ErrTimeout().node());
    }
    list.Execute(context);
  } catch (...) {
    failure = errors::FromCurrentException();
  }
  failure = CommitInstance(failure);
  if (failure) errors::Throw(failure);
}

void RealizeContext::LoadDeleteInputs() { StoreInputs(context); }

errors::NodePtr RealizeContext::CommitInstance(errors::NodePtr err) {
  try {
    if (context.instance && context.has_instance_ownership) {
      try {
        context.CompleteInstanceOperation(err);
      } catch (...) {
        err = errors::FromCurrentException();
      }
    }
    if (!err) {
      logging::WithFields({{"name", context.instance_name}}).Info("Successfully deleted instance");
    }
  } catch (...) {
    err = errors::FromCurrentException();
  }
  FinishOperation(context, err);
  return err;
}

ActivityList RealizeContext::BuildActivities() {
  ActivityList list;
  const sol::TriggerList& global = context.manifest.triggers;
  AppendIfAny(list, context.BuildPreludeTriggersActivity(global, "PreDelete", nullptr, "/delete"));
  const auto& elements = context.manifest.elements;
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    const sol::Element& element = *it;
    AppendIfAny(list, context.BuildPreludeTriggersActivity(element.triggers, "PreDelete", &element,
                                                           "/delete"));
    list.push_back(NewDeleteElementActivity("/delete/element/" + element.name, context, element));
    AppendIfAny(list, context.BuildPrologueTriggersActivity(element.triggers, "PostDelete",
                                                            &element, "/delete"));
  }
  AppendIfAny(list,
              context.BuildPrologueTriggersActivity(global, "PostDelete", nullptr, "/delete"));
  return list;
}

std::shared_ptr<Command> NewDeleteCommand() {
  return NewInstanceCommand<Options>("Delete solution instance from Ostrane");
}

}  // namespace zandrel::cmd::instance::remove
