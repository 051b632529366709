// The solutions organization (the landing zone): the organization the provider prepared for
// add-ons, with its data centres, catalogs, networks, storage and compute policies. Each
// resource carries capability labels and a default flag; add-ons ask for resources by
// capabilities and fall back to the default one, else the first one.
#pragma once

#include <algorithm>
#include <concepts>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/binding.hpp"
#include "osn/references.hpp"
#include "solution/org/entity_spec.hpp"

namespace zandrel::solution::org {

// A catalog, network, storage policy or compute policy of the landing zone.
struct ResourceEntity {
  std::string id;
  std::string name;
  std::vector<std::string> capabilities;
  bool is_default = false;

  const std::string& GetId() const { return id; }
  const std::string& GetName() const { return name; }
  const std::vector<std::string>& GetCapabilities() const { return capabilities; }
  bool GetIsDefault() const { return is_default; }
  // The identifier and the name; href and type stay empty.
  osn::EntityReference ToReference() const { return osn::EntityReference{id, name, "", ""}; }

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &ResourceEntity::id),
                           json::F("name", &ResourceEntity::name),
                           json::F("capabilities", &ResourceEntity::capabilities),
                           json::F("isDefault", &ResourceEntity::is_default));
  }
};

// A data centre: the resource fields at its own level, its resources and its network manager.
// Capability matching reads the data centre's own capability list.
struct DataCenter : ResourceEntity {
  std::vector<ResourceEntity> networks;
  std::vector<ResourceEntity> storage_policies;
  std::vector<ResourceEntity> compute_policies;
  std::string network_manager_id;

  static constexpr auto JsonFields() {
    return std::tuple_cat(
        ResourceEntity::JsonFields(),
        std::make_tuple(json::F("networks", &DataCenter::networks),
                        json::F("storagePolicies", &DataCenter::storage_policies),
                        json::F("computePolicies", &DataCenter::compute_policies),
                        json::F("networkManagerId", &DataCenter::network_manager_id)));
  }
};

struct Organization {
  std::string id;  // the organization's identifier on the server
  std::string name;
  std::vector<DataCenter> data_centers;
  std::vector<ResourceEntity> catalogs;

  // The first data centre with that identifier; fails with "VDC '<id>' does not exist".
  const DataCenter& GetDataCenter(const std::string& id) const;
  osn::EntityReference ToReference() const { return osn::EntityReference{id, name, "", ""}; }

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &Organization::id), json::F("name", &Organization::name),
                           json::F("vdcs", &Organization::data_centers),
                           json::F("catalogs", &Organization::catalogs));
  }
};

// True when every required label is among `capabilities` (exact comparison); an empty
// requirement always matches.
bool HasMatchingCapabilities(const std::vector<std::string>& required,
                             const std::vector<std::string>& capabilities);

template <typename R>
concept Resource = std::derived_from<R, ResourceEntity>;

// The resources (in list order) that carry every required capability.
template <Resource R>
std::vector<R> FilterEntitiesWithCapabilities(const std::vector<R>& resources,
                                              const std::vector<std::string>& required) {
  std::vector<R> out;
  for (const auto& r : resources) {
    if (HasMatchingCapabilities(required, r.GetCapabilities())) out.push_back(r);
  }
  return out;
}

// The first resource flagged default, else the first one; none for an empty list.
template <Resource R>
std::optional<R> GetDefaultOrFirstResource(const std::vector<R>& resources) {
  if (resources.empty()) return std::nullopt;
  auto it =
      std::find_if(resources.begin(), resources.end(), [](const R& r) { return r.GetIsDefault(); });
  return it != resources.end() ? *it : resources.front();
}

}  // namespace zandrel::solution::org
