/*
 * Deletes an instance of the local solution. Options::Run validates the options, opens a client
 * session and passes a Context to RealizeContext::Realize, which loads the solution and the
 * instance and then takes one of two paths. Without an encryption key the delete is invoked as a
 * behavior of the instance entity and tracked; with a key it is carried out here, as a list of
 * trigger and element activities. Both paths share the Context and need its instance loaded first.
 * Errors travel as exceptions, except that DeleteInstance holds one back until CommitInstance has
 * recorded the outcome.
 */
#include "cmd/remove/instance.hpp"

#include <fmt/format.h>

#include "action/validate.hpp"
#include "analytics/analytics.hpp"
#include "config/registry.hpp"
#include "elements/element/type.hpp"
#include "errors/errors.hpp"
#include "instance/request/request.hpp"
#include "instance/saga/saga.hpp"
#include "instance/task/task.hpp"
#include "instance/tracking.hpp"
#include "logging/logging.hpp"
#include "semver/semver.hpp"
#include "solution/integrity.hpp"
#include "utils/text.hpp"

namespace zandrel::cmd::instance::remove {

namespace {

// The mere presence of this property key blocks the delete; its value is not looked at.
constexpr const char* kUpgradeMarker = "__zandrel_upgrade__";

// One step of the delete that removes a single element. It keeps a reference to the
// RealizeContext, so the activity list must not outlive it, but owns its copy of the element.
class deleteElementActivity : public Activity {
 public:
  deleteElementActivity(std::string id, RealizeContext& context, sol::Element element)
      : id_(std::move(id)), context_(context), element_(std::move(element)) {}
  std::string GetIdentifier() const override { return id_; }
  std::string GetOperation() const override {
    return fmt::format("Deleting {} ({})", element_.name,
                       elements::element::GetManifestType(element_.type)->FriendlyName());
  }
  // Marks the element as in progress, removes it through its manifest type, then takes it out of
  // the instance record. An element missing from the record is passed over and still reported as a
  // success, so repeating a partly finished delete skips what is already gone. If the removal
  // throws, the element stays in the record.
  void Run() override {
    Context& ctx = context_.context;
    const sol::Manifest& m = ctx.manifest;
    analytics::TargetInfo target{element_.name, element_.type,
                                 fmt::format("{}.{}-{}", m.vendor, m.name, m.version), "add-on"};
    auto finish = analytics::Report("element.delete", target, ctx.client.get());
    try {
      if (ctx.instance->elements.Find(element_.name) != nullptr) {
        // Changes are made on a copy and reach the instance only through Update.
        inst::Instance record = *ctx.instance;
        record.elements.Find(element_.name)->status = inst::kStatusInProgress;
        ctx.entity_instance->Update(std::move(record));
        auto kind = elements::element::GetManifestType(element_.type);
        auto element_context = ctx.BuildElementContext(element_);
        kind->Remove(element_context, element_);
        // Starts again from the current record: the first copy was moved into Update, and building
        // on an older one would drop changes made during the removal.
        record = *ctx.instance;
        std::erase_if(record.elements,
                      [&](const inst::Element& e) { return e.name == element_.name; });
        ctx.entity_instance->Update(std::move(record));
      }
    } catch (...) {
      // The exception is captured once so that analytics and the caller get the same error.
      errors::NodePtr err = errors::FromCurrentException();
      finish(err);
      errors::Throw(err);
    }
    finish(nullptr);
  }

 private:
  std::string id_;
  RealizeContext& context_;
  sol::Element element_;
};

// Drops a null activity, so the result of a trigger builder can be passed on unchecked.
void Add(ActivityList& list, ActivityPtr activity) {
  if (activity) list.push_back(std::move(activity));
}

}  // namespace

// The configuration is read here to get the defaults, so it has to be loaded before the flags are
// bound.
void Options::BindFlags(FlagSet& flags) {
  BindOsnFlags(flags);
  BindInputFlags(flags, /*deleted=*/true);
  flags.String(&name, "name", config::GetString("name"), "Name of the instance to be created");
  flags.String(&encryption_key, "encryption-key", config::GetString("encryption-key"),
               "User defined key protecting sensitive data, the same key is also required by "
               "second day operations");
}

// A trigger failure is thrown at once; the messages about flags and inputs are collected and
// thrown together, so the user sees them in one go.
void Options::Validate() {
  const sol::Manifest& manifest = sol::GetLocalManifest();
  if (auto failure = action::ValidateTriggers(manifest)) throw *failure;
  Errors errs = NewErrorList();
  errs.AddErrors(ValidateOsnFlags());
  if (name.empty()) errs.Add("Flag name is required.");
  sol::InputList definitions = manifest.inputs.FilterForDeleted();
  // Parse returns a new list and leaves the option values alone. They are replaced only when
  // nothing failed to parse, because validating half-parsed inputs would add misleading messages.
  auto [parsed, messages] = inputs.Parse(definitions);
  if (!messages.IsEmpty()) {
    errs.AddErrors(messages);
  } else {
    inputs = std::move(parsed);
    errs.AddErrors(inputs.Validate(definitions));
  }
  errs.ThrowIfAny();
}

void Options::Run() {
  Validate();
  std::string operation = "delete-instance-" + utils::ReplaceAllNonAlphanumericCharacters(name);
  osn::ClientPtr client = CreateOsnClient(operation);
  RunThenEndSession(*client, [&] {
    auto context = Context::New(client, name, encryption_key, inputs, *this);
    // The agent add-on's own instance is removed by the platform, not from inside it.
    if (context->IsAgentAddon()) return;
    RealizeContext(*context).Realize();
  });
}

// Loads what both paths need, then picks one by the encryption key. The order matters: the
// instance is looked up only once its types and the solution are known.
void RealizeContext::Realize() {
  RunReported("instance.delete", context.client.get(), [&] {
    // Only the manifest is checked at this point; the full check follows further down, just before
    // activities are run from here.
    sol::ValidateIntegrityAndSignatureManifestOnlyOperation();
    context.LoadSolution();
    context.RealizeInstanceTypes();
    if (context.solution) context.LoadInstance();
    // Covers a missing solution as well as a missing instance. Both end with a warning and no
    // error, so deleting something already gone succeeds. The solution is named like
    // "acme.backup-1.2.0".
    if (!context.instance) {
      const sol::Manifest& m = context.manifest;
      logging::Warn(fmt::format("Instance '{}' does not exist for solution {}",
                                context.instance_name,
                                fmt::format("{}.{}-{}", m.vendor, m.name, m.version)));
      return;
    }
    context.LoadSolutionsOrganization();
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
  const sol::Solution& prototype = context.RequireInstancePrototype();
  std::string version = prototype.manifest ? prototype.manifest->version : std::string();
  if (version != context.manifest.version) {
    throw errors::Newf(
        "solution instance {} was created with version {} while current version is {}",
        context.instance_name, version, context.manifest.version);
  }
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

// The key is compared only if the record holds one; an instance stored without a key accepts
// whatever key was given. One running request is enough to refuse the delete.
void RealizeContext::ValidateInstanceFromCli() {
  const inst::Instance& record = *context.instance;
  if (!record.encryption_key.empty() && !context.properties->ValidateEncryption()) {
    throw errors::Newf("invalid encryption key for instance '{}'", context.instance_name);
  }
  for (const auto& entry : record.requests) {
    if (entry.IsRunning()) {
      throw errors::Newf("instance has a running operation '{}'", entry.operation);
    }
  }
}

// In this case the delete must already have been requested: the instance and its last request both
// have to be pending, and that request has to be a delete. The key is mandatory here, unlike in
// ValidateInstanceFromCli.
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
  // Last gives null for an empty request list, so it is checked before its fields are read.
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
  const auto& version = context.client->ProductVersion();
  if (version < semver::Version::Parse("10.4.1.0")) {
    throw errors::Newf("encryption key is required to create solution instance on Ostrane {}",
                       version.String());
  }
  if (context.is_solutions_service_account) {
    throw errors::New(
        "operations executed by solutions service account must provide encryption key");
  }
  for (const auto& entry : context.instance->requests) {
    if (entry.IsRunning()) {
      throw errors::Newf("instance has a running operation '{}'", entry.operation);
    }
  }
}

void RealizeContext::InvokeDeleteInstance() {
  osn::rde::Arguments arguments;
  arguments["name"] = context.instance_name;
  arguments["operation"] = "delete instance";
  // Passes the local log level on, so that the invoked run logs in the same detail; at other
  // levels neither argument is set.
  if (logging::Level() == logging::LogLevel::kTrace) {
    arguments["trace"] = true;
  } else if (logging::Level() == logging::LogLevel::kDebug) {
    arguments["debug"] = true;
  }
  // The prefix keeps inputs apart from the fixed arguments: an input called "name" is sent as
  // "input-name" and cannot overwrite the instance name.
  for (const auto& [name, value] : context.inputs.values()) arguments["input-" + name] = value;
  logging::Debug("Invoking delete operation");
  auto task = context.entity_instance->InvokeBehavior("invoke", arguments);
  // No task means that there is nothing to track, so it counts as a failed delete.
  if (!task) throw errors::Newf("failed to delete instance '{}'", context.instance_name);
  inst::TrackBehaviorInvocation(context.client, context.manifest.vendor, context.manifest.name,
                                context.instance_name, task->id, context.entity_instance.get(),
                                "invoke");
}

// Runs the delete from here. Whatever is thrown on the way is kept in failure, so CommitInstance
// runs after success and failure alike; only then is the error thrown on.
void RealizeContext::DeleteInstance() {
  errors::NodePtr failure;
  try {
    inst::saga::DeleteTransaction(context.client, context.manifest.vendor, context.manifest.name,
                                  context.instance_name);
    // The context lets go of its transaction as well, so that later steps do not continue the
    // deleted one.
    context.transaction.reset();
    // The list is built before the request is touched, because its size is needed for the step
    // count and an error while building then leaves no request behind.
    ActivityList list = BuildActivities();
    context.ReuseOrCreateRequest("delete");
    // Adds to the existing total because the request may be a reused one: with 2 steps already
    // counted and 7 activities it becomes 9.
    context.request->UpdateTotalSteps(context.request->TotalSteps() +
                                      static_cast<int>(list.size()));
    LoadDeleteInputs();
    context.StartInstanceOperation(inst::kOperationDelete, inst::kStatusInProgress);
    if (context.has_request_ownership) context.request->StartWatchdogTimer();
    if (context.has_instance_ownership) {
      // Running instant tasks are ended with a timeout error before the first activity starts.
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

// Copies the inputs into the instance properties, where secure ones go through SetSecure. Null
// values are skipped and so leave an existing property as it is.
void RealizeContext::LoadDeleteInputs() {
  for (const auto& [name, value] : context.inputs.values()) {
    if (value.is_null()) continue;
    const sol::Input& definition = context.manifest.inputs.Get(name);
    if (definition.secure) {
      context.properties->SetSecure(name, value);
    } else {
      context.properties->Set(name, value);
    }
  }
}

// Closes the instance first, then the request, then purges leftovers. It returns the final error,
// null on success. A failure while completing the instance replaces the error passed in, and since
// the request is finished afterwards it records that newer error. Problems with the request or the
// purge do not change the result.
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
  if (context.has_request_ownership && context.request) {
    try {
      if (context.request->IsWatchdogTimerRunning()) context.request->StopWatchdogTimer();
      context.request->Finish(err);
    } catch (...) {
      // The request's watchdog ends it; the outcome stands.
    }
  }
  try {
    context.PurgeInstanceLeftovers();
  } catch (...) {
    // A later run purges them again.
  }
  return err;
}

// Lists the steps in the order they run, with the elements in reverse manifest order so that later
// ones go before those they may build on. For elements A and B: global PreDelete, then PreDelete,
// removal and PostDelete of B, the same for A, then global PostDelete. Absent triggers add no
// step, so without them the list has just the two removals.
ActivityList RealizeContext::BuildActivities() {
  ActivityList list;
  const sol::TriggerList& global = context.manifest.triggers;
  Add(list, context.BuildPreludeTriggersActivity(global, "PreDelete", nullptr, "/delete"));
  const auto& elements = context.manifest.elements;
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    const sol::Element& element = *it;
    Add(list,
        context.BuildPreludeTriggersActivity(element.triggers, "PreDelete", &element, "/delete"));
    // The identifier follows the path of the step: an element "db" gets "/delete/element/db".
    list.push_back(std::make_shared<deleteElementActivity>(
        fmt::format("{}/element/{}", "/delete", element.name), *this, element));
    Add(list,
        context.BuildPrologueTriggersActivity(element.triggers, "PostDelete", &element, "/delete"));
  }
  Add(list, context.BuildPrologueTriggersActivity(global, "PostDelete", nullptr, "/delete"));
  return list;
}

// The flags write into the options object, and both callbacks hold a shared pointer to it, which
// keeps it alive after this function returns.
std::shared_ptr<Command> NewDeleteCommand() {
  auto options = std::make_shared<Options>();
  auto command = std::make_shared<Command>("instance", "Delete solution instance from Ostrane");
  options->BindFlags(command->Flags());
  // The execution context has to be bound before Run, which hands the options on to Context::New.
  command->SetPreRun([options](Command& owner, Command& executed, const Args& args) {
    TearDownPersistentPreRunE(owner, executed, args);
    options->BindExecutionContext();
  });
  command->SetRun([options](Command&, const Args&) { options->Run(); });
  return command;
}

}  // namespace zandrel::cmd::instance::remove
