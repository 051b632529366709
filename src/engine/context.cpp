/*
 * Gathers what an operation on an add-on instance works with: session, manifest, solution
 * registration, instance and organization. New sets up the local part, and the load methods then
 * fill in the server's records. The solution is best loaded before the instance, since its stored
 * manifest replaces the local one and LoadInstance searches by that manifest's vendor and name.
 * LoadInstance and CreateInstance both end in AdoptInstanceEntity, whose hook refreshes the
 * record, properties and prototype after an update of the entity. BuildElementContext hands this
 * state on to a single element.
 */
#include "engine/context.hpp"

#include <fmt/format.h>

#include "crypto/cipher.hpp"
#include "engine/bootstrap/context.hpp"
#include "engine/registration/create.hpp"
#include "instance/entity_spec.hpp"
#include "instance/resource_store.hpp"
#include "json/time.hpp"
#include "logging/logging.hpp"
#include "solution/entity_spec.hpp"
#include "solution/org/entity_spec.hpp"
#include "utils/clock.hpp"

namespace zandrel::engine {

namespace {

std::string NowText() { return json::FormatRfc3339Nano(utils::Now()); }

}  // namespace

// The context is held by a unique_ptr from the start, so an error on the way frees it and the
// caller never sees a half-built one. A client without a session is refused. The vendor
// certificate is kept as the address of the chain that GetVendorCertificate refers to, not as a
// copy.
std::unique_ptr<Context> Context::New(osn::ClientPtr client, std::string instance_name,
                                      std::string encryption_key,
                                      std::optional<InputCollection> inputs,
                                      cmd::ExecutionContext execution) {
  std::unique_ptr<Context> ctx(new Context());
  ctx->client = client;
  ctx->execution = std::move(execution);
  ctx->instance_name = std::move(instance_name);
  ctx->encryption_key = std::move(encryption_key);
  if (inputs) ctx->inputs = std::move(*inputs);
  ctx->runtime = instance::NewRuntime(*client);
  auto session = client->CurrentSession();
  if (!session) throw errors::New("not authenticated with ostrane");
  ctx->is_solutions_service_account = session->IsSolutionsServiceAccount();
  ctx->manifest = std::make_shared<const solution::Manifest>(solution::GetLocalManifest());
  solution::VendorCertificateChain& chain = solution::GetVendorCertificate();
  chain.ValidateTrusted(*client, *ctx->manifest);
  ctx->vendor_certificate = &chain;
  return ctx;
}

Context::~Context() {
  // The entity may outlive the context in an element context; it must not call back into it.
  if (entity_instance) entity_instance->UnregisterAllHooks();
}

// Both the session and the manifest must match: the same add-on handled in another user's session
// does not count.
bool Context::IsAgentAddon() const {
  return is_solutions_service_account && manifest->name == "solutions-agent" &&
         manifest->vendor == "quorix";
}

// An owner given with the execution takes precedence over the name of the session's user.
std::string Context::Owner() const {
  if (!execution.owner.empty()) return execution.owner;
  return client->CurrentSessionOrFail()->User().name;
}

// --- Loading -----------------------------------------------------------------------------------

void Context::RealizeInstanceTypes() {
  bootstrap::Context boot{client, /*invalidate_access_token=*/true, /*skip_create_types=*/false};
  bootstrap::RealizeEntityType(boot, instance::EntitySpec());
  entity_types.emplace(&instance::EntitySpec(), client);
  // Read after the type was realized, so that the list can include a version created just now.
  entity_types = instance::EntitySpec().GetRemoteTypes(client);
}

// Runs a registration and takes over its results, including its manifest, which replaces the one
// New read locally. The registration is a local object, so its organization entity is moved into a
// shared handle before it goes away; without one the handle becomes null.
void Context::RealizeSolution(const std::string& iso_path) {
  registration::CreateOptions options;
  options.iso_path = iso_path;
  registration::CreateContext registration(client, options);
  registration.Realize();
  solution = registration.solution;
  solution_entity_types = registration.solution_types;
  solution_entity_instance = registration.solution_entity;
  manifest = std::make_shared<const solution::Manifest>(registration.manifest);
  organization = registration.organization;
  organization_entity_instance = registration.organization_entity
                                     ? std::make_shared<elements::element::OrganizationEntity>(
                                           std::move(*registration.organization_entity))
                                     : nullptr;
}

// Vendor "v", name "db" and version "1.2.0" give "v.db-1.2.0".
void Context::LoadSolution() {
  LoadSolutionByName(fmt::format("{}.{}-{}", manifest->vendor, manifest->name, manifest->version));
}

// The earlier solution is dropped before the search, so a miss leaves solution and
// solution_entity_instance empty while the manifest stays as it was. Callers tell a miss by these
// fields, as nothing is thrown for it.
void Context::LoadSolutionByName(const std::string& name) {
  bootstrap::Context{client, /*invalidate_access_token=*/true, /*skip_create_types=*/false}
      .RealizeSolution();
  solution_entity_types = solution::EntitySpec().GetRemoteTypes(client);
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
  // From here on vendor, name, version, inputs and policies are read from the registered manifest,
  // not from the local package.
  if (solution->manifest)
    manifest = std::make_shared<const solution::Manifest>(*solution->manifest);
}

// The hooks go first because the entity may be shared with others, and its hook holds a pointer to
// this context.
void Context::DetachInstance() {
  if (!entity_instance) return;
  entity_instance->UnregisterAllHooks();
  entity_instance.reset();
  instance.reset();
  siblings.clear();
  properties.reset();
  instance_prototype.reset();
}

// The context is updated before the hook is registered, so an invalid encryption key throws
// without leaving a hook behind. The hook captures this, which is why the destructor and
// DetachInstance must remove it.
void Context::AdoptInstanceEntity(std::shared_ptr<entity::Entity<instance::Instance>> entity) {
  UpdateContextFromInstance(*entity);
  entity->RegisterPostUpdateHook(
      [this](entity::Entity<instance::Instance>& e) { UpdateContextFromInstance(e); });
}

// Clearing first keeps repeated calls from stacking up hooks that would each redo the update. It
// also removes hooks registered by others, and it does not refresh the context itself.
void Context::RestoreInstanceHooks() {
  if (!entity_instance) return;
  entity_instance->UnregisterAllHooks();
  entity_instance->RegisterPostUpdateHook(
      [this](entity::Entity<instance::Instance>& e) { UpdateContextFromInstance(e); });
}

// Runs at adoption and again from the post-update hook, and derives everything anew from the
// entity's payload. The instance pointer shares ownership with entity_instance, so whoever holds a
// copy of it keeps the entity alive too.
void Context::UpdateContextFromInstance(entity::Entity<instance::Instance>& entity) {
  if (entity_instance.get() != &entity) {
    // Only a handle this context holds is followed; any other is taken into a shared one.
    entity_instance = std::make_shared<entity::Entity<instance::Instance>>(entity);
  }
  // The handle keeps its payload at one place for its whole life (updates and re-reads replace
  // the payload's contents), so the record can be shared without being copied.
  instance = std::shared_ptr<instance::Instance>(
      entity_instance, const_cast<instance::Instance*>(&entity_instance->Object()));
  // Set on each pass, because an update replaces the payload and the context is the source of the
  // key.
  instance->encryption_key = encryption_key;
  properties = instance->NewPropertyBag();
  // Without a key the bag gets no cipher and the check is skipped. With one, a key that does not
  // fit stops the load here, before the prototype is looked up.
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

// The result refers into instance_prototype, which the next entity update overwrites and
// DetachInstance clears, so it must not be kept across either.
const solution::Solution& Context::RequireInstancePrototype() const {
  if (!instance_prototype) {
    throw errors::Newf("solution {} of instance '{}' does not exist",
                       instance ? instance->prototype : std::string(), instance_name);
  }
  return *instance_prototype;
}

// Sorts the add-on's instances into the wanted one and its siblings. With "a", "b" and "c" listed
// and "b" wanted, b is adopted and a and c become siblings. When none matches, nothing is thrown
// and entity_instance stays empty, while siblings are still filled for CreateInstance.
void Context::LoadInstance() {
  logging::WithFields(
      {{"name", instance_name}, {"solution", manifest->name}, {"vendor", manifest->vendor}})
      .Trace("Looking for Solution Add-On Instance");
  DetachInstance();
  // DetachInstance returns early when no instance is held, so siblings of an earlier search
  // without a match are cleared here.
  siblings.clear();
  if (!entity_types) entity_types = instance::EntitySpec().GetRemoteTypes(client);
  auto listed = instance::GetSolutionInstances(*entity_types, manifest->vendor, manifest->name);
  std::shared_ptr<entity::Entity<instance::Instance>> found;
  for (auto& e : listed) {
    // The first match wins. A further entity of the same name is neither adopted nor taken for a
    // sibling.
    if (!found && e.Object().name == instance_name) {
      found = std::make_shared<entity::Entity<instance::Instance>>(std::move(e));
    } else if (e.Object().name != instance_name) {
      siblings.push_back(std::move(e));
    }
  }
  if (!found) {
    logging::WithFields(
        {{"name", instance_name}, {"solution", manifest->name}, {"vendor", manifest->vendor}})
        .Debug("Solution Add-On Instance does not exist");
  } else {
    std::string solution_name =
        solution_entity_instance
            ? solution_entity_instance->Name()
            : fmt::format("{}.{}-{}", manifest->vendor, manifest->name, manifest->version);
    logging::WithFields(
        {{"id", solution_name + "-" + instance_name}, {"status", found->Object().status}})
        .Debug("Found existing Solution Add-On Instance");
    // A query answers no entity tag: without one the first save would overwrite what another
    // process wrote meanwhile instead of meeting the conflict.
    found->Reload();
    // Must be set before the adoption. UpdateContextFromInstance compares addresses and would
    // otherwise make a copy of the entity, while the hook would be registered on the original.
    entity_instance = found;
    AdoptInstanceEntity(found);
    requests =
        instance::request::FindRequests(client, manifest->vendor, manifest->name, instance_name);
    // The last request found becomes the current one; with an empty list request keeps its value.
    if (!requests.empty()) request = requests.back();
    requests_fresh_ = true;
  }
  // False in one case only: a service account session that finds the instance pending. It is true
  // when no instance was found.
  has_instance_ownership =
      !(is_solutions_service_account && instance && instance->status == instance::kStatusPending);
}

// Looks in the cache, then at the registration already loaded, then on the server. Instance
// updates come through here each time, so the cache saves a query per update. A miss is not cached
// and is asked again, while a cached solution is returned without looking for later changes on the
// server.
std::optional<solution::Solution> Context::FindSolutionById(const std::string& id) {
  if (auto it = solution_cache_.find(id); it != solution_cache_.end()) return it->second;
  // The registration this run loaded is the one asked for as a rule.
  if (solution_entity_instance && solution_entity_instance->Identifier() == id) {
    return solution_entity_instance->Object();
  }
  if (!solution_entity_types) solution_entity_types = solution::EntitySpec().GetRemoteTypes(client);
  auto found = solution_entity_types->FindEntityById(id);
  if (!found) return std::nullopt;
  solution_cache_.emplace(id, found->Object());
  return found->Object();
}

// Grants the namespace rights before it looks the type up. A missing type is not created: the
// method returns and leaves the organization fields untouched, whereas a type without entities
// clears them. Of several entities the first is used.
void Context::LoadSolutionsOrganization() {
  bootstrap::Context{client, /*invalidate_access_token=*/true, /*skip_create_types=*/false}
      .EntitleSolutionOrganization();
  auto types = solution::org::EntitySpec().GetRemoteTypes(client);
  if (types.empty()) return;
  auto found = types[0].FindEntities("");
  if (found.empty()) {
    organization.reset();
    organization_entity_instance.reset();
    logging::Debug("Solutions Organization does not exist");
    return;
  }
  organization_entity_instance =
      std::make_shared<elements::element::OrganizationEntity>(std::move(found.front()));
  organization = organization_entity_instance->Object();
  logging::WithFields({{"id", organization->id}, {"name", organization->name}})
      .Debug("Found Solutions Organization");
}

void Context::CreateInstance(const std::string& operation, const std::string& status,
                             const std::string& scope_text, bool scope_all) {
  // With no instance held this returns at once and keeps the siblings LoadInstance collected,
  // which the check for multiple instances below relies on.
  DetachInstance();
  std::string owner = Owner();
  instance::Scope scope = instance::ParseScope(*client, scope_text, scope_all);
  if (!solution_entity_instance) {
    throw errors::Newf(
        "solution {} is not registered",
        solution::GetEntityName(manifest->vendor, manifest->name, manifest->version));
  }
  instance::Instance record;
  record.name = instance_name;
  record.solution_name = manifest->name;
  record.solution_vendor = manifest->vendor;
  record.solution_version = manifest->version;
  record.status = status;
  // The registration's identifier, which FindSolutionById later uses to find the prototype again.
  record.prototype = solution_entity_instance->Identifier();
  record.encryption_key = encryption_key;
  record.scope = scope;
  record.runtime = runtime;
  record.elements.reserve(manifest->elements.size());
  record.requests.push_back(
      instance::Request{status, operation, "", execution.invocation_id, owner, NowText(), ""});
  instance::PropertyBagPtr bag =
      record.NewPropertyBag()->WithNewEncryption(crypto::NewCipher(encryption_key));
  // The properties have to be set before the record is moved into the new entity.
  for (const auto& [name, value] : inputs.values()) {
    // A null input leaves the property unset instead of storing a null.
    if (value.is_null()) continue;
    // Only an input the manifest declares as secure goes through SetSecure; a name it does not
    // declare is stored with Set.
    const solution::Input* definition = manifest->inputs.Find(name);
    if (definition != nullptr && definition->secure) {
      bag->SetSecure(name, value);
    } else {
      bag->Set(name, value);
    }
  }
  if (!manifest->policies.supports_multiple_instances && !siblings.empty()) {
    throw errors::Newf(
        "solution {} does not support multiple instances",
        fmt::format("{}.{}-{}", manifest->vendor, manifest->name, manifest->version));
  }
  if (!entity_types) entity_types = instance::EntitySpec().GetRemoteTypes(client);
  // The instance is created under the tool's own version of the type, so finding only other
  // versions on the server is an error.
  auto local = entity_types->GetLocalVersion();
  if (!local) {
    auto version = instance::EntitySpec().GetVersion();
    throw errors::Newf("solution instance type with version {} does not exist",
                       version ? version->String() : std::string());
  }
  // A solution entity named "v.db-1.2.0" and the instance "prod" give "v.db-1.2.0-prod".
  auto created = std::make_shared<entity::Entity<instance::Instance>>(local->CreateEntity(
      fmt::format("{}-{}", solution_entity_instance->Name(), instance_name), std::move(record)));
  // The creator owns the instance even where LoadInstance would say otherwise, as for a pending
  // one in a service account session.
  has_instance_ownership = true;
  entity_instance = created;
  AdoptInstanceEntity(created);
  // Comes after the adoption, so the update hook is already in place when it runs.
  entity_instance->Resolve();
}

// --- Element contexts --------------------------------------------------------------------------

elements::element::Context Context::BuildElementContext(
    const solution::Element& element, std::shared_ptr<const solution::Manifest> declared_by) const {
  // A step's own entry: the head may be another's by the time the step asks.
  instance::saga::LogPtr log;
  if (transaction) log = step_log ? step_log : transaction->Head();
  if (!declared_by) return For(element, std::move(log));
  elements::element::Scope scope = ElementScope();
  // Only this local scope gets the other manifest; the context keeps its own.
  scope.manifest = std::move(declared_by);
  return scope.For(element, std::move(log));
}

}  // namespace zandrel::engine
