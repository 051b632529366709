/*
 * Derives what the handlers need to create, upgrade or roll back an account: its organization,
 * role, normalized name, password and the snapshot kept in the transaction data. The organization
 * has to be settled first, because its id scopes the role lookup and its name goes into that
 * lookup's error.
 */
#include "elements/user/common.hpp"

#include <algorithm>

#include "crypto/password.hpp"
#include "errors/errors.hpp"

namespace zandrel::elements::user {

AccountOrg RequireAccountOrg(const element::Context& ctx, const SpecUser& spec) {
  if (spec.system_scope) return AccountOrg{};
  if (!ctx.organization) throw errors::New("solutions landing zone is required");
  return AccountOrg{ctx.organization->ToReference(), ctx.organization->id};
}

osn::role::Role FindRole(element::Context& ctx, const SpecUser& spec, const AccountOrg& org) {
  auto role = osn::role::FindByName(*ctx.client, spec.role_name, org.id);
  if (!role) {
    throw errors::Newf("role '{}' does not exist in organization '{}'", spec.role_name,
                       org.reference.name);
  }
  return *role;
}

std::optional<osn::user::User> Snapshot(const element::Context& ctx) {
  return ctx.Transaction().GetAs<osn::user::User>(kSnapshotKey);
}

void StoreSnapshot(element::Context& ctx, const osn::user::User& account) {
  json::Json record = json::ToJson(account);
  // Erased from the JSON copy, so the caller's account stays as it is.
  record.erase("password");
  ctx.Transaction().SetData(json::Json{{kSnapshotKey, record}});
}

std::string PasswordFor(const SpecUser& spec) {
  if (!spec.password.empty()) return spec.password;
  return crypto::NewPasswordFactory().Next();
}

std::string AccountName(const SpecUser& spec) {
  std::string name = spec.username;
  // std::tolower is undefined for negative char values, hence the unsigned parameter; "SvcAdmin"
  // becomes "svcadmin".
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name.empty()) throw errors::New("username was not provided");
  return name;
}

}  // namespace zandrel::elements::user
