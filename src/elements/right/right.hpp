// The "rights-bundle" element kind: a rights bundle holding the rights the add-on lists,
// published to the landing zone and to the tenants of the instance's scope. Upgrades change the
// bundle in place and keep snapshots in the transaction data, from which a rollback restores
// its name, description and rights.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "elements/element/context.hpp"
#include "elements/element/type.hpp"
#include "elements/publication/publication.hpp"
#include "json/binding.hpp"

namespace zandrel::elements::right {

using PublishInfo = publication::PublishInfo;

struct SpecRightsBundle {
  std::string name;  // also the bundle's identity on the server
  std::string description;
  std::vector<std::string> rights;  // names, bundle keys or service namespaces
  std::optional<PublishInfo> publish;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &SpecRightsBundle::name),
                           json::F("description", &SpecRightsBundle::description),
                           json::F("rights", &SpecRightsBundle::rights),
                           json::F("publish", &SpecRightsBundle::publish, json::kOmitEmpty));
  }
};

// Transaction data: the bundle before this transaction changed it (written by Create before the
// bundle exists, by Upgrade as read) and the rights it held before the upgrade.
inline constexpr const char* kSnapshotBundle = "rightBundle";
inline constexpr const char* kSnapshotRights = "rights";
// The element's output property.
inline constexpr const char* kOutputName = "name";
inline constexpr const char* kLandingZoneRequired = "solutions landing zone is required";

// The handlers (context prefixed with the element's name, spec resolved).
void Create(element::Context& ctx, SpecRightsBundle& spec);
void Remove(element::Context& ctx, SpecRightsBundle& spec);
void Upgrade(element::Context& ctx, SpecRightsBundle& spec);
void CommitUpgrade(element::Context& ctx, SpecRightsBundle& spec);
void RollbackUpgrade(element::Context& ctx, SpecRightsBundle& spec);
void PublishToTenants(element::Context& ctx, SpecRightsBundle& spec);

// What the handlers share.
namespace detail {
// Fails with "solutions landing zone is required" when the spec publishes to the landing zone
// and there is none.
void CheckLandingZone(const element::Context& ctx, const SpecRightsBundle& spec);
// Resolves the spec's rights and makes them the bundle's.
void AssignRights(element::Context& ctx, const SpecRightsBundle& spec, const std::string& id);
// Publishes the bundle as the spec's "publish" section asks; nothing without one.
void PublishBundle(element::Context& ctx, const SpecRightsBundle& spec, const std::string& id);
}  // namespace detail

}  // namespace zandrel::elements::right
