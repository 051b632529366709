#include "elements/user/common.hpp"
#include "errors/errors.hpp"

namespace zandrel::elements::user {
namespace {

// An account this element made in an earlier attempt: the attempt may have ended between the
// creation and the records, so the resource record and the outputs are made sure of. An
// account whose password never reached the property bag gets a new one, or nobody would know it.
void Adopt(element::Context& ctx, const SpecUser& spec, const AccountOrg& org,
           osn::user::User account) {
  std::optional<json::Json> stored = ctx.properties->Get(kPasswordOutput);
  if (!stored || stored->is_null()) {
    std::string password = PasswordFor(spec);
    account.password = password;
    osn::user::Update(*ctx.client, account, org.id);
    account.password.clear();
    ctx.properties->SetSecure(kPasswordOutput, password);
  }
  ctx.properties->Set(kUsernameOutput, account.username);
  ctx.AddResource(account.id, account.username, false);
}

}  // namespace

void Create(element::Context& ctx, SpecUser& spec) {
  AccountOrg org = RequireAccountOrg(ctx, spec);
  std::string name = AccountName(spec);
  std::optional<osn::user::User> snapshot = Snapshot(ctx);

  if (auto existing = osn::user::FindByName(*ctx.client, name, org.id)) {
    if (!snapshot && !ctx.IsOwnResource(existing->id)) {
      throw errors::Newf("user {} already exist", name);
    }
    Adopt(ctx, spec, org, std::move(*existing));
    return;
  }

  osn::role::Role role = FindRole(ctx, spec, org);
  std::string password = PasswordFor(spec);

  osn::user::User account;
  account.username = name;
  account.full_name = spec.full_name.empty() ? spec.username : spec.full_name;
  account.description = spec.description;
  account.role_entity_refs = {osn::EntityReference{role.reference.id, role.reference.name, "", ""}};
  account.org_entity_ref = org.reference;
  account.deployed_vm_quota = 0;
  account.stored_vm_quota = 0;
  account.email = spec.email;
  account.enabled = true;
  account.is_group_role = false;
  account.provider_type = spec.provider_type.empty() ? "LOCAL" : spec.provider_type;
  StoreSnapshot(ctx, account);

  account.password = password;
  osn::user::Create(*ctx.client, account, org.id);
  account.password.clear();

  ctx.properties->Set(kUsernameOutput, account.username);
  ctx.properties->SetSecure(kPasswordOutput, password);
  ctx.AddNewResource(account.id, account.username);
}

}  // namespace zandrel::elements::user
