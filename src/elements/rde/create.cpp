/*
 * Brings the element's interfaces, types and entities onto the server from its document folders,
 * adopting what is there and creating the rest. For an object it has to create, it stores a
 * snapshot in the transaction, sends the request and then adds a resource record, in that order.
 * ExternalFlag reads those snapshots and records to tell whether a found object is the element's
 * own. Interfaces come before types and types before entities, since each step refers to the
 * results of the one before.
 */
#include <fmt/format.h>

#include "elements/rde/rde.hpp"
#include "errors/errors.hpp"
#include "osn/rde/filter.hpp"
#include "osn/role/role.hpp"
#include "osn/task/task.hpp"
#include "utils/files.hpp"

namespace zandrel::elements::rde {
namespace {

std::string SubFolder(const element::Context& ctx, const char* name) {
  return utils::JoinPath(ctx.artifact_directory, name);
}

bool HasSnapshot(const element::Context& ctx, const std::string& key) {
  // A key stored with JSON null counts as no snapshot.
  std::optional<json::Json> value = ctx.Transaction().GetValue(key);
  return value.has_value() && !value->is_null();
}

// The external flag to record for an object found on the server: a record this element holds
// already keeps its flag (a later upgrade must not turn the instance's own objects external);
// otherwise the object is the element's own only when this activity set out to create it.
bool ExternalFlag(const element::Context& ctx, const std::string& ref, const std::string& key) {
  // A run that stopped between the create request and AddResource left a snapshot but no record,
  // so the rerun finds the object, falls through to the last line and gets false. An object with
  // neither gets true. The search runs backwards, so the last record wins if a ref occurs twice.
  auto records = ctx.GetResources();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if ((*it)->ref == ref) return (*it)->external;
  }
  return !HasSnapshot(ctx, key);
}

void StoreSnapshot(element::Context& ctx, const std::string& key, const json::Json& value) {
  ctx.Transaction().SetData(json::Json{{key, value}});
}

// The role is granted full control unless it holds it already: a resumed run must not post the
// same grant twice.
void GrantFullControl(osn::Client& reader, osn::Client& writer, const std::string& entity_id,
                      const std::string& role_name) {
  std::optional<osn::role::Role> role = osn::role::FindGlobalByName(reader, role_name);
  if (!role) throw errors::Newf("unable to find global role '{}'", role_name);
  for (const auto& control : osn::rde::GetEntityAccessControls(writer, entity_id)) {
    // Both fields must match: a role that holds some other access level still gets the full
    // control grant.
    if (control.member_id == role->reference.id &&
        control.access_level_id == osn::rde::kFullControlAccessLevel) {
      return;
    }
  }
  osn::rde::CreateEntityAccessControl(
      writer, entity_id,
      osn::rde::EntityAccessControl{"MembershipAccessControlGrant",
                                    osn::rde::kFullControlAccessLevel, role->reference.id});
}

}  // namespace

std::string NameFilter(const std::string& name) {
  return "name==" + osn::rde::EscapeFilterValue(name);
}

void CreateInterfaces(element::Context& ctx, bool strict) {
  // All documents are decoded before the first interface request, so a broken file stops the pass
  // before it changes anything.
  auto documents =
      LoadFilesFromDirectory(SubFolder(ctx, "interfaces"), ".json", &LoadInterfaceFile);
  for (LocalInterface& document : documents) {
    std::string id = document.GetIdentifier();
    std::string resource =
        fmt::format("interface:{}:{}:{}", document.vendor, document.nss, document.version);
    auto log = ctx.logger.WithFields({{"interfaceId", id}});
    std::optional<osn::rde::Interface> found;
    try {
      found = osn::rde::FindInterfaceById(*ctx.client, id);
    } catch (const std::exception& e) {
      // An error ends the whole pass, not just this document: strict callers get the exception,
      // the others a warning and a normal return.
      if (strict) throw;
      log.Warnf(
          "Looking up defined entity interface failed; it and the interfaces after it are "
          "skipped: {}",
          e.what());
      return;
    }
    if (found) {
      log.Debug("Defined entity interface already exist");
      ctx.AddResource(id, resource, ExternalFlag(ctx, id, id));
    } else {
      log.Debug("Creating defined entity interface");
      // Copying to the base type drops the behaviors, which are sent in a separate step below.
      // Only the copy's id is emptied; the local id still serves as snapshot key and record ref.
      osn::rde::Interface record = document;
      record.id.clear();
      StoreSnapshot(ctx, id, json::ToJson(record));
      osn::rde::CreateInterface(*ctx.client, record);
      ctx.AddResource(id, resource, false);
    }
    // Runs for found interfaces too, so behaviors that a stopped run did not get to are added by
    // the next one.
    if (!document.behaviors.empty()) {
      log.Debug("Creating defined entity interface behaviors");
      osn::rde::RealizeInterfaceBehaviors(*ctx.client, id, document.behaviors);
    }
  }
}

void CreateTypes(element::Context& ctx, bool strict) {
  auto documents = LoadFilesFromDirectory(SubFolder(ctx, "types"), ".json", &LoadTypeFile);
  for (LocalEntityType& document : documents) {
    std::string id = document.GetIdentifier();
    std::string ns = document.GetNamespace();
    std::string resource =
        fmt::format("type:{}:{}:{}", document.vendor, document.nss, document.version);
    auto log = ctx.logger.WithFields({{"typeId", id}});
    // This call stands outside the try block, so its failure throws even when strict is false. For
    // a type that exists already it is the only grant of the type's rights.
    osn::role::AssignRightsByNamespaceToCurrentUserRole(*ctx.client, ns, true);
    std::optional<osn::rde::AnyEntityType> found;
    try {
      found = osn::rde::FindTypeById(*ctx.client, id);
    } catch (const std::exception& e) {
      if (strict) throw;
      log.Warnf("Looking up defined entity type failed; it and the types after it are skipped: {}",
                e.what());
      return;
    }
    if (found) {
      log.Debug("Defined entity type already exist");
      ctx.AddResource(id, resource, ExternalFlag(ctx, id, id));
    } else {
      log.Debug("Creating defined entity type");
      osn::rde::AnyEntityType record = document;
      record.id.clear();
      StoreSnapshot(ctx, id, json::ToJson(record));
      osn::rde::CreateType(*ctx.client, record);
      ctx.AddResource(id, resource, false);
      // The type's own rights exist only now: the grant before the look-up found none.
      osn::role::AssignRightsByNamespaceToCurrentUserRole(*ctx.client, ns, true);
    }
    if (!document.access_controls.empty()) {
      log.Debug("Assigning access controls for behaviors");
      osn::rde::RealizeTypeBehaviorAccessControls(*ctx.client, id, document.access_controls);
    }
  }
}

void CreateInstance(element::Context& ctx, const LocalInstance& document) {
  std::string type_id =
      !document.entity_type.empty()
          ? document.entity_type
          : osn::rde::GetTypeIdentifier(document.vendor, document.nss, document.version);
  ctx.logger.WithFields({{"name", ctx.element_name}, {"typeId", type_id}})
      .Debug("Creating defined entity instance");
  // The type is read first because its vendor, nss and version narrow the entity search and its
  // hooks decide whether the creation is awaited.
  osn::rde::AnyEntityType type = osn::rde::GetType(*ctx.client, type_id);
  std::string key = EntityTransactionKey(document.name);

  osn::rde::Entity<json::Json> entity;
  bool found = false;
  for (auto& candidate : osn::rde::FindEntities<json::Json>(
           *ctx.client, type.vendor, type.nss, type.version, NameFilter(document.name))) {
    // The filter only narrows the list; this exact comparison decides, and the first entity with
    // an equal name is taken.
    if (candidate.name != document.name) continue;
    entity = std::move(candidate);
    found = true;
    break;
  }
  if (found) {
    ctx.AddResource(entity.id, entity.name, ExternalFlag(ctx, entity.id, key));
  } else {
    entity.name = document.name;
    entity.entity_type = type_id;
    entity.owner = osn::rde::EntityOwner{};
    entity.org = osn::rde::EntityOrg{};
    // A document without an entity body sends {} instead of null.
    entity.entity = document.entity.is_null() ? json::Json::object() : document.entity;
    StoreSnapshot(ctx, key, json::ToJson(entity));
    osn::task::Task created = osn::rde::CreateEntity(*ctx.client, entity);
    // Recorded before the wait, so a failing PostCreate hook leaves the entity among the
    // instance's records for a rerun or a removal.
    ctx.AddResource(entity.id, entity.name, false);
    // Gives the local copy a state other than resolved, so the step below resolves the new entity
    // when no hook is awaited.
    entity.state = osn::rde::kStatePreCreated;
    if (!created.id.empty() && type.hooks && type.hooks->count("PostCreate") > 0) {
      osn::task::AwaitOptions options;
      options.undetermined = true;
      options.message = "Creating entity";
      osn::task::Await(*ctx.client, created.id, "", options);
      // The hook may have changed the entity, so it is read again before its state is tested.
      entity = osn::rde::GetEntity<json::Json>(*ctx.client, entity.id);
    }
  }

  if (entity.state != osn::rde::kStateResolved) {
    osn::rde::EntityResolveResult result = osn::rde::ResolveEntity(*ctx.client, entity.id);
    if (result.state != osn::rde::kStateResolved) {
      throw errors::Newf("entity instance is invalid: {}", result.message);
    }
    entity.state = osn::rde::kStateResolved;
  }

  if (!document.access_control_role.empty()) {
    ctx.logger
        .WithFields(
            {{"name", document.name}, {"typeId", type_id}, {"role", document.access_control_role}})
        .Debug("Granting access to defined entity instance");
    GrantFullControl(*ctx.client, *ctx.client, entity.id, document.access_control_role);
  }
}

void CreateInstances(element::Context& ctx) {
  auto documents = LoadFilesFromDirectory(SubFolder(ctx, "instances"), ".json", &LoadInstanceFile);
  for (const LocalInstance& document : documents) CreateInstance(ctx, document);
}

void Create(element::Context& ctx, SpecDefinedEntity&) {
  // Both passes are strict here, so a failed look-up ends the creation before any entity is made.
  CreateInterfaces(ctx, true);
  CreateTypes(ctx, true);
  CreateInstances(ctx);
}

}  // namespace zandrel::elements::rde
