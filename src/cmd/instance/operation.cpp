/*
 * Supplies the stages that instance commands have in common: binding and checking flags, opening a
 * session, refusing instances an operation cannot work on, and the element steps that plans are
 * made of. A command validates its options first, which swaps the raw inputs for parsed ones, and
 * then gives its work to RunInstanceOperation, which builds a context from them. Flag and input
 * problems are gathered into one error, while the checks on a context throw at the first problem.
 * The element steps share that context and save progress by updating a copy of its instance record
 * through the entity.
 */
#include "cmd/instance/operation.hpp"

#include <fmt/format.h>

#include "action/validate.hpp"
#include "analytics/analytics.hpp"
#include "config/registry.hpp"
#include "elements/element/type.hpp"
#include "elements/elements.hpp"
#include "instance/upgrade_state.hpp"
#include "json/time.hpp"
#include "logging/logging.hpp"
#include "semver/semver.hpp"
#include "solution/integrity.hpp"
#include "utils/clock.hpp"
#include "utils/text.hpp"

namespace zandrel::cmd::instance {

namespace inst = ::zandrel::instance;
namespace sol = ::zandrel::solution;

namespace {

analytics::TargetInfo ElementTarget(const sol::Manifest& manifest, const sol::Element& element) {
  // Vendor `v`, name `app` and version `1.2.0` give "v.app-1.2.0" as the third field.
  return {element.name, element.type,
          fmt::format("{}.{}-{}", manifest.vendor, manifest.name, manifest.version), "add-on"};
}

std::string FriendlyName(const sol::Element& element) {
  return elements::element::GetManifestType(element.type)->FriendlyName();
}

class CreateElementActivity : public engine::Activity {
 public:
  // The activity owns its copy of the element but only refers to the context, which must therefore
  // outlive the activity list.
  CreateElementActivity(std::string identifier, engine::Context& context, sol::Element element)
      : identifier_(std::move(identifier)), context_(context), element_(std::move(element)) {}
  std::string GetIdentifier() const override { return identifier_; }
  std::string GetOperation() const override {
    return fmt::format("Realizing {} ({})", element_.name, FriendlyName(element_));
  }
  void Run() override {
    const analytics::TargetInfo target = ElementTarget(*context_.manifest, element_);
    analytics::RunReported("element.create", target, context_.client.get(), [&] {
      auto kind = elements::element::GetManifestType(element_.type);
      // Saved before the element's kind does its work. If that work throws, the READY line is not
      // reached and the record goes on showing the element as in progress.
      SetState(inst::kStatusInProgress);
      auto element_context = context_.BuildElementContext(element_);
      kind->Run(elements::element::Operation::kCreate, element_context);
      SetState(inst::kStatusReady);
    });
  }

 private:
  void SetState(const std::string& status) {
    // Works on a copy and passes it to Update, so the shared record is not edited in place.
    inst::Instance record = *context_.instance;
    if (inst::Element* state = record.elements.Find(element_.name)) {
      state->status = status;
    } else {
      // Reached only when the element has no state yet. Later calls change just the status, so the
      // timestamp stays that of the first entry and a repeated run adds no duplicate.
      record.elements.push_back(
          inst::Element{element_.name, status, json::FormatRfc3339Nano(utils::Now())});
    }
    context_.entity_instance->Update(std::move(record));
  }

  std::string identifier_;
  engine::Context& context_;
  sol::Element element_;
};

class DeleteElementActivity : public engine::Activity {
 public:
  DeleteElementActivity(std::string identifier, engine::Context& context, sol::Element element)
      : identifier_(std::move(identifier)), context_(context), element_(std::move(element)) {}
  std::string GetIdentifier() const override { return identifier_; }
  std::string GetOperation() const override {
    return fmt::format("Deleting {} ({})", element_.name, FriendlyName(element_));
  }
  void Run() override {
    const analytics::TargetInfo target = ElementTarget(*context_.manifest, element_);
    analytics::RunReported("element.delete", target, context_.client.get(), [&] {
      if (context_.instance->elements.Find(element_.name) == nullptr) return;
      auto kind = elements::element::GetManifestType(element_.type);
      inst::Instance record = *context_.instance;
      // Find cannot return null here: the copy was taken from the record that was tested just
      // above. Should the removal below throw, the entry stays, so a later run will not skip the
      // element.
      record.elements.Find(element_.name)->status = inst::kStatusInProgress;
      context_.entity_instance->Update(std::move(record));
      auto element_context = context_.BuildElementContext(element_);
      kind->Run(elements::element::Operation::kRemove, element_context);
      // Read again because the first copy was moved away, and because the removal may have changed
      // the instance's record in the meantime.
      record = *context_.instance;
      std::erase_if(record.elements,
                    [&](const inst::Element& e) { return e.name == element_.name; });
      context_.entity_instance->Update(std::move(record));
    });
  }

 private:
  std::string identifier_;
  engine::Context& context_;
  sol::Element element_;
};

}  // namespace

// --- Options -------------------------------------------------------------------------------------

void InstanceOptions::BindInstanceFlags(FlagSet& flags, bool deleted_inputs) {
  BindOsnFlags(flags);
  BindInputFlags(flags, deleted_inputs);
  BindNameFlag(flags);
  BindEncryptionKeyFlag(flags);
}

void InstanceOptions::BindNameFlag(FlagSet& flags) {
  flags.String(&name, "name", config::GetString("name"), "Name of the instance to be created");
}

void InstanceOptions::BindEncryptionKeyFlag(FlagSet& flags) {
  flags.String(&encryption_key, "encryption-key", config::GetString("encryption-key"),
               "User defined key protecting sensitive data, the same key is also required by "
               "second day operations");
  flags.HideDefault("encryption-key");  // help shows no secret
}

void InstanceOptions::BindNameAndKeyFlags(FlagSet& flags) {
  BindOsnFlags(flags);
  BindNameFlag(flags);
  BindEncryptionKeyFlag(flags);
}

Errors InstanceOptions::ValidateNameFlags() const {
  Errors errs = NewErrorList();
  errs.AddErrors(ValidateOsnFlags());
  if (name.empty()) errs.Add("Flag name is required.");
  return errs;
}

void InstanceOptions::ValidateInstanceOptions(const sol::InputList& definitions,
                                              bool check_values) {
  // Throws on its own, before the gathering of flag and input problems begins.
  ValidateLocalTriggers();
  Errors errs = ValidateNameFlags();
  // Values are checked only once all of them parse. After a parse failure the bound inputs stay as
  // they were, and the messages join those about flags, so a missing name and an unreadable input
  // are reported together.
  auto [parsed, messages] = inputs.Parse(definitions);
  if (!messages.IsEmpty()) {
    errs.AddErrors(messages);
  } else {
    inputs = std::move(parsed);
    if (check_values) errs.AddErrors(inputs.Validate(definitions));
  }
  errs.ThrowIfAny();
}

void InstanceOptions::RunInstanceOperation(const std::string& operation,
                                           const std::function<void(engine::Context&)>& work) {
  // One client serves every start; only the context is rebuilt, so nothing read by an abandoned
  // start carries over.
  osn::ClientPtr client =
      CreateOsnClient(operation + "-" + utils::ReplaceAllNonAlphanumericCharacters(name));
  RunThenEndSession(*client, [&] {
    // Another run that ended while this one waited for it changed what this one had read: it
    // starts over from its loads, a few times at most.
    constexpr int kStarts = 5;
    for (int start = 1;; ++start) {
      auto context = engine::Context::New(client, name, encryption_key, inputs, *this);
      try {
        work(*context);
        return;
      } catch (const std::exception& e) {
        // Any other error leaves at once with its original type. With kStarts at 5, the fifth
        // start's failure is rethrown too, which allows four restarts.
        if (!engine::IsOtherRunEnded(e) || start == kStarts) throw;
      }
      logging::WithFields({{"name", name}})
          .Info("Another run of the instance ended meanwhile; reading the instance again");
    }
  });
}

// --- Checks --------------------------------------------------------------------------------------

void ValidateLocalTriggers() {
  if (auto failure = action::ValidateTriggers(sol::GetLocalManifest())) throw *failure;
}

std::string PrototypeVersion(const engine::Context& context) {
  const sol::Solution& prototype = context.RequireInstancePrototype();
  if (!prototype.manifest) {
    // Reads context.instance, so the instance must have been loaded before this function is
    // called.
    throw errors::Newf("solution {} of instance '{}' has no manifest", context.instance->prototype,
                       context.instance_name);
  }
  return prototype.manifest->version;
}

void ValidateInstanceVersion(const engine::Context& context) {
  std::string version = PrototypeVersion(context);
  if (version != context.manifest->version) {
    throw errors::Newf(
        "solution instance {} was created with version {} while current version is {}",
        context.instance_name, version, context.manifest->version);
  }
}

void ValidateInvocationAllowed(const engine::Context& context) {
  const auto& version = context.client->ProductVersion();
  if (version < semver::Version::Parse("10.4.1.0")) {
    throw errors::Newf("encryption key is required to create solution instance on Ostrane {}",
                       version.String());
  }
  if (context.is_solutions_service_account) {
    throw errors::New(
        "operations executed by solutions service account must provide encryption key");
  }
}

void ValidateLandingZone(const engine::Context& context) {
  // A null organization counts as no landing zone, so the organization must be loaded before this
  // check if an element of the manifest needs one.
  if (context.organization || !elements::HasAnyElementRequiresSLZ(*context.manifest)) return;
  throw errors::Newf("solutions landing zone is required for solution {}",
                     context.solution_entity_instance
                         ? context.solution_entity_instance->Identifier()
                         : std::string());
}

void ValidateNoPendingUpgrade(const engine::Context& context) {
  // The raw map: the bag's listing leaves out the tool's own keys.
  if (context.instance && context.instance->properties &&
      inst::GetUpgradeState(*context.instance->properties)) {
    throw errors::Newf("instance '{}' has a pending upgrade operation", context.instance_name);
  }
}

// --- The no-key road -----------------------------------------------------------------------------

void AddLogLevelArgument(osn::rde::Arguments& arguments) {
  // At most one of the two arguments is set: trace level does not add "debug", and the remaining
  // levels add nothing.
  if (logging::Level() == logging::LogLevel::kTrace) {
    arguments["trace"] = true;
  } else if (logging::Level() == logging::LogLevel::kDebug) {
    arguments["debug"] = true;
  }
}

osn::rde::Arguments InvocationArguments(const engine::Context& context,
                                        const std::string& operation) {
  osn::rde::Arguments arguments;
  arguments["operation"] = operation;
  arguments["name"] = context.instance_name;
  AddLogLevelArgument(arguments);
  // The prefix keeps inputs apart from the arguments above: an input called `name` travels as
  // "input-name" and does not overwrite the instance's name. Null values are passed on too, unlike
  // in StoreInputs.
  for (const auto& [input, value] : context.inputs.values()) arguments["input-" + input] = value;
  return arguments;
}

// --- Steps ---------------------------------------------------------------------------------------

void AppendIfAny(engine::ActivityList& list, engine::ActivityPtr activity) {
  if (activity) list.push_back(std::move(activity));
}

engine::ActivityPtr NewCreateElementActivity(std::string identifier, engine::Context& context,
                                             sol::Element element) {
  return std::make_shared<CreateElementActivity>(std::move(identifier), context,
                                                 std::move(element));
}

engine::ActivityPtr NewDeleteElementActivity(std::string identifier, engine::Context& context,
                                             sol::Element element) {
  return std::make_shared<DeleteElementActivity>(std::move(identifier), context,
                                                 std::move(element));
}

void StoreInputs(engine::Context& context) {
  for (const auto& [name, value] : context.inputs.values()) {
    // Skipping a null leaves whatever the bag already holds under that name.
    if (value.is_null()) continue;
    const sol::Input* definition = context.manifest->inputs.Find(name);
    // Only an input that the manifest declares secure goes through SetSecure; the definition is
    // looked up by name and may be absent.
    if (definition != nullptr && definition->secure) {
      context.properties->SetSecure(name, value);
    } else {
      context.properties->Set(name, value);
    }
  }
}

// --- The start of an operation ---

bool LoadExistingInstance(engine::Context& context) {
  ::zandrel::solution::ValidateIntegrityAndSignatureManifestOnlyOperation();
  context.LoadSolution();
  context.RealizeInstanceTypes();
  // Without a solution the instance is not looked up at all, and the same warning and false result
  // follow as for a missing instance.
  if (context.solution) context.LoadInstance();
  if (!context.instance) {
    const ::zandrel::solution::Manifest& m = *context.manifest;
    logging::Warn(fmt::format("Instance '{}' does not exist for solution {}", context.instance_name,
                              fmt::format("{}.{}-{}", m.vendor, m.name, m.version)));
    return false;
  }
  // Loaded last, only once the instance is known to exist. ValidateLandingZone depends on the
  // organization, so it belongs after this call.
  context.LoadSolutionsOrganization();
  return true;
}

}  // namespace zandrel::cmd::instance
