#include "elements/right/right.hpp"
#include "errors/errors.hpp"
#include "osn/right/right.hpp"

namespace zandrel::elements::right {
namespace {

// Sets the bundle's name and description; answers whether either changed.
bool Apply(osn::right::Bundle& bundle, const std::string& name, const std::string& description) {
  bool changed = bundle.reference.name != name || bundle.description != description;
  bundle.reference.name = name;
  bundle.description = description;
  return changed;
}

// Removes the bundle an upgrade created, and its record. Only the element's own bundle goes: the
// one its records name (the element had none before the upgrade) or, when a run stopped between
// the creation and the record, the bundle of the snapshot's name, which the snapshot written
// before the creation marks as this transaction's. It is recorded first, so that a run stopped
// before the deletion leaves it to the next rollback.
void RemoveCreated(element::Context& ctx, SpecRightsBundle& spec, const std::string& name) {
  if (ctx.GetResources().empty()) {
    auto found = osn::right::FindBundleByName(*ctx.client, name);
    if (!found) {
      ctx.logger.WithFields({{"name", name}})
          .Info("Rights bundle created by the upgrade no longer exists; nothing to roll back");
      return;
    }
    if (ctx.IsResourceReferencedBySiblings(found->reference.id)) {
      ctx.logger.WithFields({{"name", name}, {"id", found->reference.id}})
          .Warn("Rights bundle of that name belongs to another instance; it is left in place");
      return;
    }
    ctx.AddResource(found->reference.id, found->reference.name, false);
  }
  for (const instance::ResourcePtr& record : ctx.GetResources()) {
    ctx.logger.WithFields({{"name", record->name}, {"id", record->ref}})
        .Info("Removing rights bundle created by the upgrade");
  }
  Remove(ctx, spec);
}

}  // namespace

void Upgrade(element::Context& ctx, SpecRightsBundle& spec) {
  detail::CheckLandingZone(ctx, spec);
  instance::ResourcePtr first = ctx.FirstResource();
  if (!first) {
    Create(ctx, spec);
    return;
  }
  std::optional<osn::right::Bundle> snapshot =
      ctx.Transaction().GetAs<osn::right::Bundle>(kSnapshotBundle);
  std::optional<std::vector<osn::EntityReference>> rights_snapshot =
      ctx.Transaction().GetAs<std::vector<osn::EntityReference>>(kSnapshotRights);

  osn::right::Bundle bundle = osn::right::GetBundle(*ctx.client, first->ref);
  // A retried upgrade keeps what its first attempt saw.
  if (!snapshot) ctx.Transaction().SetData(json::Json{{kSnapshotBundle, json::ToJson(bundle)}});
  if (Apply(bundle, spec.name, spec.description)) osn::right::UpdateBundle(*ctx.client, bundle);
  ctx.properties->Set(kOutputName, spec.name);
  if (!rights_snapshot) {
    auto rights = osn::right::GetRightRefsFromBundle(*ctx.client, bundle.reference.id);
    ctx.Transaction().SetData(json::Json{{kSnapshotRights, json::ToJson(rights)}});
  }
  detail::AssignRights(ctx, spec, bundle.reference.id);
  detail::PublishBundle(ctx, spec, bundle.reference.id);
  ctx.AddResource(first->ref, bundle.reference.name, first->external);
}

void CommitUpgrade(element::Context&, SpecRightsBundle&) {}

void RollbackUpgrade(element::Context& ctx, SpecRightsBundle& spec) {
  std::optional<json::Json> stored = ctx.Transaction().GetValue(kSnapshotBundle);
  if (!stored || stored->is_null()) return;
  std::optional<osn::right::Bundle> snapshot =
      ctx.Transaction().GetAs<osn::right::Bundle>(kSnapshotBundle);
  std::optional<std::vector<osn::EntityReference>> rights =
      ctx.Transaction().GetAs<std::vector<osn::EntityReference>>(kSnapshotRights);
  const std::string name = snapshot->reference.name.empty() ? spec.name : snapshot->reference.name;
  // An upgrade that had to create the bundle left a snapshot without id: there is no earlier
  // state (and an empty id must not be looked up), so what the upgrade made goes.
  if (snapshot->reference.id.empty()) return RemoveCreated(ctx, spec, name);
  auto found = osn::right::FindBundleById(*ctx.client, snapshot->reference.id);
  if (!found) {
    ctx.logger.WithFields({{"name", name}, {"id", snapshot->reference.id}})
        .Warn("Rights bundle no longer exists; nothing to roll back");
    return;
  }
  osn::right::Bundle bundle = std::move(*found);
  if (Apply(bundle, snapshot->reference.name, snapshot->description)) {
    osn::right::UpdateBundle(*ctx.client, bundle);
  }
  ctx.properties->Set(kOutputName, bundle.reference.name);
  instance::ResourcePtr first = ctx.FirstResource();
  ctx.AddResource(bundle.reference.id, bundle.reference.name, first ? first->external : false);
  if (rights) osn::right::AssignRightsToBundle(*ctx.client, bundle.reference.id, *rights);
}

}  // namespace zandrel::elements::right
