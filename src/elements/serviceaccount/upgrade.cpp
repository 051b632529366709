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
