/*
 * Deletes the types, interfaces and entities recorded as an element's resources, and creates,
 * commits or rolls back an upgrade of its definitions. Remove walks the records backwards and
 * picks the delete routine by the prefix of the ref; CommitUpgrade and RollbackUpgrade share a
 * similar walk and differ in the predicate that selects records. Deleting a type first deletes its
 * entities, through the same hook-aware routine that serves single entities. Where an object is to
 * be deleted, its record goes only after that deletion has returned, so a failure leaves it for
 * another run.
 */
#include <set>

#include "elements/rde/rde.hpp"
#include "errors/errors.hpp"
#include "osn/task/task.hpp"
#include "utils/files.hpp"

namespace zandrel::elements::rde {
namespace {

// With a start position of 0, rfind can match only at the beginning, so the rest of the text is
// not searched.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Such an object must survive on the server. The callers differ in what becomes of its record:
// Remove drops it, RemoveTreated leaves it in place.
bool HeldElsewhere(const element::Context& ctx, const instance::Resource& record) {
  return record.external || ctx.IsResourceReferencedBySiblings(record.ref);
}

// The pointer form of dynamic_cast gives null for anything that is not a StatusError, so those
// count as real failures. A status of 404 gives true, 403 gives false.
bool IsNotFound(const std::exception& e) {
  const auto* status = dynamic_cast<const errors::StatusError*>(&e);
  return status != nullptr && status->StatusCode() == 404;
}

// The interface and type identifiers the element's current documents define; none when a
// document cannot be read.
std::optional<std::set<std::string>> CollectTypeIdentifiers(const element::Context& ctx) {
  std::set<std::string> out;
  try {
    for (const auto& i : LoadFilesFromDirectory(
             utils::JoinPath(ctx.artifact_directory, "interfaces"), ".json", &LoadInterfaceFile)) {
      out.insert(i.GetIdentifier());
    }
    for (const auto& t : LoadFilesFromDirectory(utils::JoinPath(ctx.artifact_directory, "types"),
                                                ".json", &LoadTypeFile)) {
      out.insert(t.GetIdentifier());
    }
  } catch (const std::exception& e) {
    ctx.logger.Warnf("Reading the defined entity documents failed: {}", e.what());
    // No value rather than a partial set: CommitUpgrade removes what is absent from the set, so an
    // unread document would cost its type or interface.
    return std::nullopt;
  }
  return out;
}

// Commit and rollback: removes the treated types and interfaces, best effort (a failed removal
// keeps its record), and drops the treated records of other kinds.
void RemoveTreated(element::Context& ctx,
                   bool (*treat)(const element::Context&, const std::set<std::string>&,
                                 const instance::Resource&)) {
  std::optional<std::set<std::string>> ids = CollectTypeIdentifiers(ctx);
  if (!ids) return;
  auto records = ctx.GetResources();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const instance::Resource record = **it;
    if (HeldElsewhere(ctx, record) || !treat(ctx, *ids, record)) continue;
    try {
      if (StartsWith(record.ref, osn::rde::kTypeUrnPrefix)) {
        DeleteType(ctx, *ctx.client, record.ref);
      } else if (StartsWith(record.ref, osn::rde::kInterfaceUrnPrefix)) {
        DeleteInterface(ctx, *ctx.client, record.ref);
      }
    } catch (const std::exception& e) {
      ctx.logger.WithFields({{"ref", record.ref}})
          .Warnf("Removing defined entity object failed: {}", e.what());
      continue;
    }
    ctx.RemoveResource(record.ref);
  }
}

}  // namespace

void DoDeleteEntityWithHook(element::Context& ctx, const std::string& entity_id,
                            bool invoke_hooks) {
  ctx.logger.WithFields({{"entityId", entity_id}, {"invokeHooks", invoke_hooks}})
      .Debug("Deleting defined entity instance");
  std::optional<osn::task::Task> task =
      osn::rde::DeleteEntity(*ctx.client, entity_id, invoke_hooks);
  // Without a task, or with an empty task id, there is nothing to wait for and the deletion counts
  // as done.
  if (task && !task->id.empty()) {
    osn::task::AwaitOptions options;
    options.undetermined = true;
    options.message = "Deleting entity";
    options.silent = !invoke_hooks;
    osn::task::Await(*ctx.client, task->id, "", options);
  }
}

void DoDeleteEntity(element::Context& ctx, const osn::rde::Entity<json::Json>& entity,
                    const std::optional<osn::rde::AnyEntityType>& type) {
  ctx.logger.WithFields({{"name", entity.name}, {"typeId", entity.entity_type}})
      .Debug("Deleting defined entity instance");
  // Declared outside the conditional so that the_type can refer to it for the rest of the
  // function; a type passed in is used without a copy.
  osn::rde::AnyEntityType read;
  const osn::rde::AnyEntityType& the_type =
      type ? *type : (read = osn::rde::GetType(*ctx.client, entity.entity_type));
  if (entity.state == osn::rde::kStatePreCreated) {
    try {
      osn::rde::ResolveEntity(*ctx.client, entity.id);
    } catch (const std::exception&) {
      // A failed resolve does not stop the deletion.
    }
  }
  // An exception from either the request or the wait leads to a second deletion without hooks,
  // whose own failure reaches the caller.
  if (the_type.hooks && the_type.hooks->count("PreDelete") > 0) {
    try {
      DoDeleteEntityWithHook(ctx, entity.id, true);
      return;
    } catch (const std::exception& e) {
      ctx.logger.WithFields({{"entityId", entity.id}})
          .Warnf("Deleting with hooks failed, deleting without: {}", e.what());
    }
  }
  DoDeleteEntityWithHook(ctx, entity.id, false);
}

void DeleteEntities(element::Context& ctx, osn::Client& client,
                    const osn::rde::AnyEntityType& type) {
  for (const auto& entity :
       osn::rde::FindEntities<json::Json>(client, type.vendor, type.nss, type.version, "")) {
    DoDeleteEntity(ctx, entity, type);
  }
}

void DeleteType(element::Context& ctx, osn::Client& client, const std::string& type_id) {
  std::optional<osn::rde::AnyEntityType> type = osn::rde::FindTypeById(client, type_id);
  // A type already gone counts as deleted, so the caller goes on to drop its record.
  if (!type) return;
  // An entity that cannot be deleted throws out of here, before the type itself is touched.
  DeleteEntities(ctx, client, *type);
  ctx.logger.WithFields({{"typeId", type_id}}).Debug("Deleting defined entity type");
  osn::rde::DeleteType(client, type_id);
}

void DeleteInterface(element::Context& ctx, osn::Client& client, const std::string& interface_id) {
  if (!osn::rde::FindInterfaceById(client, interface_id)) return;
  ctx.logger.WithFields({{"interfaceId", interface_id}}).Debug("Deleting defined entity interface");
  osn::rde::DeleteInterface(client, interface_id);
}

void DeleteEntity(element::Context& ctx, const std::string& entity_id) {
  osn::rde::Entity<json::Json> entity;
  try {
    entity = osn::rde::GetEntity<json::Json>(*ctx.client, entity_id);
  } catch (const std::exception& e) {
    // Only a missing entity is gone; any other failure keeps the record for a later run.
    if (IsNotFound(e)) return;
    throw;
  }
  // No type is at hand, so DoDeleteEntity reads it by the entity's own entity_type.
  DoDeleteEntity(ctx, entity, std::nullopt);
}

// Unlike RemoveTreated, this catches nothing: a failure ends the walk, with the records already
// handled gone and the current and remaining ones kept.
void Remove(element::Context& ctx, SpecDefinedEntity&) {
  auto records = ctx.GetResources();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const instance::Resource record = **it;
    if (!HeldElsewhere(ctx, record)) {
      if (StartsWith(record.ref, osn::rde::kTypeUrnPrefix)) {
        DeleteType(ctx, *ctx.client, record.ref);
      } else if (StartsWith(record.ref, osn::rde::kInterfaceUrnPrefix)) {
        DeleteInterface(ctx, *ctx.client, record.ref);
      } else if (StartsWith(record.ref, kEntityUrnPrefix)) {
        DeleteEntity(ctx, record.ref);
      }
    }
    ctx.RemoveResource(record.ref);
  }
}

// Definitions that the documents no longer contain are left to CommitUpgrade.
void Upgrade(element::Context& ctx, SpecDefinedEntity&) {
  CreateInterfaces(ctx, false);
  CreateTypes(ctx, false);
}

// Selects what the current documents no longer define: with records for A, B and C and documents
// for A and B, only C is treated.
void CommitUpgrade(element::Context& ctx, SpecDefinedEntity&) {
  RemoveTreated(ctx, [](const element::Context&, const std::set<std::string>& ids,
                        const instance::Resource& record) { return ids.count(record.ref) == 0; });
}

void RollbackUpgrade(element::Context& ctx, SpecDefinedEntity&) {
  // Only what the upgrade created goes: the objects its transaction data holds snapshots of.
  RemoveTreated(ctx, [](const element::Context& c, const std::set<std::string>& ids,
                        const instance::Resource& record) {
    // A ref outside the current documents is left alone, and a snapshot stored as null counts like
    // an absent one.
    if (ids.count(record.ref) == 0) return false;
    std::optional<json::Json> snapshot = c.Transaction().GetValue(record.ref);
    return snapshot.has_value() && !snapshot->is_null();
  });
}

}  // namespace zandrel::elements::rde
