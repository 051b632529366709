#include "elements/serviceaccount/common.hpp"
#include "errors/errors.hpp"

namespace zandrel::elements::serviceaccount {
namespace {

void SetIfDifferent(std::string& field, const std::string& value, bool& changed) {
  if (field != value) {
    field = value;
    changed = true;
  }
}

// Removes the account an upgrade created (its registration snapshot shows that the element had
// no record, so there is no earlier state), and its record. Only the element's own account goes:
// the one its records name or, when a run stopped between the registration and the record, the
// account of the registered name, which the snapshot written before the registration marks as
// this transaction's. It is recorded first, so that a run stopped before the deletion leaves it
// to the next rollback.
void RemoveCreated(element::Context& ctx, SpecServiceAccount& spec,
                   const osn::oauth::Client& registration) {
  const std::string name =
      Lower(registration.client_name.empty() ? spec.name : registration.client_name);
  if (ctx.GetResources().empty()) {
    auto found = osn::serviceaccount::FindByName(*ctx.client, name, "");
    if (!found) {
      ctx.logger.WithFields({{"name", name}})
          .Info("Service account created by the upgrade no longer exists; nothing to roll back");
      return;
    }
    if (ctx.IsResourceReferencedBySiblings(found->id)) {
      ctx.logger.WithFields({{"name", name}, {"id", found->id}})
          .Warn("Service account of that name belongs to another instance; it is left in place");
      return;
    }
    ctx.AddResource(found->id, found->name, false);
  }
  for (const instance::ResourcePtr& record : ctx.GetResources()) {
    ctx.logger.WithFields({{"name", record->name}, {"id", record->ref}})
        .Info("Removing service account created by the upgrade");
  }
  Remove(ctx, spec);
}

}  // namespace

void Upgrade(element::Context& ctx, SpecServiceAccount& spec) {
  instance::ResourcePtr first = ctx.FirstResource();
  if (!first) {
    Create(ctx, spec);
    return;
  }
  std::optional<ServiceAccount> snapshot =
      ctx.Transaction().GetAs<ServiceAccount>(kAccountSnapshotKey);
  ServiceAccount account = osn::serviceaccount::Get(*ctx.client, first->ref, "");
  osn::role::Role role = FindRole(ctx, spec);
  if (!snapshot) {
    ctx.Transaction().SetData(json::Json{{kAccountSnapshotKey, json::ToJson(account)}});
  }

  bool changed = false;
  SetIfDifferent(account.uri, spec.uri, changed);
  if (!spec.software_id.empty()) SetIfDifferent(account.software_id, spec.software_id, changed);
  SetIfDifferent(account.software_version, ctx.manifest->version, changed);
  if (account.role.id != role.reference.id) {
    account.role = osn::EntityReference{role.reference.id, role.reference.name, "", ""};
    changed = true;
  }
  if (changed) osn::serviceaccount::Update(*ctx.client, account, "");

  ctx.properties->Set(kClientIdOutput, ClientId(account));
  if (account.status == "ACTIVE") return;
  GrantAndExchange(ctx, account);
}

void CommitUpgrade(element::Context&, SpecServiceAccount&) {}

void RollbackUpgrade(element::Context& ctx, SpecServiceAccount& spec) {
  // Only a creation registers a client: the account is the upgrade's own, whatever a retried
  // upgrade snapshot of it later.
  std::optional<json::Json> registered = ctx.Transaction().GetValue(kClientSnapshotKey);
  if (registered && !registered->is_null()) {
    return RemoveCreated(ctx, spec,
                         *ctx.Transaction().GetAs<osn::oauth::Client>(kClientSnapshotKey));
  }
  std::optional<ServiceAccount> snapshot =
      ctx.Transaction().GetAs<ServiceAccount>(kAccountSnapshotKey);
  if (!snapshot) return;
  const std::string name = snapshot->name.empty() ? spec.name : snapshot->name;
  // A snapshot without id cannot name the account to restore, and an empty id must not be looked
  // up: the server could answer with any account.
  if (snapshot->id.empty()) {
    throw errors::Newf("service account '{}' cannot be rolled back: its snapshot has no id", name);
  }
  auto found = osn::serviceaccount::FindById(*ctx.client, snapshot->id, "");
  if (!found) {
    // Nothing is left to put back.
    ctx.logger.WithFields({{"name", name}, {"id", snapshot->id}})
        .Warn("Service account no longer exists; nothing to roll back");
    return;
  }
  ServiceAccount account = std::move(*found);

  bool changed = false;
  SetIfDifferent(account.uri, snapshot->uri, changed);
  SetIfDifferent(account.software_id, snapshot->software_id, changed);
  SetIfDifferent(account.software_version, snapshot->software_version, changed);
  if (account.role.id != snapshot->role.id) {
    account.role = snapshot->role;
    changed = true;
  }
  if (changed) osn::serviceaccount::Update(*ctx.client, account, "");
  ctx.properties->Set(kClientIdOutput, ClientId(account));
}

}  // namespace zandrel::elements::serviceaccount
