// The "role" element kind: a role with the rights the add-on lists, in one of three places (a
// global role that can be published to tenants, a role of the system organization, or a tenant
// role of the solutions organization). Upgrades change the role in place and keep snapshots in
// the transaction data, from which a rollback restores the role and its rights.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "elements/element/context.hpp"
#include "elements/element/type.hpp"
#include "elements/publication/publication.hpp"
#include "json/binding.hpp"

namespace zandrel::elements::role {

using PublishInfo = publication::PublishInfo;

struct SpecRole {
  std::string name;  // also the role's identity on the server
  std::string description;
  bool global = false;
  bool system_scope = false;  // ignored for a global role
  std::vector<std::string> rights;
  std::optional<PublishInfo> publish;  // global roles only

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("name", &SpecRole::name), json::F("description", &SpecRole::description),
        json::F("global", &SpecRole::global), json::F("systemScope", &SpecRole::system_scope),
        json::F("rights", &SpecRole::rights),
        json::F("publish", &SpecRole::publish, json::kOmitEmpty));
  }
};

// Transaction data: the role before this transaction changed it (written by Create before the
// role exists, by Upgrade as read) and the rights it held before the upgrade.
inline constexpr const char* kSnapshotRole = "role";
inline constexpr const char* kSnapshotRights = "rights";
// The element's output property.
inline constexpr const char* kOutputName = "name";
// The bundle key every role this kind creates carries.
inline constexpr const char* kUndefinedBundleKey = "com.quorix.tarvex.undefined.key";
inline constexpr const char* kLandingZoneRequired = "solution landing zone is required";

// The handlers (context prefixed with the element's name, spec resolved).
void Create(element::Context& ctx, SpecRole& spec);
void Remove(element::Context& ctx, SpecRole& spec);
void Upgrade(element::Context& ctx, SpecRole& spec);
void CommitUpgrade(element::Context& ctx, SpecRole& spec);
void RollbackUpgrade(element::Context& ctx, SpecRole& spec);
void PublishToTenants(element::Context& ctx, SpecRole& spec);

}  // namespace zandrel::elements::role
