// What the user kind's handlers share (internal to the kind).
#pragma once

#include <optional>
#include <string>

#include "elements/element/context.hpp"
#include "elements/user/user.hpp"
#include "osn/references.hpp"
#include "osn/role/role.hpp"
#include "osn/user/user.hpp"

namespace zandrel::elements::user {

inline constexpr const char* kSnapshotKey = "user";
inline constexpr const char* kUsernameOutput = "username";
inline constexpr const char* kPasswordOutput = "password";

// The organization the account lives in: the landing zone's reference and id (its tenant
// context), or nothing at all with "systemScope".
struct AccountOrg {
  osn::EntityReference reference;
  std::string id;  // empty: no tenant context
};

// Fails with "solutions landing zone is required" for an account of the landing zone without
// one.
AccountOrg RequireAccountOrg(const element::Context& ctx, const SpecUser& spec);

// The role named by the spec in the account's organization; fails with "role '%s' does not
// exist in organization '%s'".
osn::role::Role FindRole(element::Context& ctx, const SpecUser& spec, const AccountOrg& org);

// The snapshot under "user", decoded; none when absent. A value that does not decode fails
// naming the key.
std::optional<osn::user::User> Snapshot(const element::Context& ctx);
// Stores the account under "user", without its password.
void StoreSnapshot(element::Context& ctx, const osn::user::User& account);

// The spec's password, or a generated one.
std::string PasswordFor(const SpecUser& spec);

// The lower-cased "username"; fails with "username was not provided" when empty.
std::string AccountName(const SpecUser& spec);

}  // namespace zandrel::elements::user
