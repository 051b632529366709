/*
 * Publishes an instance to a new set of tenants, or withdraws it when none are given. The options
 * are checked first, then Realize loads the instance and picks a road by the encryption key:
 * without one it checks the record and hands the work to the server, with one it validates and
 * runs a plan of activities here. The plan's callbacks share one activity list, which has to be
 * built before it is handed out. The new scope is written to the instance record before the
 * operation starts, and the element steps then work from that record.
 */
#include "cmd/instance/publish/publish.hpp"

#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "cmd/next_steps.hpp"
#include "config/registry.hpp"
#include "elements/element/type.hpp"
#include "engine/driver.hpp"
#include "engine/triggers.hpp"
#include "errors/errors.hpp"
#include "instance/request/request.hpp"
#include "logging/logging.hpp"
#include "solution/integrity.hpp"

namespace zandrel::cmd::instance::publish {

namespace inst = ::zandrel::instance;
namespace sol = ::zandrel::solution;

namespace {

// Publishes one element's server object to the tenants of the instance's scope. The element's
// state is left as it is: publishing changes who sees the object, not the object.
class ScopeElementActivity : public engine::Activity {
 public:
  // The publish context is held by reference and the element by value, so the activity must not
  // outlive the PublishContext that built it. Options::Run keeps that object alive until Realize
  // returns.
  ScopeElementActivity(std::string identifier, PublishContext& publish, sol::Element element)
      : identifier_(std::move(identifier)), publish_(publish), element_(std::move(element)) {}

  // Built from the element's name, so the same element has the same identifier in a later run.
  // Changing the pattern would stop a rerun from recognizing steps that are already done.
  std::string GetIdentifier() const override { return identifier_; }
  std::string GetOperation() const override {
    return fmt::format("Publishing {} ({})", element_.name,
                       engine::ElementKindFriendlyName(element_.type));
  }
  void Run() override {
    engine::Context& context = publish_.context;
    const sol::Manifest& m = *context.manifest;
    // The third field names the add-on as vendor.name-version: vendor "acme", name "crm" and
    // version "1.2.0" give "acme.crm-1.2.0".
    analytics::TargetInfo target{element_.name, element_.type,
                                 fmt::format("{}.{}-{}", m.vendor, m.name, m.version), "add-on"};
    analytics::RunReported("element.publish", target, context.client.get(), [&] {
      // An element the instance never made has nothing to publish.
      if (context.instance->elements.Find(element_.name) != nullptr) {
        auto kind = elements::element::GetManifestType(element_.type);
        auto element_context = context.BuildElementContext(element_);
        kind->Run(elements::element::Operation::kPublishToTenants, element_context);
      }
    });
  }

 private:
  std::string identifier_;
  PublishContext& publish_;
  sol::Element element_;
};

}  // namespace

// --- Options -------------------------------------------------------------------------------------

void Options::BindFlags(FlagSet& flags) {
  BindOsnFlags(flags);
  BindNameFlag(flags);
  // The configured value is passed along with the flag, as for scope-all below, so a scope can be
  // set without appearing on the command line. Validate sees just the resulting values, not where
  // they came from.
  flags.String(&scope, "scope", config::GetString("scope"),
               "Comma separated list of tenant names or ids");
  flags.Bool(&scope_all, "scope-all", config::GetBool("scope-all"),
             "Flag giving the option to publish to all tenants");
  BindEncryptionKeyFlag(flags);
}

void Options::Validate() {
  ValidateLocalTriggers();
  // Name errors and the scope conflict are gathered in one list and thrown together, so one run
  // reports both.
  Errors errs = ValidateNameFlags();
  if (!scope.empty() && scope_all) errs.Add("Both tenant list and all tenants flag are specified.");
  errs.ThrowIfAny();
}

void Options::Run() {
  Validate();
  // The PublishContext is a temporary with its own copy of the scope; it lives until the end of
  // the full expression, which covers the whole of Realize.
  RunInstanceOperation("publish-instance", [&](engine::Context& context) {
    NoteWayOutOnFailure(context, [&] { PublishContext(context, scope, scope_all).Realize(); });
  });
}

// --- Realization ---------------------------------------------------------------------------------

void PublishContext::Realize() {
  analytics::RunReported("instance.scope", std::nullopt, context.client.get(), [&] {
    if (!LoadExistingInstance(context)) return;
    if (scope.empty() && !scope_all) {
      // Kept on purpose: it is how an instance is withdrawn from its tenants.
      logging::WithFields({{"name", context.instance_name}})
          .Warn(
              "Neither scope nor scope-all is given: the instance is withdrawn from every tenant "
              "and stays published to the solutions landing zone only");
    }
    // An empty key selects the server road, which returns before any local integrity check,
    // settling or plan.
    if (context.encryption_key.empty()) {
      ValidateInstanceInvocation();
      InvokePublishInstance();
      return;
    }
    sol::ValidateIntegrityAndSignature();
    // Finished requests are settled before ValidateInstance, because its checks read the request
    // history and would otherwise judge it by outdated entries.
    context.SettleCompletedRequests();
    ValidateInstance();
    PublishInstance();
  });
}

void PublishContext::ValidatePublishable() {
  ValidateNoPendingUpgrade(context);
  if (context.instance->requests.IsPartlyCreated()) {
    throw errors::New("cannot publish partially created instance");
  }
}

// Unlike ValidateInstance, this checks no encryption key, as there is none on this road, and it
// names no operation when it asks whether one is running. An empty history is refused before the
// checks that depend on it.
void PublishContext::ValidateInstanceInvocation() {
  ValidateInvocationAllowed(context);
  const inst::Instance& record = *context.instance;
  if (record.requests.empty()) {
    throw errors::Newf("instance '{}' is in unexpected state", context.instance_name);
  }
  context.ValidateNoRunningOperation();
  ValidatePublishable();
}

void PublishContext::InvokePublishInstance() {
  osn::rde::Arguments arguments = InvocationArguments(context, "publish instance");
  // Both values are sent even when empty or false, so a withdrawal reaches the server as an
  // explicit empty scope.
  arguments["scope"] = scope;
  arguments["scope-all"] = scope_all;
  logging::Debug("Invoking publish operation");
  InvokeAndTrack(context, *context.entity_instance, "invoke", arguments,
                 fmt::format("failed to publish instance '{}'", context.instance_name));
}

void PublishContext::ValidateInstance() {
  if (!context.properties->ValidateEncryption()) {
    throw errors::Newf("invalid encryption key for instance '{}'", context.instance_name);
  }
  const inst::Instance& record = *context.instance;
  if (record.requests.empty()) {
    throw errors::Newf("instance '{}' is in unexpected state", context.instance_name);
  }
  // The check for a running operation applies to the owner alone. A caller without ownership goes
  // straight on to ValidatePublishable, which binds both.
  if (context.has_instance_ownership) context.ValidateNoRunningOperation(inst::kOperationPublish);
  ValidatePublishable();
}

void PublishContext::PublishInstance() {
  engine::Plan plan;
  plan.request_operation = "publish";
  plan.instance_operation = inst::kOperationPublish;
  plan.log = engine::LogHandling::kLoadFresh;
  // Matches the start of the identifiers given to the activities in BuildActivities; keep the two
  // in step.
  plan.on_error_prefix = "/publish";
  plan.stale_task_error = &inst::request::ErrTimeout();
  plan.success_message = "Successfully published instance";
  engine::ActivityList list;
  // The callbacks capture the local list by reference. It stays empty until prepare has run, so
  // asking for the activities earlier would yield a plan with no steps.
  plan.prepare = [&] { list = BuildActivities(); };
  // Saved with the operation's start.
  plan.before_start = [&] {
    // The old scope is replaced, not merged: going from tenants A and B to "B" leaves just B. This
    // has to happen before the element steps, which publish to the scope held by the instance.
    context.instance->scope = inst::ParseScope(*context.client, scope, scope_all);
  };
  plan.activities = [&] { return list; };
  RunPlan(context, std::move(plan));
}

// Steps follow the manifest's order between the global triggers. With a scoped A and an unscoped B
// the order is global PreScope, A's PreScope, "/publish/element/A", A's PostScope, global
// PostScope.
engine::ActivityList PublishContext::BuildActivities() {
  engine::ActivityList list;
  const sol::TriggerList& global = context.manifest->triggers;
  AppendIfAny(list, BuildPreludeTriggersActivity(context, global, "PreScope", nullptr, "/publish"));
  for (const auto& element : context.manifest->elements) {
    // A kind without a scope drops out entirely: the element's own PreScope and PostScope triggers
    // are skipped with it.
    if (!elements::element::GetManifestType(element.type)->HasScope()) continue;
    AppendElementSteps(
        context, list, "/publish", element, "PreScope",
        std::make_shared<ScopeElementActivity>("/publish/element/" + element.name, *this, element),
        "PostScope");
  }
  AppendIfAny(list,
              BuildPostEventTriggersActivity(context, global, "PostScope", nullptr, "/publish"));
  return list;
}

std::shared_ptr<Command> NewPublishCommand() {
  return NewInstanceCommand<Options>("Publish instance");
}

}  // namespace zandrel::cmd::instance::publish
