/*
 * Creates a solution instance from command options, either by delegating the work or by doing it
 * in this process. Options::Run validates the options, opens a client and hands over to
 * RealizeContext, whose steps and activities all share one Context. Without an encryption key,
 * Realize invokes a behavior on an entity and tracks the resulting task. With one, RealizeInstance
 * builds a list of activities, executes it and passes the outcome to CommitInstance, which settles
 * the records. The instance must be loaded before the checks, since they decide by its requests.
 */
#include "cmd/create/instance.hpp"

#include <fmt/format.h>

#include "action/validate.hpp"
#include "analytics/analytics.hpp"
#include "config/registry.hpp"
#include "elements/element/type.hpp"
#include "elements/elements.hpp"
#include "errors/errors.hpp"
#include "instance/request/request.hpp"
#include "instance/task/task.hpp"
#include "instance/tracking.hpp"
#include "json/time.hpp"
#include "logging/logging.hpp"
#include "semver/semver.hpp"
#include "solution/integrity.hpp"
#include "utils/clock.hpp"
#include "utils/text.hpp"

namespace zandrel::cmd::instance::create {

namespace {

std::string NowText() { return json::FormatRfc3339Nano(utils::Now()); }

// The version of the add-on the instance runs; its manifest is stored with its registration.
std::string PrototypeVersion(const Context& context) {
  const sol::Solution& prototype = context.RequireInstancePrototype();
  // Callers compare the returned version with the local one, so a missing manifest is an error and
  // not an empty version that would merely look different.
  if (!prototype.manifest) {
    throw errors::Newf("solution {} of instance '{}' has no manifest", context.instance->prototype,
                       context.instance_name);
  }
  return prototype.manifest->version;
}

// The add-on is labelled vendor.name-version: vendor "acme", name "db" and version "1.2.0" give
// "acme.db-1.2.0".
analytics::TargetInfo ElementTarget(const sol::Manifest& manifest, const sol::Element& element) {
  return {element.name, element.type,
          fmt::format("{}.{}-{}", manifest.vendor, manifest.name, manifest.version), "add-on"};
}

// Runs `work` under the usage-data report `operation`; the report receives the outcome.
void Reported(const std::string& operation, const analytics::TargetInfo& target,
              const osn::Client* client, const std::function<void()>& work) {
  // The returned callback is called on either path, with the error or with null. The error is then
  // thrown on, so reporting does not hide a failure from the caller.
  auto finish = analytics::Report(operation, target, client);
  try {
    work();
  } catch (...) {
    errors::NodePtr err = errors::FromCurrentException();
    finish(err);
    errors::Throw(err);
  }
  finish(nullptr);
}

// Creates one element and keeps its status in the instance record. The context is held by
// reference and must outlive the activity, while the element is the activity's own copy.
class createElementActivity : public Activity {
 public:
  createElementActivity(std::string identifier, Context& context, sol::Element element)
      : identifier_(std::move(identifier)), context_(context), element_(std::move(element)) {}
  std::string GetIdentifier() const override { return identifier_; }
  std::string GetOperation() const override {
    return fmt::format("Realizing {} ({})", element_.name,
                       elements::element::GetManifestType(element_.type)->FriendlyName());
  }
  void Run() override {
    Reported("element.create", ElementTarget(context_.manifest, element_), context_.client.get(),
             [&] {
               // If Create throws, the second SetState is not reached, so the record keeps showing
               // the element as in progress.
               auto kind = elements::element::GetManifestType(element_.type);
               SetState(inst::kStatusInProgress);
               auto element_context = context_.BuildElementContext(element_);
               kind->Create(element_context, element_);
               SetState(inst::kStatusReady);
             });
  }

 private:
  // Works on a copy of the current record and hands the whole copy to Update. The record is read
  // again on each call, so the second status change starts from the state that holds after Create.
  void SetState(const std::string& status) {
    inst::Instance record = *context_.instance;
    // A rerun finds the entry of an earlier attempt and changes only its status; a second entry of
    // the same name is not added.
    if (inst::Element* state = record.elements.Find(element_.name)) {
      state->status = status;
    } else {
      record.elements.push_back(inst::Element{element_.name, status, NowText()});
    }
    context_.entity_instance->Update(std::move(record));
  }

  std::string identifier_;
  Context& context_;
  sol::Element element_;
};

// Removes one element and then its entry in the instance record. The entry goes last, so if the
// removal throws, it remains as in progress and a later run can still find the element.
class deleteElementActivity : public Activity {
 public:
  deleteElementActivity(std::string identifier, Context& context, sol::Element element)
      : identifier_(std::move(identifier)), context_(context), element_(std::move(element)) {}
  std::string GetIdentifier() const override { return identifier_; }
  std::string GetOperation() const override {
    return fmt::format("Deleting {} ({})", element_.name,
                       elements::element::GetManifestType(element_.type)->FriendlyName());
  }
  void Run() override {
    Reported("element.delete", ElementTarget(context_.manifest, element_), context_.client.get(),
             [&] {
               // An element without an entry has nothing to remove; returning here is still
               // reported as a success.
               if (context_.instance->elements.Find(element_.name) == nullptr) return;
               auto kind = elements::element::GetManifestType(element_.type);
               inst::Instance record = *context_.instance;
               record.elements.Find(element_.name)->status = inst::kStatusInProgress;
               context_.entity_instance->Update(std::move(record));
               auto element_context = context_.BuildElementContext(element_);
               kind->Remove(element_context, element_);
               // The earlier copy was moved into Update, so the record must be taken again before
               // it is edited.
               record = *context_.instance;
               std::erase_if(record.elements,
                             [&](const inst::Element& e) { return e.name == element_.name; });
               context_.entity_instance->Update(std::move(record));
             });
  }

 private:
  std::string identifier_;
  Context& context_;
  sol::Element element_;
};

// Stands between the delete and create passes: it empties the stored properties, refills them from
// the current inputs and starts with an empty transaction log.
class cleanInstanceActivity : public Activity {
 public:
  cleanInstanceActivity(std::string identifier, Context& context)
      : identifier_(std::move(identifier)), context_(context) {}
  std::string GetIdentifier() const override { return identifier_; }
  std::string GetOperation() const override { return "Cleaning up resources"; }
  void Run() override {
    context_.properties->Clear();
    // BuildActivities has dropped the transaction by the time this runs, so it has to be loaded
    // before Purge can be called on it.
    context_.LoadTransaction();
    context_.transaction->Purge();
    for (const auto& [name, value] : context_.inputs.values()) {
      // A null input leaves its property unset, as the properties were cleared above.
      if (value.is_null()) continue;
      const sol::Input* definition = context_.manifest.inputs.Find(name);
      if (definition != nullptr && definition->secure) {
        context_.properties->SetSecure(name, value);
      } else {
        context_.properties->Set(name, value);
      }
    }
    context_.entity_instance->Update(*context_.instance);
  }

 private:
  std::string identifier_;
  Context& context_;
};

// Drops null activities, so the results of the trigger builders can be passed in without a test at
// each call.
void Add(ActivityList& list, ActivityPtr activity) {
  if (activity) list.push_back(std::move(activity));
}

}  // namespace

// --- Options -------------------------------------------------------------------------------------

void Options::BindFlags(FlagSet& flags) {
  // The defaults of the options below are read from the configuration when the flags are bound, so
  // a configured value holds unless the command line gives another.
  BindOsnFlags(flags);
  BindInputFlags(flags, /*deleted=*/false);
  flags.String(&name, "name", config::GetString("name"), "Name of the instance to be created");
  flags.String(&encryption_key, "encryption-key", config::GetString("encryption-key"),
               "User defined key protecting sensitive data, the same key is also required by "
               "second day operations");
  flags.String(&iso_path, "iso", config::GetString("iso"), "Path to the Solution ISO file");
  flags.String(&scope, "scope", config::GetString("scope"),
               "Comma-separated list of tenants entitled to use the instance");
  flags.Bool(&scope_all, "scope-all", config::GetBool("scope-all"),
             "A flag that signals if the instance should be published to all tenants");
  flags.Bool(&upgrade_if_exist, "or-upgrade", config::GetBool("or-upgrade"),
             "Upgrade instance if it already exist");
}

void Options::Validate() {
  const sol::Manifest& manifest = sol::GetLocalManifest();
  // A trigger failure ends validation at once; the problems found after this point are collected
  // and thrown together, so the user sees them in one go.
  if (auto failure = action::ValidateTriggers(manifest)) throw *failure;
  Errors errs = NewErrorList();
  errs.AddErrors(ValidateOsnFlags());
  if (name.empty()) errs.Add("Flag name is required.");
  sol::InputList definitions = manifest.inputs.FilterForNotDeleted();
  // Definitions are checked only against successfully parsed values. If parsing gave messages,
  // inputs keeps its unparsed content and just those messages are reported.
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
  std::string operation = "create-instance-" + utils::ReplaceAllNonAlphanumericCharacters(name);
  osn::ClientPtr client = CreateOsnClient(operation);
  // The context is created inside the lambda and is released before this call returns, whereas the
  // client outlives it.
  RunThenEndSession(*client, [&] {
    auto context = Context::New(client, name, encryption_key, inputs, *this);
    if (context->IsAgentAddon()) {
      throw errors::New(
          "creating an instance of the agent add-on as the solutions service account needs the "
          "agent road, which this build does not have");
    }
    // The temporary holds a reference to the context and copies of the options, and lives only for
    // this one call.
    RealizeContext(*context, iso_path, scope, scope_all, upgrade_if_exist).Realize();
  });
}

// --- Realization ---------------------------------------------------------------------------------

RealizeContext::RealizeContext(Context& c, std::string iso, std::string s, bool all, bool upgrade)
    : context(c),
      iso_path(std::move(iso)),
      scope(std::move(s)),
      scope_all(all),
      upgrade_if_exist(upgrade) {}

// Decides between upgrade, nothing to do, delegated creation and local creation. The solution and
// instance types are realized before the instance is loaded, and every later decision rests on
// what was loaded.
void RealizeContext::Realize() {
  RunReported("instance.create", context.client.get(), [&] {
    // Instances are found by their strict version: any other would be created again and again.
    semver::Version::ParseStrict(context.manifest.version);
    // This manifest-only check covers all the branches; the full check further down is made only
    // when the work is done locally.
    sol::ValidateIntegrityAndSignatureManifestOnlyOperation();
    context.RealizeSolution(iso_path);
    context.RealizeInstanceTypes();
    context.LoadInstance();
    // The upgrade test has to come before the existence test, which would otherwise return early
    // for a finished instance of an older version.
    if (context.instance) {
      if (isInstanceEligibleForUpgrade()) {
        upgradeExistingInstance();
        return;
      }
    }
    // An instance that is already there counts as success, so repeating the same command is
    // harmless to it.
    if (ValidateInstanceExists()) {
      logging::WithFields({{"name", context.instance_name}})
          .Info("Solution instance already exist");
      return;
    }
    // An empty key selects the delegated road. What follows this block can therefore rely on a key
    // being present.
    if (context.encryption_key.empty()) {
      ValidateInstanceInvocation();
      InvokeCreateInstance();
      return;
    }
    // Both checks precede the purge, so a run they refuse leaves the leftovers untouched.
    ValidateInstance();
    sol::ValidateIntegrityAndSignature();
    context.PurgeInstanceLeftovers();
    RealizeInstance();
  });
}

// Requires an instance that is already loaded. With 1.2.0 registered, a local 1.3.0 is eligible,
// while 1.2.0 or 1.1.0 is not, because the comparison is strict.
bool RealizeContext::isInstanceEligibleForUpgrade() const {
  if (!upgrade_if_exist) return false;
  const inst::Request* last = context.instance->requests.Last();
  if (last == nullptr) return false;
  // An unfinished create is continued or refused by the create path, not upgraded.
  if (last->operation == inst::kOperationCreate && last->status != inst::kStatusReady) {
    return false;
  }
  auto prototype = semver::Version::ParseStrict(PrototypeVersion(context));
  auto current = semver::Version::ParseStrict(context.manifest.version);
  return current > prototype;
}

void RealizeContext::upgradeExistingInstance() {
  throw errors::Newf(
      "instance '{}' is to be upgraded, but the upgrade command is not available in this build",
      context.instance_name);
}

// Any last request other than a create proves that the instance was once created, so even a failed
// one gives true. A create counts only when it is ready: after a failed create the result is false
// and creation is tried again.
bool RealizeContext::ValidateInstanceExists() const {
  if (!context.entity_instance || !context.instance) return false;
  const inst::Request* last = context.instance->requests.Last();
  if (last == nullptr) return false;
  return last->operation != inst::kOperationCreate || last->status == inst::kStatusReady;
}

void RealizeContext::ValidateInstanceInvocation() {
  auto version = context.client->ProductVersion();
  if (version < semver::Version::Parse("10.4.1.0")) {
    throw errors::Newf("encryption key is required to create solution instance on Ostrane {}",
                       version.String());
  }
  if (context.is_solutions_service_account) {
    throw errors::New(
        "operations executed by solutions service account must provide encryption key");
  }
  ValidateInstanceFromCli();
}

// An instance that does not exist yet passes. An existing one passes only if nothing is running
// and its last request is a failed create, which may be retried.
void RealizeContext::ValidateInstanceFromCli() {
  if (!context.instance) return;
  const inst::Instance& record = *context.instance;
  // The last request is dereferenced below, so an empty list must be ruled out first.
  if (record.requests.empty()) {
    throw errors::Newf("instance '{}' is in unexpected state", record.name);
  }
  // All requests are examined, since an older one may still be running behind the last.
  for (const auto& entry : record.requests) {
    if (entry.IsRunning()) {
      throw errors::Newf("instance has a running operation '{}'", entry.operation);
    }
  }
  const inst::Request* last = record.requests.Last();
  if (last->operation == inst::kOperationCreate && last->status == inst::kStatusFailed) return;
  throw errors::Newf("instance '{}' already exist", record.name);
}

// Used when this process does not own the instance. An existing record must then end in a create
// request that is still pending, that is, one waiting to be carried out.
void RealizeContext::ValidateInstanceFromAgent() {
  if (context.encryption_key.empty()) {
    throw errors::New("encryption key is required when executed by solutions service account");
  }
  if (!context.instance) return;
  const inst::Instance& record = *context.instance;
  const inst::Request* last = record.requests.Last();
  if (last == nullptr) throw errors::Newf("instance '{}' is in unexpected state", record.name);
  if (last->status != inst::kStatusPending) {
    throw errors::Newf("expected instance '{}' request status to be {} but was {}", record.name,
                       inst::kStatusPending, last->status);
  }
  if (last->operation != inst::kOperationCreate) {
    throw errors::Newf("expected instance '{}' operation to be {} but was {}", record.name,
                       inst::kOperationCreate, last->operation);
  }
}

void RealizeContext::ValidateInstance() {
  // The organization is needed only if some element of the manifest depends on the landing zone;
  // other solutions pass without it.
  if (!context.organization && elements::HasAnyElementRequiresSLZ(context.manifest)) {
    throw errors::Newf("solutions landing zone is required for solution {}",
                       context.solution_entity_instance
                           ? context.solution_entity_instance->Identifier()
                           : std::string());
  }
  // A retry must use the version the instance was registered with. The versions are compared as
  // text, so any difference in spelling is refused as well.
  if (context.entity_instance) {
    std::string prototype_version = PrototypeVersion(context);
    if (prototype_version != context.manifest.version) {
      throw errors::Newf(
          "solution instance {} was created with version {} while current version is {}",
          context.instance_name, prototype_version, context.manifest.version);
    }
  }
  // Ownership selects the rules: an owner may retry a failed create, while a non-owner must find a
  // pending one.
  if (context.has_instance_ownership) {
    ValidateInstanceFromCli();
  } else {
    ValidateInstanceFromAgent();
  }
}

// Passes the options and inputs on as behavior arguments and follows the task that results. The
// local log level travels along, so the remote side can log in equal detail.
void RealizeContext::InvokeCreateInstance() {
  osn::rde::Arguments arguments;
  arguments["operation"] = "create instance";
  arguments["name"] = context.instance_name;
  arguments["scope"] = scope;
  arguments["scope-all"] = scope_all;
  if (logging::Level() == logging::LogLevel::kTrace) arguments["trace"] = true;
  if (logging::Level() == logging::LogLevel::kDebug) arguments["debug"] = true;
  // The prefix keeps inputs apart from the fixed arguments: an input called "name" becomes
  // "input-name" and does not overwrite the instance name.
  for (const auto& [name, value] : context.inputs.values()) arguments["input-" + name] = value;
  logging::Debug("Invoking create operation");
  std::optional<osn::task::Task> task;
  std::string behavior;
  // A retry invokes the behavior on the existing instance entity. For a first creation there is
  // none yet, so the solution entity receives it.
  if (context.entity_instance) {
    behavior = "invoke";
    task = context.entity_instance->InvokeBehavior(behavior, arguments);
  } else {
    behavior = "createInstance";
    task = context.solution_entity_instance->InvokeBehavior(behavior, arguments);
  }
  if (!task) throw errors::Newf("failed to create instance '{}'", context.instance_name);
  // Tracking gets the same entity and behavior name that were used for the invocation, hence the
  // same choice again.
  if (context.entity_instance) {
    inst::TrackBehaviorInvocation(context.client, context.manifest.vendor, context.manifest.name,
                                  context.instance_name, task->id, context.entity_instance.get(),
                                  behavior);
  } else {
    inst::TrackBehaviorInvocation(context.client, context.manifest.vendor, context.manifest.name,
                                  context.instance_name, task->id,
                                  &*context.solution_entity_instance, behavior);
  }
}

// Does the work in this process. An exception from any step is kept instead of leaving at once, so
// that CommitInstance runs after success and failure alike and has the last word on the outcome.
void RealizeContext::RealizeInstance() {
  errors::NodePtr failure;
  try {
    context.LoadTransaction();
    if (context.instance) {
      auto head = context.transaction->Head();
      // An entry still marked as running comes from an earlier run that did not finish; it is
      // failed before the new request begins.
      if (head && head->IsRunning()) head->Fail(errors::New("timed out").node());
      context.ReuseOrCreateRequest("create");
      // The copy is taken after the request step, so the update below builds on the record as that
      // step left it.
      inst::Instance record = *context.instance;
      record.scope = inst::ParseScope(*context.client, scope, scope_all);
      record.runtime = context.runtime;
      context.entity_instance->Update(std::move(record));
      context.StartInstanceOperation(inst::kOperationCreate, inst::kStatusInProgress);
    } else {
      // Without an instance, log entries under this name belong to no current creation and would
      // make the filter in BuildActivities skip work.
      context.transaction->Purge();
      context.CreateRequest("create", 0);
      context.CreateInstance(inst::kOperationCreate, inst::kStatusInProgress, scope, scope_all);
    }
    // The current request must exist by now, because BuildActivities compares the inputs of the
    // last two requests.
    ActivityList list = BuildActivities();
    // Only the activities left after filtering are added: a total of 2 and a list of 9 give 11.
    context.request->UpdateTotalSteps(context.request->TotalSteps() +
                                      static_cast<int>(list.size()));
    // The watchdog runs only for a request this process owns, and CommitInstance stops it again.
    if (context.has_request_ownership) context.request->StartWatchdogTimer();
    if (context.has_instance_ownership) {
      inst::task::FailAllRunningInstantTasks(context.client, context.manifest.vendor,
                                             context.manifest.name, context.instance_name,
                                             inst::request::ErrCancel().node());
    }
    list.Execute(context);
  } catch (...) {
    failure = errors::FromCurrentException();
  }
  // The outcome may change here: a clean-up step can fail after success, or an error can come back
  // wrapped in another.
  failure = CommitInstance(failure);
  if (failure) errors::Throw(failure);
}

// Returns the activities in execution order. Changed inputs put a full delete pass before the
// create pass; otherwise the activities that the log shows as successful are left out. With two
// recorded elements, the delete pass has at most 2 * 3 + 3 = 9 entries and the create pass, for
// two elements, at most 2 * 3 + 2 = 8.
ActivityList RealizeContext::BuildActivities() {
  ActivityList list;
  list.reserve(context.manifest.elements.size() * 3);
  const sol::TriggerList& global = context.manifest.triggers;
  // The last entry is the current request and the one before it the previous; with a single
  // request there is nothing to compare.
  if (context.requests.size() > 1) {
    const auto& current = context.requests[context.requests.size() - 1];
    const auto& previous = context.requests[context.requests.size() - 2];
    json::Json now = context.DecryptInputs(current->Inputs());
    json::Json before = context.DecryptInputs(previous->Inputs());
    if (now != before) {
      Add(list, context.BuildPreludeTriggersActivity(global, "PreDelete", nullptr, "/delete"));
      const auto& states = context.instance->elements;
      // Deletes in reverse of the recorded order: elements recorded as a, b are removed as b, a,
      // so a later element goes before those it may build on.
      for (auto it = states.rbegin(); it != states.rend(); ++it) {
        const sol::Element* element = context.manifest.elements.Find(it->name);
        // Without its definition in the manifest, neither the type nor the triggers needed for the
        // removal are known.
        if (element == nullptr) throw errors::Newf("element {} does not exist", it->name);
        Add(list, context.BuildPreludeTriggersActivity(element->triggers, "PreDelete", element,
                                                       "/delete"));
        list.push_back(std::make_shared<deleteElementActivity>("/delete/element/" + element->name,
                                                               context, *element));
        Add(list, context.BuildPrologueTriggersActivity(element->triggers, "PostDelete", element,
                                                        "/delete"));
      }
      Add(list, context.BuildPrologueTriggersActivity(global, "PostDelete", nullptr, "/delete"));
      // Comes after the deletions, which still run with the old properties, and before the
      // creations, which need the new inputs.
      list.push_back(std::make_shared<cleanInstanceActivity>("/delete/clean", context));
      // Emptied now, before the first removal: a pass that fails half-way must not leave
      // entries of removed elements as done, or a rerun would skip recreating them.
      if (context.transaction) context.transaction->Purge();
      // With no transaction the filter at the end is skipped, so every element is created anew.
      // The clean activity loads it again later.
      context.transaction.reset();
    }
  }
  // Elements are created in manifest order, each between its own triggers, with the global
  // triggers around the whole pass.
  Add(list, context.BuildPreludeTriggersActivity(global, "PreCreate", nullptr, "/create"));
  for (const auto& element : context.manifest.elements) {
    Add(list,
        context.BuildPreludeTriggersActivity(element.triggers, "PreCreate", &element, "/create"));
    list.push_back(std::make_shared<createElementActivity>("/create/element/" + element.name,
                                                           context, element));
    Add(list,
        context.BuildPrologueTriggersActivity(element.triggers, "PostCreate", &element, "/create"));
  }
  Add(list, context.BuildPrologueTriggersActivity(global, "PostCreate", nullptr, "/create"));
  // Inputs are unchanged here, so a rerun resumes after the work already done.
  if (context.transaction) list = list.FilterOutSuccessfulActivities(context.transaction.get());
  return list;
}

// Settles the transaction, the error triggers, the instance operation and the request, in that
// order, and returns the final outcome. Failures of the log, the request or the purge are
// swallowed, while those of the error triggers or the instance operation become part of the
// result.
errors::NodePtr RealizeContext::CommitInstance(errors::NodePtr err) {
  // Captures err by reference, so the request is finished with the outcome as it stands at the
  // call, not as it was passed in.
  auto at_exit = [&] {
    if (context.has_request_ownership && context.request) {
      try {
        if (context.request->IsWatchdogTimerRunning()) context.request->StopWatchdogTimer();
        context.request->Finish(err);
      } catch (...) {
        // The request's watchdog ends it; the operation's outcome stands.
      }
    }
    // Has its own try block, so the purge is attempted even if finishing the request failed.
    try {
      context.PurgeInstanceLeftovers();
    } catch (...) {
      // A later run purges them again.
    }
  };
  try {
    // The run failed before an instance existed, so there is no operation to complete and only the
    // request and leftovers are handled.
    if (!context.instance) {
      at_exit();
      return err;
    }
    if (context.transaction) {
      try {
        context.CommitTransaction(err);
      } catch (...) {
        // The log is fixed up by the next run; the outcome stands.
      }
      context.transaction.reset();
    }
    // Runs after the transaction has been released, so the error triggers are not part of the
    // committed log.
    if (err) {
      auto on_error =
          context.BuildOnErrorTriggersActivity(context.manifest.triggers, "/create", err);
      if (on_error) {
        try {
          ActivityList{on_error}.Execute(context);
        } catch (...) {
          // Keeps both errors: the trigger's failure becomes the outer one and the original
          // failure its cause.
          errors::ZandrelError wrapped = errors::WrapCurrent();
          wrapped.CausedBy(err);
          err = wrapped.node();
        }
      }
    }
    // An error while completing the operation becomes the outcome, so a run is not announced as
    // successful when its completion could not be recorded.
    if (context.has_instance_ownership) {
      try {
        context.CompleteInstanceOperation(err);
      } catch (...) {
        err = errors::FromCurrentException();
      }
    }
    if (!err) {
      logging::WithFields({{"name", context.instance_name}}).Info("Successfully created instance");
    }
  } catch (...) {
    err = errors::FromCurrentException();
  }
  // Must stay last, since the steps above can still change err.
  at_exit();
  return err;
}

// Both lambdas share ownership of the options, which keeps the fields that the flags are bound to
// alive after this function returns.
std::shared_ptr<Command> NewCreateCommand() {
  auto options = std::make_shared<Options>();
  auto command = std::make_shared<Command>("instance", "Create solution instance in Ostrane");
  options->BindFlags(command->Flags());
  command->SetPreRun([options](Command& owner, Command& executed, const Args& args) {
    // The hook set here stands in for those of the ancestors, so they are run explicitly, and
    // before the execution context is bound.
    TearDownPersistentPreRunE(owner, executed, args);
    options->BindExecutionContext();
  });
  command->SetRun([options](Command&, const Args&) { options->Run(); });
  return command;
}

}  // namespace zandrel::cmd::instance::create
