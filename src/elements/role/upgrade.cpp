// Upgrade, CommitUpgrade and RollbackUpgrade: the role is changed in place after snapshots of
// it and of its rights are kept (once per transaction, so a retried upgrade keeps the state
// before its first attempt), and a rollback puts both back. Publications are not rolled back.
// A role the upgrade had to create (the element had no record) has no earlier state: its
// rollback removes it.
#include "elements/role/place.hpp"
#include "errors/errors.hpp"

namespace zandrel::elements::role {
namespace {

bool Holds(const element::TransactionLog& log, const char* key) {
  std::optional<json::Json> value = log.GetValue(key);
  return value && !value->is_null();
}

// Sets name and description and saves the role when either changed.
void ApplyNameAndDescription(element::Context& ctx, const Place& place, osn::role::Role& role,
                             const std::string& name, const std::string& description) {
  if (role.reference.name == name && role.description == description) return;
  role.reference.name = name;
  role.description = description;
  place.Update(*ctx.client, role);
}

// Removes the role an upgrade created, and its record. Only the element's own role goes: the
// one its records name (the element had none before the upgrade) or, when a run stopped between
// the creation and the record, the role of the snapshot's name, which the snapshot written
// before the creation marks as this transaction's. It is recorded first, so that a run stopped
// before the deletion leaves it to the next rollback.
void RemoveCreated(element::Context& ctx, SpecRole& spec, const std::string& name) {
  Place place = Place::Of(spec, ctx);
  if (ctx.GetResources().empty()) {
    std::optional<osn::role::Role> found = place.FindByName(*ctx.client, name);
    if (!found) {
      ctx.logger.WithFields({{"name", name}})
          .Info("Role created by the upgrade no longer exists; nothing to roll back");
      return;
    }
    if (ctx.IsResourceReferencedBySiblings(found->reference.id)) {
      ctx.logger.WithFields({{"name", name}, {"id", found->reference.id}})
          .Warn("Role of that name belongs to another instance; it is left in place");
      return;
    }
    ctx.AddResource(found->reference.id, found->reference.name, false);
  }
  for (const instance::ResourcePtr& record : ctx.GetResources()) {
    ctx.logger.WithFields({{"name", record->name}, {"id", record->ref}})
        .Info("Removing role created by the upgrade");
  }
  Remove(ctx, spec);
}

}  // namespace

void Upgrade(element::Context& ctx, SpecRole& spec) {
  instance::ResourcePtr first = ctx.FirstResource();
  if (first == nullptr) return Create(ctx, spec);
  // Copied: the record may be replaced while the upgrade saves the instance.
  const std::string ref = first->ref;
  const std::string recorded_name = first->name;
  const bool external = first->external;

  Place place = Place::Of(spec, ctx);
  element::TransactionLog& log = ctx.Transaction();
  osn::role::Role role = ReadRole(ctx, place, ref, recorded_name);
  if (!Holds(log, kSnapshotRole)) log.SetData(json::Json{{kSnapshotRole, json::ToJson(role)}});
  ApplyNameAndDescription(ctx, place, role, spec.name, spec.description);
  SetOutputName(ctx, role.reference.name);
  if (!Holds(log, kSnapshotRights)) {
    auto rights = place.GetRightRefs(*ctx.client, role.reference.id);
    log.SetData(json::Json{{kSnapshotRights, json::ToJson(rights)}});
  }
  AssignSpecRights(ctx, spec, place, role.reference.id);
  PublishRole(ctx, spec, place, role.reference.id);
  ctx.AddResource(role.reference.id, role.reference.name, external);
}

void CommitUpgrade(element::Context&, SpecRole&) {}

void RollbackUpgrade(element::Context& ctx, SpecRole& spec) {
  element::TransactionLog& log = ctx.Transaction();
  if (!Holds(log, kSnapshotRole)) return;
  osn::role::Role before = *log.GetAs<osn::role::Role>(kSnapshotRole);
  const std::string& name = before.reference.name.empty() ? spec.name : before.reference.name;
  // Without an id the snapshot was written by a creation, not taken of an existing role: there
  // is no earlier state to go back to, and what the upgrade made goes.
  if (before.reference.id.empty()) return RemoveCreated(ctx, spec, name);
  Place place = Place::Of(spec, ctx);
  osn::role::Role role;
  try {
    role = place.Get(*ctx.client, before.reference.id);
  } catch (const std::exception& e) {
    if (errors::StatusCodeOf(e) != 404) throw;
    ctx.logger.WithFields({{"name", name}, {"id", before.reference.id}})
        .Warn("Role no longer exists; nothing to roll back");
    return;
  }
  ApplyNameAndDescription(ctx, place, role, before.reference.name, before.description);
  SetOutputName(ctx, role.reference.name);
  ctx.AddResource(role.reference.id, role.reference.name, FirstRecordExternal(ctx));
  if (Holds(log, kSnapshotRights)) {
    auto rights = *log.GetAs<std::vector<osn::EntityReference>>(kSnapshotRights);
    place.AssignRights(*ctx.client, role.reference.id, rights);
  }
}

}  // namespace zandrel::elements::role
