// The upgrade state marker: an instance property that exists while an upgrade of the instance is
// under way or has failed. It names the add-on version being left and the one being installed
// (their solution entity ids) and holds what the upgrade staged for the instance's properties
// until its commit, so that a later run can resume the upgrade, roll it back, or see that the
// version being left is still needed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "instance/property_bag.hpp"
#include "json/binding.hpp"

namespace zandrel::instance {

// The property key; its prefix keeps it out of the property listings.
inline constexpr std::string_view kUpgradeStateKey = "__zandrel_upgrade__";

struct UpgradeState {
  std::string source_prototype;
  std::string target_prototype;
  // The staging bag's stored entries (secure ones encrypted, its key check included); null once
  // they were merged into the instance's properties.
  json::Json properties;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("sourcePrototype", &UpgradeState::source_prototype),
                           json::F("targetPrototype", &UpgradeState::target_prototype),
                           json::F("properties", &UpgradeState::properties));
  }
};

// The marker in `bag`: none when the key is absent or null. A value that cannot be read as a
// marker fails with the reader's error.
std::optional<UpgradeState> GetUpgradeState(const PropertyBag& bag);
// The same for a record's raw property map.
std::optional<UpgradeState> GetUpgradeState(const PropertyMap& properties);
// Writes the marker when it names both prototypes; otherwise removes the key.
void UpdateUpgradeState(PropertyBag& bag, const std::optional<UpgradeState>& state);

}  // namespace zandrel::instance
