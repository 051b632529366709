#include <algorithm>

#include "elements/user/common.hpp"
#include "errors/errors.hpp"

namespace zandrel::elements::user {
namespace {

template <typename T>
void SetIfDifferent(T& field, const T& value, bool& changed) {
  if (field != value) {
    field = value;
    changed = true;
  }
}

// Removes the account an upgrade created, and its record. Only the element's own account goes:
// the one its records name (the element had none before the upgrade) or, when a run stopped
// between the creation and the record, the account of the snapshot's name, which the snapshot
// written before the creation marks as this transaction's. It is recorded first, so that a run
// stopped before the deletion leaves it to the next rollback.
void RemoveCreated(element::Context& ctx, SpecUser& spec, const AccountOrg& org,
                   const std::string& name) {
  if (ctx.GetResources().empty()) {
    auto found = osn::user::FindByName(*ctx.client, name, org.id);
    if (!found) {
      ctx.logger.WithFields({{"name", name}})
          .Info("User created by the upgrade no longer exists; nothing to roll back");
      return;
    }
    if (ctx.IsResourceReferencedBySiblings(found->id)) {
      ctx.logger.WithFields({{"name", name}, {"id", found->id}})
          .Warn("User of that name belongs to another instance; it is left in place");
      return;
    }
    ctx.AddResource(found->id, found->username, false);
  }
  for (const instance::ResourcePtr& record : ctx.GetResources()) {
    ctx.logger.WithFields({{"name", record->name}, {"id", record->ref}})
        .Info("Removing user created by the upgrade");
  }
  Remove(ctx, spec);
}

}  // namespace

void Upgrade(element::Context& ctx, SpecUser& spec) {
  AccountOrg org = RequireAccountOrg(ctx, spec);
  instance::ResourcePtr first = ctx.FirstResource();
  if (!first) {
    Create(ctx, spec);
    return;
  }
  std::string name = AccountName(spec);
  std::optional<osn::user::User> snapshot = Snapshot(ctx);

  osn::user::User account = osn::user::Get(*ctx.client, first->ref, org.id);
  account.password.clear();
  if (!snapshot) StoreSnapshot(ctx, account);
  osn::role::Role role = FindRole(ctx, spec, org);

  bool changed = false;
  // Create made the name lower case; comparing it as written would rename the account.
  SetIfDifferent(account.username, name, changed);
  SetIfDifferent(account.description, spec.description, changed);
  SetIfDifferent(account.email, spec.email, changed);
  SetIfDifferent(account.full_name, spec.full_name.empty() ? spec.username : spec.full_name,
                 changed);
  bool holds_role = std::any_of(account.role_entity_refs.begin(), account.role_entity_refs.end(),
                                [&](const auto& r) { return r.id == role.reference.id; });
  if (!holds_role) {
    account.role_entity_refs.push_back(
        osn::EntityReference{role.reference.id, role.reference.name, "", ""});
    changed = true;
  }
  SetIfDifferent(account.enabled, true, changed);
  if (changed) osn::user::Update(*ctx.client, account, org.id);

  ctx.properties->Set(kUsernameOutput, account.username);
  ctx.AddResource(first->ref, account.username, first->external);
}

void CommitUpgrade(element::Context&, SpecUser&) {}

void RollbackUpgrade(element::Context& ctx, SpecUser& spec) {
  std::optional<osn::user::User> snapshot = Snapshot(ctx);
  if (!snapshot) return;
  AccountOrg org = RequireAccountOrg(ctx, spec);
  // An upgrade that had to create the account left a snapshot without id: there is no earlier
  // state to go back to (and an empty id must not be looked up), so what the upgrade made goes.
  if (snapshot->id.empty()) {
    return RemoveCreated(ctx, spec, org,
                         snapshot->username.empty() ? AccountName(spec) : snapshot->username);
  }
  auto found = osn::user::FindById(*ctx.client, snapshot->id, org.id);
  if (!found) {
    ctx.logger.WithFields({{"name", snapshot->username}, {"id", snapshot->id}})
        .Warn("User no longer exists; nothing to roll back");
    return;
  }
  osn::user::User account = std::move(*found);
  account.password.clear();

  bool changed = false;
  SetIfDifferent(account.username, snapshot->username, changed);
  SetIfDifferent(account.description, snapshot->description, changed);
  SetIfDifferent(account.email, snapshot->email, changed);
  SetIfDifferent(account.full_name,
                 snapshot->full_name.empty() ? spec.username : snapshot->full_name, changed);
  SetIfDifferent(account.enabled, true, changed);
  if (account.role_entity_refs.size() != snapshot->role_entity_refs.size()) {
    account.role_entity_refs = snapshot->role_entity_refs;
    changed = true;
  }
  if (changed) osn::user::Update(*ctx.client, account, org.id);

  ctx.properties->Set(kUsernameOutput, account.username);
  instance::ResourcePtr first = ctx.FirstResource();
  ctx.AddResource(account.id, account.username, first ? first->external : false);
}

}  // namespace zandrel::elements::user
