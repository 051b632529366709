// The agent run: loading and checks, the argument sets, the dispatch on the handed-over
// operation, its validations and its completion.
#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "cmd/instance/agent/agent.hpp"
#include "cmd/instance/cancel/cancel.hpp"
#include "cmd/instance/upgrade/upgrade.hpp"
#include "cmd/osn_client_options.hpp"
#include "config/registry.hpp"
#include "crypto/cipher.hpp"
#include "crypto/encoding.hpp"
#include "elements/elements.hpp"
#include "engine/driver.hpp"
#include "instance/request/request.hpp"
#include "instance/upgrade_state.hpp"
#include "solution/integrity.hpp"

namespace zandrel::cmd::instance::agent {

namespace inst = ::zandrel::instance;
namespace sol = ::zandrel::solution;

namespace {

// The reference points into the given collection, so it ends when that collection is replaced.
// LoadInstanceArguments therefore copies each text out before it resets context.inputs. A null
// value counts as missing, while an empty text passes.
const json::Json& RequireTextInput(const engine::InputCollection& inputs, const std::string& name) {
  const json::Json* value = inputs.Find(name);
  if (value == nullptr || value->is_null()) {
    throw errors::Newf("agent input '{}' is required", name);
  }
  if (!value->is_string()) throw errors::Newf("agent input '{}' must be a text", name);
  return *value;
}

// The incoming argument set. Neither the text nor the JSON reader's message (which quotes the
// text) may reach an error: the set carries the user's key and secure inputs.
json::Json DecodeArgumentSet(const std::string& text) {
  crypto::Bytes bytes;
  try {
    bytes = crypto::Base64Decode(text);
  } catch (const std::exception& e) {
    throw errors::Wrapf(e, "cannot decode agent input 'arguments'");
  }
  json::Json parsed;
  try {
    parsed = json::Json::parse(crypto::AsText(bytes));
  } catch (const json::Json::parse_error& e) {
    // Just the offset is taken from the reader's exception; its what() text would quote the input.
    throw errors::Newf("agent input 'arguments' is not valid JSON (syntax error at byte {})",
                       e.byte);
  }
  // A bare number or a list is valid JSON too, and the member loop in LoadInstanceArguments needs
  // names. The text [1] is refused here with "not array".
  if (!parsed.is_object()) {
    throw errors::Newf("agent input 'arguments' must hold a JSON object, not {}",
                       parsed.type_name());
  }
  return parsed;
}

// Names the member and the type found but leaves the value out, since the member may be the
// encryption key.
[[noreturn]] void WrongType(const std::string& member, const char* expected,
                            const json::Json& value) {
  throw errors::Newf("argument set member '{}' must be {}, not {}", member, expected,
                     value.type_name());
}

// An empty setting counts as not set. The result encrypts the agent's own properties in
// LoadAgentState and is separate from the instance's encryption key.
std::string Passphrase() {
  std::string value = config::GetString(kPassphraseSetting);
  return value.empty() ? kDefaultPassphrase : value;
}

}  // namespace

// Scope and scope_all are starting values: members of the same meaning in the argument set replace
// them in LoadInstanceArguments.
RealizeContext::RealizeContext(engine::Context& c, std::string s, bool all)
    : context(c), scope(std::move(s)), scope_all(all) {}

// --- Loading ---------------------------------------------------------------------------------

void RealizeContext::Realize() {
  analytics::RunReported("agent.invoke", std::nullopt, context.client.get(), [&] {
    sol::ValidateIntegrityAndSignature();
    // The agent's own manifest and inputs are put aside before anything else is loaded.
    // LoadInstanceArguments clears context.inputs, and the target solution is then loaded into
    // this same context; LoadAgentState later reads the agent's values from here.
    agent.manifest = context.manifest;
    agent.inputs = context.inputs;
    agent.resources = NewAgentResourceStore();
    LoadInstanceArguments();
    std::string target = solution_identifier.String();
    context.LoadSolutionByName(target);
    if (!context.solution_entity_instance) throw errors::Newf("solution {} does not exist", target);
    context.LoadSolutionsOrganization();
    context.RealizeInstanceTypes();
    context.LoadInstance();
    context.PurgeInstanceLeftovers();
    ValidateLandingZone(context);
    // The key may come from the context or from the argument set, so it can be judged only after
    // the set is read. Past this point every operation can count on a key that is not empty,
    // though not yet on a correct one.
    if (context.encryption_key.empty()) throw errors::New("encryption key is required");
    Dispatch();
  });
}

// Reads two layers: three plain inputs that name the target solution, and one base64 text with the
// JSON set for the operation. Members absent from the set leave the instance name, key, operation
// and scope as they were.
void RealizeContext::LoadInstanceArguments() {
  solution_identifier.name = RequireTextInput(context.inputs, "name").get<std::string>();
  solution_identifier.vendor = RequireTextInput(context.inputs, "vendor").get<std::string>();
  solution_identifier.version = RequireTextInput(context.inputs, "version").get<std::string>();
  json::Json set =
      DecodeArgumentSet(RequireTextInput(context.inputs, "arguments").get<std::string>());
  // All four inputs have been copied by now, so the collection can go. Without the reset the
  // agent's own inputs would mix with those of the instance.
  context.inputs = engine::InputCollection();
  // A set without a "context" member then runs with the defaults instead of values left from the
  // agent's own start.
  context.execution = ExecutionContext{};
  // Members with no branch here are passed over without an error, so a set written by
  // BuildArguments, with its host, port and token, can be read as well. The last branch accepts
  // the prefix at position 0 alone: "input-size" becomes the input "size", while "my-input-size"
  // is ignored.
  for (const auto& [member, value] : set.items()) {
    if (member == "name") {
      if (!value.is_string()) WrongType(member, "a text", value);
      context.instance_name = value.get<std::string>();
    } else if (member == "encryption-key") {
      if (!value.is_string()) WrongType(member, "a text", value);
      context.encryption_key = value.get<std::string>();
    } else if (member == "operation") {
      if (!value.is_string()) WrongType(member, "a text", value);
      operation = value.get<std::string>();
    } else if (member == "scope") {
      if (!value.is_string()) WrongType(member, "a text", value);
      scope = value.get<std::string>();
    } else if (member == "scope-all") {
      if (!value.is_boolean()) WrongType(member, "a boolean", value);
      scope_all = value.get<bool>();
    } else if (member == "context") {
      if (!value.is_object()) WrongType(member, "an object", value);
      json::FromJson(value, context.execution);
    } else if (member.rfind("input-", 0) == 0) {
      // Kept as the reader gives it: a whole number goes out again as the same number.
      context.inputs.Set(member.substr(6), value);
    }
  }
}

// The counterpart of LoadInstanceArguments: both use the same member names and the same "input-"
// prefix, so a change to one needs the other changed too. The result is encoded, not encrypted,
// and holds the access token and the encryption key, so it must stay out of logs and errors.
std::string RealizeContext::BuildArguments() const {
  const osn::Client& client = *context.client;
  json::Json set = json::Json::object();
  set["host"] = client.Host();
  set["port"] = client.Port();
  set["auth-token"] = client.AccessToken();
  set["api-version"] = client.ApiVersion();
  set["accept"] = true;
  set["no-progress"] = true;
  set["log-format"] = "json";
  set["encryption-key"] = context.encryption_key;
  // Exactly one of the two flags is set, whatever this run's level is: trace is passed on as
  // trace, and every other level becomes debug.
  if (logging::Level() == logging::LogLevel::kTrace) {
    set["trace"] = true;
  } else {
    set["debug"] = true;
  }
  if (!client.Certificates().empty()) set["certificate"] = client.Certificates();
  set["name"] = context.instance_name;
  set["operation"] = operation;
  set["scope"] = scope;
  set["scope-all"] = scope_all;
  set["context"] = json::ToJson(context.execution);
  // The prefix keeps inputs apart from the set's own members. An input called "scope" goes out as
  // "input-scope" and cannot overwrite the "scope" written above.
  for (const auto& [name, value] : context.inputs.values()) set["input-" + name] = value;
  std::string text;
  try {
    // dump() throws when a string is not valid UTF-8, which an input value or a name can cause.
    text = set.dump();
  } catch (const json::Json::exception& e) {
    // The reader's message would quote a byte of the set.
    throw errors::Newf("argument set cannot be encoded as JSON (error {})", e.id);
  }
  return crypto::Base64Encode(crypto::AsBytes(text));
}

// --- Dispatch ---------------------------------------------------------------------------------

void RealizeContext::Dispatch() {
  // The texts are compared whole and with case. Whatever matches none of them is taken as a
  // declared operation of the solution, and InvokeInstance rejects it if it is not one.
  if (operation == "create instance") return CreateInstance();
  if (operation == "delete instance") return DeleteInstance();
  if (operation == "publish instance") return PublishInstance();
  if (operation == "upgrade instance") return UpgradeInstance();
  if (operation == "rollback instance" || operation == "rollback instance upgrade") {
    return RollbackInstance();
  }
  if (operation == "cancel instance") return CancelInstance();
  // With an empty filter the request held by the context is retried; the two calls below look for
  // the last failed request of one kind.
  if (operation == "retry instance") return RetryInstanceRequest("");
  if (operation == "retry instance upgrade") return RetryInstanceRequest("upgrade");
  if (operation == "retry instance rollback") return RetryInstanceRequest("rollback");
  InvokeInstance();
}

void RealizeContext::CancelInstance() {
  // Having nothing to cancel is a warning and a normal end of the run, here and in the next check.
  // Both checks must pass before the call below, which uses the instance and the request without
  // testing them.
  if (!context.instance) {
    logging::Warnf("Instance '{}' does not exist", context.instance_name);
    return;
  }
  if (!context.request || !context.request->IsRunning()) {
    logging::Warnf("Instance '{}' does not have any running requests", context.instance->name);
    return;
  }
  // The wait of `cancel instance`; a carrier that died (its appliance's run may go on) leaves
  // the instance neither ready nor failed, and the cancel fails it so that it can be retried.
  cancel::RealizeContext(context).CancelInstance();
}

// --- Validations ------------------------------------------------------------------------------

void RealizeContext::ValidateCommon() {
  // Needs a loaded instance, which both callers test first.
  const inst::Instance& record = *context.instance;
  // The key is tried only against a record that carries a check value; a record without one gets
  // past this step with any key.
  if (record.HasEncryptionKeyCheck() && !context.properties->ValidateEncryption()) {
    throw errors::Newf("provided encryption key for instance '{}' is not valid",
                       context.instance_name);
  }
  // The partial-state and rollback checks that follow in the callers draw their answers from the
  // request history, so a record with no entries is turned away.
  if (record.requests.empty()) {
    throw errors::Newf("instance '{}' is in unexpected state", context.instance_name);
  }
  context.ValidateNoRunningOperation();
}

void RealizeContext::ValidateCreateInstance() {
  // No record is the plain case of a first creation. With a record, creation may go on only if
  // each create entry has failed: a history of one failed create passes, and a failed create
  // followed by a ready one is refused.
  if (!context.instance) return;
  ValidateCommon();
  for (const auto& entry : context.instance->requests) {
    if (entry.operation == inst::kOperationCreate && entry.status != inst::kStatusFailed) {
      throw errors::Newf("instance '{}' already exist", context.instance_name);
    }
  }
}

void RealizeContext::ValidateExisting() {
  if (!context.instance) {
    throw errors::Newf("instance '{}' does not exist for solution {}", context.instance_name,
                       solution_identifier.String());
  }
  ValidateCommon();
}

namespace {

// The word goes straight into the message, as in "cannot upgrade partially deleted instance". A
// partly deleted record is reported as such before the creation test is made.
void ValidateNotPartial(const inst::Instance& record, const char* word) {
  if (record.requests.IsPartlyDeleted()) {
    throw errors::Newf("cannot {} partially deleted instance", word);
  }
  if (record.requests.IsPartlyCreated()) {
    throw errors::Newf("cannot {} partially created instance", word);
  }
}

}  // namespace

void RealizeContext::ValidateUpgradeInstance() {
  if (!context.solution_entity_instance) {
    throw errors::Newf("solution {} does not exist", solution_identifier.String());
  }
  // Must run before the next line, which dereferences the instance.
  ValidateExisting();
  ValidateNotPartial(*context.instance, "upgrade");
}

void RealizeContext::ValidateRollbackInstance() {
  ValidateExisting();
  const inst::Instance& record = *context.instance;
  ValidateNotPartial(record, "rollback");
  // Rollback undoes a failed upgrade, so the history must hold one. The upgrade state it needs is
  // checked later, in the before_execute hook of RollbackInstance.
  if (record.requests.FindNewestFailedUpgrade() == nullptr) {
    throw errors::Newf("instance '{}' must be in failed state to rollback", context.instance_name);
  }
}

// --- Operations -------------------------------------------------------------------------------

engine::Plan RealizeContext::NewPlan(const std::string& word, const std::string& instance_operation,
                                     bool runs_appliance) {
  // Builds what all operations share; the callers then replace or add hooks before they hand the
  // plan to RunPlan. The hooks capture this object, so it has to outlive the run. When
  // runs_appliance is false the plan has no activities and its before_execute answers false.
  engine::Plan plan;
  plan.request_operation = word;
  plan.instance_operation = instance_operation;
  // The appliance carries the operation out; the instance waits for it.
  plan.start_status = inst::kStatusPending;
  plan.log = engine::LogHandling::kNone;
  // This run hands the operation over; it carries no one else's.
  plan.accepts_handover = false;
  plan.stale_task_error = &inst::request::ErrTimeout();
  // The list is built when the hook is called and not along with the plan, because the agent's
  // properties and resources do not exist yet at this point.
  plan.activities = [this, runs_appliance] {
    return runs_appliance ? BuildAgentActivities() : engine::ActivityList{};
  };
  // LoadAgentState goes first, as it also sets agent.properties, which after_failure takes as the
  // sign that there may be an appliance to remove.
  plan.before_execute = [this, runs_appliance] {
    if (!runs_appliance) return false;
    LoadAgentState();
    // Whatever an earlier run left of the appliance goes first.
    NewCleanActivity()->Run();
    return true;
  };
  plan.after_failure = [this] {
    // A run that failed before its steps has no agent state and made no appliance.
    if (!agent.properties) return;
    // A failed removal is logged and swallowed, so that it does not take the place of the error
    // that made the operation fail.
    try {
      NewCleanActivity()->Run();
    } catch (const std::exception& e) {
      logging::WithFields({{"error", std::string(e.what())}})
          .Warn("Failed to remove the agent VM after the failed operation");
    }
  };
  return plan;
}

// The two hooks work as a pair through remove_marker_: the first sets it when the operation has
// succeeded, and the second acts on it when the record is changed. After a failure the flag is not
// set here and the upgrade state stays, which a later rollback needs.
void RealizeContext::RemoveMarkerOnSuccess(engine::Plan& plan) {
  plan.before_completion = [this](const errors::NodePtr& err) {
    if (err) return;
    if (context.properties) upgrade::UpdateUpgradeStateProperty(*context.properties, std::nullopt);
    remove_marker_ = true;
  };
  // Part of the completion's own change: a re-read after a conflict cannot restore it.
  plan.completion_change = [this](inst::Instance& record) {
    if (!remove_marker_) return;
    // The map is held by a shared pointer, so erasing in place would change it for every other
    // holder. The copy is changed and then put in its place.
    auto copy = std::make_shared<inst::PropertyMap>(*record.properties);
    copy->erase(std::string(inst::kUpgradeStateKey));
    record.properties = copy;
  };
}

// Decides whether delete, publish and declared operations start the appliance at all. An instance
// with no element records gets a plan without activities, so no appliance is made for it. A
// missing instance gives false.
bool RealizeContext::HasElementStates() const {
  return context.instance && !context.instance->elements.empty();
}

void RealizeContext::CreateInstance() {
  // Comes before the plan is made, so a refused creation changes nothing. An existing instance
  // with nothing but failed creations gets through and is carried on.
  ValidateCreateInstance();
  engine::Plan plan = NewPlan("create", inst::kOperationCreate, true);
  plan.create_instance = engine::NewInstance{scope, scope_all};
  plan.before_start = [this] {
    // A failed creation carried on: its scope and runtime are this run's.
    context.instance->scope = inst::ParseScope(*context.client, scope, scope_all);
    context.instance->runtime = context.runtime;
  };
  RunPlan(context, std::move(plan));
}

void RealizeContext::DeleteInstance() {
  // There is no test for a partial state here, unlike upgrade and rollback, so a partly created or
  // partly deleted instance can still be deleted.
  ValidateExisting();
  RunPlan(context, NewPlan("delete", inst::kOperationDelete, HasElementStates()));
}

void RealizeContext::PublishInstance() {
  ValidateExisting();
  RunPlan(context, NewPlan("publish", inst::kOperationPublish, HasElementStates()));
}

void RealizeContext::UpgradeInstance() {
  ValidateUpgradeInstance();
  // The appliance runs even if the instance has no element records.
  engine::Plan plan = NewPlan("upgrade", inst::kOperationUpgrade, true);
  RemoveMarkerOnSuccess(plan);
  RunPlan(context, std::move(plan));
}

void RealizeContext::RollbackInstance() {
  ValidateRollbackInstance();
  // The appliance always gets this text.
  operation = "rollback instance upgrade";
  engine::Plan plan = NewPlan("rollback", inst::kOperationRollback, true);
  RemoveMarkerOnSuccess(plan);
  // The standard hook is copied before it is replaced, and the new one calls it last. A rollback
  // without upgrade state thus fails before LoadAgentState and the clean-up run, and after_failure
  // then finds no agent properties and leaves at once.
  auto run_appliance = plan.before_execute;
  plan.before_execute = [this, run_appliance] {
    if (!upgrade::GetUpgradeStateProperty(*context.properties)) {
      throw errors::Newf("instance '{}' cannot be rolled back", context.instance_name);
    }
    return run_appliance();
  };
  RunPlan(context, std::move(plan));
}

void RealizeContext::InvokeInstance() {
  ValidateExisting();
  // An operation text that yields no name, or an empty one, is unsupported; a name the prototype
  // does not declare is reported separately below.
  std::optional<std::string> name = inst::request::GetInvokeOperation(operation);
  if (!name || name->empty()) throw errors::Newf("unsupported operation {}", operation);
  const sol::Solution& prototype = context.RequireInstancePrototype();
  const sol::Operation* declared =
      prototype.manifest ? prototype.manifest->operations.Find(*name) : nullptr;
  if (declared == nullptr) throw errors::Newf("operation {} does not exist", *name);
  // A day-2 operation starts no operation on the instance, so it completes none.
  engine::Plan plan = NewPlan(*name, "", HasElementStates());
  // A pointer into the prototype's manifest, not a copy, so the prototype must stay loaded until
  // RunPlan returns.
  plan.input_definitions = &declared->inputs;
  RunPlan(context, std::move(plan));
}

// Picks a failed request, puts its stored inputs back into the context and enters the ordinary
// operation, which makes all its own checks again. The operation text is left as handed over
// except by RollbackInstance, and BuildArguments reads that text.
void RealizeContext::RetryInstanceRequest(const std::string& filter) {
  inst::request::RequestPtr chosen;
  if (filter.empty()) {
    // With no request to go by, a missing instance gets its own message, so that a mistyped name
    // is not reported as a failed retry.
    if (!context.request) {
      if (!context.instance) {
        throw errors::Newf("instance '{}' does not exist for solution {}", context.instance_name,
                           solution_identifier.String());
      }
      throw errors::New("cannot retry last failed operation");
    }
    if (!context.request->HasFailed()) {
      throw errors::Newf("cannot retry operation '{}'", context.request->Operation());
    }
    chosen = context.request;
  } else {
    // The request found here need not be the context's current one, so a failed upgrade can be
    // retried after some other request has followed it.
    chosen = context.requests.FindLastFailedByOperation(filter);
    if (!chosen) throw errors::Newf("cannot retry operation '{}'", filter);
  }
  // Comes before decryption: where the record has a key check, a wrong key is reported as such and
  // not as unreadable inputs.
  ValidateExisting();
  json::Json inputs;
  try {
    inputs =
        engine::DecryptInputs(chosen->Inputs(), context.manifest->inputs, context.encryption_key);
  } catch (const std::exception& e) {
    throw errors::Wrapf(e, "cannot read the inputs of the operation to retry");
  }
  // The stored inputs replace the handed-over ones completely; an input sent along with the retry
  // has no effect.
  context.inputs = engine::InputCollection();
  for (const auto& [name, value] : inputs.items()) context.inputs.Set(name, value);
  // Four kinds can be repeated. A publish or a declared operation ends in the error below, even if
  // its request has failed.
  const std::string& word = chosen->Operation();
  if (word == "create") return CreateInstance();
  if (word == "delete") return DeleteInstance();
  if (word == "upgrade") return UpgradeInstance();
  if (word == "rollback") return RollbackInstance();
  throw errors::Newf("cannot retry operation '{}'",
                     context.request ? context.request->Operation() : word);
}

// --- Execution and completion ------------------------------------------------------------------

void RealizeContext::LoadAgentState() {
  // Each run gets a new property bag, encrypted with the agent's passphrase and not with the
  // user's key.
  agent.properties = inst::NewPropertyBag()->WithEncryption(crypto::NewCipher(Passphrase()));
  const sol::InputList* definitions = &agent.manifest->inputs;
  if (const sol::Operation* op = context.manifest->operations.Find(operation)) {
    definitions = &op->inputs;
  }
  for (const auto& [name, value] : agent.inputs.values()) {
    // A null input is skipped before its definition is looked up, so it becomes no property at
    // all.
    if (value.is_null()) continue;
    const sol::Input& definition = definitions->Get(name);
    if (definition.secure) {
      agent.properties->SetSecure(name, value);
    } else {
      agent.properties->Set(name, value);
    }
  }
  // Resources and elements start empty together with the properties, so that the three describe
  // the same run.
  agent.resources = NewAgentResourceStore();
  agent.elements.clear();
}

// Takes the client and the rest from the instance's scope and swaps in the agent's properties,
// resources and manifest. What the agent's elements record then lands in the in-memory state and
// not in the instance.
elements::element::Scope RealizeContext::ElementScope() const {
  elements::element::Scope scope = context.ElementScope();
  if (!scope.instance) {
    // The kinds name their objects after the instance; with the instance gone (or not made
    // yet) they get a record of its name, which nothing saves.
    scope.instance = std::make_shared<inst::Instance>();
    scope.instance->name = context.instance_name;
  }
  scope.properties = agent.properties;
  scope.resources = agent.resources;
  scope.manifest = agent.manifest;
  return scope;
}

elements::element::Context RealizeContext::BuildElementContext(const sol::Element& element) const {
  // No transaction log: nothing of the agent's own elements is kept.
  return ElementScope().For(element);
}

}  // namespace zandrel::cmd::instance::agent
