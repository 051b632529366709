/*
 * Holds the state a command works with for one solution instance and moves the instance's stored
 * record from one operation status to the next. New builds the context. After that the instance
 * has to be loaded or created before an operation can be started on it, handed to element steps
 * and completed. The fields instance, properties and instance_prototype are derived from
 * entity_instance, and a post-update hook rebuilds them when the entity changes. That hook
 * captures the context's address, so it must be unregistered before the entity is let go. Requests
 * and the transaction log are kept beside the record, and DetachInstance leaves them in place.
 */
#include "cmd/instance/context.hpp"

#include <fmt/format.h>

#include "cmd/bootstrap/context.hpp"
#include "cmd/solution/create.hpp"
#include "crypto/cipher.hpp"
#include "instance/entity_spec.hpp"
#include "instance/resource_store.hpp"
#include "json/time.hpp"
#include "logging/logging.hpp"
// Not "retry/retry.hpp": beside this file that names the retry command.
#include <retry/retry.hpp>
#include "solution/entity_spec.hpp"
#include "solution/org/entity_spec.hpp"
#include "utils/clock.hpp"

namespace zandrel::cmd::instance {

namespace {

// Both values pace the final save in CompleteInstanceOperation, where an attempt can lose against
// another writer and has to be made again from a fresh read.
constexpr utils::Duration kCompleteRetryDelay = std::chrono::seconds(1);
constexpr utils::Duration kCompleteRetryLimit = std::chrono::seconds(30);

// The time comes from utils::Now, so a clock installed through utils::SetClock also decides the
// stamps written into records.
std::string NowText() { return json::FormatRfc3339Nano(utils::Now()); }

// What a record keeps of a failure: its message chain, without call stacks.
std::string FailureText(const errors::NodePtr& err) { return err->Format(errors::Form::kFailure); }

// The completion's change of a record.
void ApplyCompletion(inst::Instance& record, const errors::NodePtr& err,
                     const std::string& instance_name) {
  // The outcome goes to the newest request alone, and earlier ones keep theirs. The caller passes
  // a copy of the record, so a throw here leaves the shared one as it was.
  inst::Request* last = record.requests.Last();
  if (last == nullptr) {
    throw errors::Newf("instance {} does not have any requests", instance_name);
  }
  last->completed_on = NowText();
  if (err) {
    record.status = inst::kStatusFailed;
    last->status = inst::kStatusFailed;
    last->error = FailureText(err);
    // Elements caught in the middle of their work fail with the operation, while those in another
    // state keep it. With elements READY and IN_PROGRESS, a failure leaves READY and FAILED. The
    // success branch does not touch elements.
    for (auto& e : record.elements) {
      if (e.status == inst::kStatusInProgress) e.status = inst::kStatusFailed;
    }
  } else {
    record.status = inst::kStatusReady;
    last->status = inst::kStatusReady;
  }
}

// The completion's failure, with the operation's error as its cause.
[[noreturn]] void ThrowWithCause(const errors::NodePtr& err) {
  // WrapCurrent picks up the exception being handled, so this may be called only from inside a
  // catch block. A null err means the operation itself went well, and the wrapped failure then
  // travels without a cause.
  errors::ZandrelError wrapped = errors::WrapCurrent();
  if (err) wrapped.CausedBy(err);
  throw wrapped;
}

}  // namespace

// The order matters: the session must exist before it is asked about the service account, and the
// local manifest must be in place before the certificate chain is validated against it. A throw at
// any step destroys the half-built context, so a caller gets a complete one or none. The context
// keeps a plain pointer to the certificate chain and does not own it.
std::unique_ptr<Context> Context::New(osn::ClientPtr client, std::string instance_name,
                                      std::string encryption_key,
                                      std::optional<InputCollection> inputs,
                                      ExecutionContext execution) {
  std::unique_ptr<Context> ctx(new Context());
  ctx->client = client;
  ctx->execution = std::move(execution);
  ctx->instance_name = std::move(instance_name);
  ctx->encryption_key = std::move(encryption_key);
  if (inputs) ctx->inputs = std::move(*inputs);
  ctx->runtime = inst::NewRuntime(*client);
  auto session = client->CurrentSession();
  if (!session) throw errors::New("not authenticated with ostrane");
  ctx->is_solutions_service_account = session->IsSolutionsServiceAccount();
  ctx->manifest = sol::GetLocalManifest();
  sol::VendorCertificateChain& chain = sol::GetVendorCertificate();
  chain.ValidateTrusted(*client, ctx->manifest);
  ctx->vendor_certificate = &chain;
  return ctx;
}

Context::~Context() {
  // The entity may outlive the context in an element context; it must not call back into it.
  if (entity_instance) entity_instance->UnregisterAllHooks();
}

// The answer follows the current manifest, which LoadSolutionByName and RealizeSolution may
// replace, so it can differ before and after those calls.
bool Context::IsAgentAddon() const {
  return is_solutions_service_account && manifest.name == "solutions-agent" &&
         manifest.vendor == "quorix";
}

// An owner given with the execution wins. The session's user is asked for only when that is empty,
// so with an explicit owner this needs no current session.
std::string Context::Owner() const {
  if (!execution.owner.empty()) return execution.owner;
  return client->CurrentSessionOrFail()->User().name;
}

// --- Loading -----------------------------------------------------------------------------------

void Context::RealizeInstanceTypes() {
  bootstrap::Context boot{client, /*invalidate_access_token=*/true, /*skip_create_types=*/false};
  bootstrap::RealizeEntityType(boot, inst::EntitySpec());
  entity_types.emplace(&inst::EntitySpec(), client);
  entity_types = inst::EntitySpec().GetRemoteTypes(client);
}

// The registration context lives only for this call, so its results are copied into this one. The
// manifest is replaced as well, and later steps work with the one read during registration rather
// than the local one from New.
void Context::RealizeSolution(const std::string& iso_path) {
  cmd::solution::CreateOptions options;
  options.iso_path = iso_path;
  cmd::solution::CreateContext registration(client, options);
  registration.Realize();
  solution = registration.solution;
  solution_entity_types = registration.solution_types;
  solution_entity_instance = registration.solution_entity;
  manifest = registration.manifest;
  organization = registration.organization;
  organization_entity_instance = registration.organization_entity;
}

// The name is built as vendor.name-version: vendor "acme", name "db" and version "1.2.0" give
// "acme.db-1.2.0". CreateInstance appends the instance name to the solution entity's name in the
// same style.
void Context::LoadSolution() {
  LoadSolutionByName(fmt::format("{}.{}-{}", manifest.vendor, manifest.name, manifest.version));
}

void Context::LoadSolutionByName(const std::string& name) {
  bootstrap::Context{client, /*invalidate_access_token=*/true, /*skip_create_types=*/false}
      .RealizeSolution();
  solution_entity_types = sol::EntitySpec().GetRemoteTypes(client);
  // Both fields are cleared before the search, so a solution from an earlier call cannot pass for
  // the result of this one. When nothing matches they stay empty and the manifest keeps its value,
  // which CreateInstance later reports as a solution that is not registered.
  solution_entity_instance.reset();
  solution.reset();
  if (solution_entity_types->empty()) return;
  logging::WithFields({{"name", name}}).Trace("Looking for Solution Add-On");
  auto found = solution_entity_types->FindEntitiesByName(name);
  // The name filter reads "*" as a pattern: only an entity of exactly this name counts.
  std::erase_if(found, [&](const auto& e) { return e.Name() != name; });
  if (found.empty()) {
    logging::WithFields({{"name", name}}).Debug("Solution Add-On does not exist");
    return;
  }
  solution_entity_instance.emplace(std::move(found.front()));
  solution = solution_entity_instance->Object();
  logging::WithFields({{"name", name}, {"status", solution->status}})
      .Debug("Found existing Solution Add-On");
  if (solution->manifest) manifest = *solution->manifest;
}

// The hook goes first because others may share the entity through an element context. If it stayed
// registered, an update made through their handle would fill this context again with the instance
// it has just dropped.
void Context::DetachInstance() {
  if (!entity_instance) return;
  entity_instance->UnregisterAllHooks();
  entity_instance.reset();
  instance.reset();
  siblings.clear();
  properties.reset();
  instance_prototype.reset();
}

// The caller must have stored the same handle in entity_instance already. Otherwise
// UpdateContextFromInstance would copy the entity into a new handle, and the hook would sit on one
// the context does not hold. The hook is registered after the first refresh, so a wrong encryption
// key throws before any hook exists.
void Context::AdoptInstanceEntity(std::shared_ptr<entity::Entity<inst::Instance>> entity) {
  UpdateContextFromInstance(*entity);
  entity->RegisterPostUpdateHook(
      [this](entity::Entity<inst::Instance>& e) { UpdateContextFromInstance(e); });
}

// Existing hooks are removed first, so calling this twice still leaves a single registration. The
// derived fields are not refreshed here; that happens at the next update.
void Context::RestoreInstanceHooks() {
  if (!entity_instance) return;
  entity_instance->UnregisterAllHooks();
  entity_instance->RegisterPostUpdateHook(
      [this](entity::Entity<inst::Instance>& e) { UpdateContextFromInstance(e); });
}

void Context::UpdateContextFromInstance(entity::Entity<inst::Instance>& entity) {
  if (entity_instance.get() != &entity) {
    // Only a handle this context holds is followed; any other is taken into a shared one.
    entity_instance = std::make_shared<entity::Entity<inst::Instance>>(entity);
  }
  // The handle keeps its payload at one place for its whole life (updates and re-reads replace
  // the payload's contents), so the record can be shared without being copied.
  instance = std::shared_ptr<inst::Instance>(
      entity_instance, const_cast<inst::Instance*>(&entity_instance->Object()));
  // The key is set again on each pass because an update replaces the payload's contents, and the
  // property bag built next works on this record.
  instance->encryption_key = encryption_key;
  properties = instance->NewPropertyBag();
  // With an empty key the bag stays without a cipher and nothing is validated. With a key, a
  // mismatch stops the caller here, before any step reads properties with the wrong cipher.
  if (!encryption_key.empty()) {
    properties = properties->WithEncryption(crypto::NewCipher(encryption_key));
    if (!properties->ValidateEncryption()) {
      throw errors::Newf("instance '{}' has invalid encryption key", instance->name);
    }
  }
  instance_prototype = FindSolutionById(instance->prototype);
  if (!instance_prototype) {
    // Delete and cancel still work on such an instance; steps that need the prototype fail.
    logging::WithFields({{"name", instance->name}, {"id", instance->prototype}})
        .Warn("Solution Add-On of the instance does not exist");
  }
}

// The reference points into instance_prototype, which the next instance update assigns anew and
// DetachInstance clears. Copy the solution if it has to outlast either of them.
const sol::Solution& Context::RequireInstancePrototype() const {
  if (!instance_prototype) {
    throw errors::Newf("solution {} of instance '{}' does not exist",
                       instance ? instance->prototype : std::string(), instance_name);
  }
  return *instance_prototype;
}

void Context::LoadInstance() {
  logging::WithFields(
      {{"name", instance_name}, {"solution", manifest.name}, {"vendor", manifest.vendor}})
      .Trace("Looking for Solution Add-On Instance");
  DetachInstance();
  siblings.clear();
  if (!entity_types) entity_types = inst::EntitySpec().GetRemoteTypes(client);
  auto listed = inst::GetSolutionInstances(*entity_types, manifest.vendor, manifest.name);
  std::shared_ptr<entity::Entity<inst::Instance>> found;
  for (auto& e : listed) {
    // The first entity with the wanted name becomes the instance, and entities with other names
    // become siblings. A further entity with the same name goes to neither. For the name "prod"
    // and a list of prod, test, prod, the result is the first prod and one sibling, test.
    if (!found && e.Object().name == instance_name) {
      found = std::make_shared<entity::Entity<inst::Instance>>(std::move(e));
    } else if (e.Object().name != instance_name) {
      siblings.push_back(std::move(e));
    }
  }
  if (!found) {
    logging::WithFields(
        {{"name", instance_name}, {"solution", manifest.name}, {"vendor", manifest.vendor}})
        .Debug("Solution Add-On Instance does not exist");
  } else {
    std::string solution_name =
        solution_entity_instance
            ? solution_entity_instance->Name()
            : fmt::format("{}.{}-{}", manifest.vendor, manifest.name, manifest.version);
    logging::WithFields(
        {{"id", solution_name + "-" + instance_name}, {"status", found->Object().status}})
        .Debug("Found existing Solution Add-On Instance");
    // A query answers no entity tag: without one the first save would overwrite what another
    // process wrote meanwhile instead of meeting the conflict.
    found->Reload();
    // The handle is stored before it is adopted, so that the refresh recognises it as the one held
    // and does not make a copy.
    entity_instance = found;
    AdoptInstanceEntity(found);
    requests = inst::request::FindRequests(client, manifest.vendor, manifest.name, instance_name);
    if (!requests.empty()) request = requests.back();
  }
  // Ownership is withheld in one case: the service account finding an instance that is still
  // PENDING. The same account finding it READY owns it, and so does an ordinary user finding it
  // PENDING. With no instance found the value is true.
  has_instance_ownership =
      !(is_solutions_service_account && instance && instance->status == inst::kStatusPending);
}

// Solutions found are remembered by id for the life of the context, so repeated instance updates
// do not query again, and a later change of the solution on the server is not seen here. A miss is
// not remembered and is looked up again next time.
std::optional<sol::Solution> Context::FindSolutionById(const std::string& id) {
  if (auto it = solution_cache_.find(id); it != solution_cache_.end()) return it->second;
  if (!solution_entity_types) solution_entity_types = sol::EntitySpec().GetRemoteTypes(client);
  auto found = solution_entity_types->FindEntityById(id);
  if (!found) return std::nullopt;
  solution_cache_.emplace(id, found->Object());
  return found->Object();
}

void Context::LoadSolutionsOrganization() {
  bootstrap::Context{client, /*invalidate_access_token=*/true, /*skip_create_types=*/false}
      .EntitleSolutionOrganization();
  auto types = sol::org::EntitySpec().GetRemoteTypes(client);
  if (types.empty()) return;
  auto found = types[0].FindEntities("");
  if (found.empty()) {
    organization.reset();
    organization_entity_instance.reset();
    logging::Debug("Solutions Organization does not exist");
    return;
  }
  organization_entity_instance.emplace(std::move(found.front()));
  organization = organization_entity_instance->Object();
  logging::WithFields({{"id", organization->id}, {"name", organization->name}})
      .Debug("Found Solutions Organization");
}

// Every check and lookup that can refuse the request comes before CreateEntity, so such a failure
// leaves no new entity on the server. The previously held instance, though, is already detached by
// then.
void Context::CreateInstance(const std::string& operation, const std::string& status,
                             const std::string& scope_text, bool scope_all) {
  DetachInstance();
  std::string owner = Owner();
  inst::Scope scope = inst::ParseScope(*client, scope_text, scope_all);
  if (!solution_entity_instance) {
    throw errors::Newf("solution {} is not registered",
                       sol::GetEntityName(manifest.vendor, manifest.name, manifest.version));
  }
  inst::Instance record;
  record.name = instance_name;
  record.solution_name = manifest.name;
  record.solution_vendor = manifest.vendor;
  record.solution_version = manifest.version;
  record.status = status;
  record.prototype = solution_entity_instance->Identifier();
  record.encryption_key = encryption_key;
  record.scope = scope;
  record.runtime = runtime;
  record.elements.reserve(manifest.elements.size());
  record.requests.push_back(
      inst::Request{status, operation, "", execution.invocation_id, owner, NowText(), ""});
  inst::PropertyBagPtr bag =
      record.NewPropertyBag()->WithNewEncryption(crypto::NewCipher(encryption_key));
  // Null inputs are left out. An input the manifest marks as secure is stored through SetSecure;
  // others, including names the manifest does not define, are stored with Set. The values must be
  // in the bag before the record is moved into the new entity below.
  for (const auto& [name, value] : inputs.values()) {
    if (value.is_null()) continue;
    const sol::Input* definition = manifest.inputs.Find(name);
    if (definition != nullptr && definition->secure) {
      bag->SetSecure(name, value);
    } else {
      bag->Set(name, value);
    }
  }
  if (!manifest.policies.supports_multiple_instances && !siblings.empty()) {
    throw errors::Newf("solution {} does not support multiple instances",
                       fmt::format("{}.{}-{}", manifest.vendor, manifest.name, manifest.version));
  }
  if (!entity_types) entity_types = inst::EntitySpec().GetRemoteTypes(client);
  auto local = entity_types->GetLocalVersion();
  if (!local) {
    auto version = inst::EntitySpec().GetVersion();
    throw errors::Newf("solution instance type with version {} does not exist",
                       version ? version->String() : std::string());
  }
  auto created = std::make_shared<entity::Entity<inst::Instance>>(local->CreateEntity(
      fmt::format("{}-{}", solution_entity_instance->Name(), instance_name), std::move(record)));
  created->Reload();  // for its entity tag, as in LoadInstance
  has_instance_ownership = true;
  entity_instance = created;
  AdoptInstanceEntity(created);
  entity_instance->Resolve();
}

void Context::CreateInstanceInProgress(const std::string& operation, const std::string& scope,
                                       bool scope_all) {
  CreateInstance(operation, inst::kStatusInProgress, scope, scope_all);
}

void Context::CreateInstancePending(const std::string& operation, const std::string& scope,
                                    bool scope_all) {
  CreateInstance(operation, inst::kStatusPending, scope, scope_all);
}

// --- Operation lifecycle -----------------------------------------------------------------------

void Context::StartInstanceOperation(const std::string& operation, const std::string& status) {
  // Changes are made on a copy and passed to Update, whose hook then refreshes the context's
  // fields, so the shared record is not edited here.
  if (!instance) throw errors::Newf("instance '{}' does not exist", instance_name);
  inst::Instance record = *instance;
  if (record.solution_name.empty()) {
    record.solution_name = manifest.name;
    record.solution_vendor = manifest.vendor;
    record.solution_version = manifest.version;
  }
  // A pending operation is continued, not repeated: its request entry takes the new status and
  // keeps its own operation name, owner and start time. One PENDING request started in progress
  // stays one request, now IN_PROGRESS. A READY instance with one request ends up with two.
  if (record.status == inst::kStatusPending && record.requests.Last() != nullptr) {
    record.status = status;
    record.requests.Last()->status = status;
  } else {
    record.status = status;
    record.requests.push_back(
        inst::Request{status, operation, "", execution.invocation_id, Owner(), NowText(), ""});
  }
  entity_instance->Update(std::move(record));
}

void Context::StartInstanceOperationInProgress(const std::string& operation) {
  StartInstanceOperation(operation, inst::kStatusInProgress);
}

void Context::StartInstanceOperationPending(const std::string& operation) {
  StartInstanceOperation(operation, inst::kStatusPending);
}

// Settles the record and then reports the operation's own result, so it throws err even after the
// failure was saved properly. A successful delete removes the entity instead of marking it. The
// function also runs on a fresh copy at each attempt, so it has to bear being called more than
// once.
void Context::CompleteInstanceOperation(const errors::NodePtr& err,
                                        const std::function<void(inst::Instance&)>& also) {
  if (!instance) {
    // Nothing to mark: the operation ended before the instance existed.
    if (err) errors::Throw(err);
    return;
  }
  if (entity_instance->NotResolved()) {
    try {
      entity_instance->Resolve();
    } catch (...) {
      // The completion goes on; the server reports the state again at the next read.
    }
  }
  // A record found final was ended by someone else (a cancel that took this run for gone).
  auto final_status = [&]() {
    // The operation's own error takes precedence over the state someone else wrote. Without one, a
    // foreign FAILED becomes an error, while a record already READY lets the completion return
    // quietly.
    if (err) errors::Throw(err);
    if (instance->status == inst::kStatusFailed) {
      throw errors::Newf("instance '{}' was marked {} by another process while the operation ran",
                         instance_name, instance->status);
    }
  };
  if (instance->HasCompleted()) {
    final_status();
    return;
  }
  if (instance->requests.empty()) {
    throw errors::Newf("instance {} does not have any requests", instance_name);
  }
  const inst::Request* last = instance->requests.Last();
  // This is what gets recorded and thrown at the end. It starts as the operation's error, and a
  // delete that fails puts its own failure here.
  errors::NodePtr outcome = err;
  if (last->operation == inst::kOperationDelete && !err) {
    try {
      entity_instance->DeleteWithRetry(/*invoke_hooks=*/false);
      DetachInstance();
      return;
    } catch (...) {
      outcome = errors::WrapCurrent().node();
    }
    if (InstanceEntityGone()) {
      // The removal was carried out; only its answer was lost.
      DetachInstance();
      return;
    }
    // The entity stays: it is marked failed, so that the deletion can be run again, and its
    // requests and log stay for that run.
  }
  bool found_final = false;
  try {
    ::zandrel::retry::New()
        .WithDelay(kCompleteRetryDelay)
        .WithLimit(kCompleteRetryLimit)
        .StartWithError([&] {
          if (found_final) return;
          // An earlier attempt may have met a conflict and reloaded. If that showed a final state,
          // saving would overwrite another process's verdict. For example, the first save is
          // refused, the reload shows FAILED, and the second attempt stops here without writing.
          if (instance->HasCompleted()) {
            found_final = true;
            return;
          }
          inst::Instance record = *instance;
          ApplyCompletion(record, outcome, instance_name);
          if (also) also(record);
          try {
            entity_instance->Update(std::move(record));
          } catch (...) {
            // The failure is kept before the reload so that the retry sees the reason the save
            // failed. The reload brings in the server's record and entity tag, from which the next
            // attempt builds its change. Without it, each attempt would repeat the same stale
            // save.
            std::exception_ptr failure = std::current_exception();
            entity_instance->Reload();
            std::rethrow_exception(failure);
          }
        });
  } catch (...) {
    ThrowWithCause(outcome);
  }
  if (found_final) {
    final_status();
    return;
  }
  if (outcome) errors::Throw(outcome);
}

// Only a 404 counts as proof that the entity is gone. Any other failure to read it counts as still
// there, so a doubtful delete is recorded as failed and can be run again.
bool Context::InstanceEntityGone() const {
  if (!entity_instance) return true;
  try {
    osn::rde::GetEntity<inst::Instance>(*client, entity_instance->Identifier());
    return false;
  } catch (const std::exception& e) {
    return errors::StatusCodeOf(e) == 404;
  }
}

// Unlike CompleteInstanceOperation, this settles only the last request, in the shared record in
// memory. The instance's own status and its elements stay as they are, and no update is sent from
// here.
void Context::CompleteInvokeInstanceOperation(const errors::NodePtr& err) {
  if (!instance) {
    if (err) errors::Throw(err);
    return;
  }
  if (instance->HasCompleted()) {
    if (err) errors::Throw(err);
    return;
  }
  if (instance->requests.empty()) {
    throw errors::Newf("instance {} does not have any requests", instance_name);
  }
  inst::Request* last = instance->requests.Last();
  last->completed_on = NowText();
  if (err) {
    last->status = inst::kStatusFailed;
    last->error = FailureText(err);
    errors::Throw(err);
  }
  last->status = inst::kStatusReady;
}

void Context::CreateRequest(const std::string& operation, int total_steps) {
  CreateOperationRequest(operation, manifest.inputs, total_steps);
}

// The owner and the encrypted inputs are worked out before NewRequest, so a failure in either
// creates no request. The definitions passed in decide which inputs are secret, which lets an
// operation bring its own list in place of the manifest's.
void Context::CreateOperationRequest(const std::string& operation,
                                     const sol::InputList& definitions, int total_steps) {
  std::string owner = Owner();
  json::Json encrypted = EncryptOperationInputs(inputs.ToJson(), definitions);
  auto created =
      inst::request::NewRequest(client, manifest.vendor, manifest.name, instance_name, operation,
                                encrypted, owner, total_steps, execution.invocation_id);
  requests.push_back(created);
  request = created;
  has_request_ownership = true;
}

json::Json Context::EncryptInputs(const json::Json& values) const {
  return EncryptOperationInputs(values, manifest.inputs);
}

json::Json Context::DecryptInputs(const json::Json& values) const {
  return DecryptOperationInputs(values, manifest.inputs);
}

json::Json Context::EncryptOperationInputs(const json::Json& values,
                                           const sol::InputList& definitions) const {
  json::Json out = json::Json::object();
  if (!values.is_object()) return out;
  std::unique_ptr<crypto::Cipher> cipher;
  for (const auto& [name, value] : values.items()) {
    const sol::Input& definition = definitions.Get(name);
    if (!definition.secure) {
      out[name] = value;
      continue;
    }
    // The cipher is made at the first secure value, so inputs without one never need the
    // encryption key.
    if (!cipher) cipher = crypto::NewCipher(encryption_key);
    // Encrypting the JSON text keeps the value's type. The number 8080 is encrypted as 8080 and
    // the string "8080" with its quotes, so parsing after decryption gives back a number and a
    // string respectively.
    out[name] = cipher->EncryptString(value.dump());
  }
  return out;
}

json::Json Context::DecryptOperationInputs(const json::Json& values,
                                           const sol::InputList& definitions) const {
  json::Json out = json::Json::object();
  if (!values.is_object()) return out;
  std::unique_ptr<crypto::Cipher> cipher;
  for (const auto& [name, value] : values.items()) {
    const sol::Input& definition = definitions.Get(name);
    // A secure value that is not a string cannot be the output of EncryptOperationInputs, so it is
    // passed through as it is.
    if (!definition.secure || !value.is_string()) {
      out[name] = value;
      continue;
    }
    if (!cipher) cipher = crypto::NewCipher(encryption_key);
    out[name] = json::Json::parse(cipher->DecryptString(value.get<std::string>()));
  }
  return out;
}

// The instance, its entity and its properties are shared with the element, so it works on the same
// record as this context. The manifest and the organization entity are copied, and later changes
// to them here do not reach it. The owner is whoever started the last request, which may differ
// from Owner().
elements::element::Context Context::BuildElementContext(const sol::Element& element) const {
  elements::element::Context ec;
  ec.client = client;
  ec.element_name = element.name;
  if (instance && instance->requests.Last() != nullptr) {
    ec.owner = instance->requests.Last()->started_by;
  }
  ec.logger = logging::Get().WithFields({{"element", element.name}});
  ec.instance = instance;
  ec.entity_instance = entity_instance;
  ec.siblings = siblings;
  ec.properties = properties;
  if (instance) ec.resources = inst::NewResourceStore(instance, siblings);
  ec.manifest = std::make_shared<const sol::Manifest>(manifest);
  ec.organization = organization;
  if (organization_entity_instance) {
    ec.organization_entity_instance =
        std::make_shared<elements::element::OrganizationEntity>(*organization_entity_instance);
  }
  ec.runtime = runtime;
  // A step's own entry: the head may be another's by the time the step asks.
  if (transaction) {
    ec.transaction_log =
        elements::element::NewTransactionLog(step_log ? step_log : transaction->Head());
  }
  return ec;
}

void Context::LoadTransaction() {
  // The old log is dropped before the load, so a load that throws leaves no transaction rather
  // than an outdated one.
  transaction.reset();
  transaction = inst::saga::LoadTransaction(client, manifest.vendor, manifest.name, instance_name);
}

// A failed operation keeps its log: the head is marked failed if it was still running, and nothing
// is removed. A successful one pops entries until none is left.
void Context::CommitTransaction(const errors::NodePtr& err) {
  if (!transaction) return;
  if (err) {
    auto head = transaction->Head();
    if (head && head->IsRunning()) head->Fail(err);
    return;
  }
  // Strictly from the head: an interrupted commit leaves a chain that still loads from the root.
  // A removal whose answer was lost may or may not have been carried out: the log is read again
  // as the server has it and the rest removed. A refusal the server answered stands.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    try {
      while (transaction->Count() > 0) transaction->Pop();
      return;
    } catch (const std::exception& e) {
      // An error with a status code is an answer from the server and goes to the caller at once.
      // One without a code leads to a new read, at most twice. With three entries and the answer
      // to the second pop lost, the new read finds one or two, and the loop goes on from there.
      if (attempt >= kAttempts || errors::StatusCodeOf(e).has_value()) throw;
    }
    LoadTransaction();
  }
}

}  // namespace zandrel::cmd::instance
