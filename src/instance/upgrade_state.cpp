/*
 * Converts the marker between its JSON form and UpgradeState, with both look-ups sharing Read so
 * that an absent key and a null value give the same answer.
 */
#include "instance/upgrade_state.hpp"

#include "utils/json_utils.hpp"

namespace zandrel::instance {

namespace {

std::optional<UpgradeState> Read(const std::optional<json::Json>& value) {
  if (!value || value->is_null()) return std::nullopt;
  UpgradeState state;
  utils::ConvertJsonStructs(*value, state);
  return state;
}

}  // namespace

std::optional<UpgradeState> GetUpgradeState(const PropertyBag& bag) {
  return Read(bag.WithoutPrefix()->Get(kUpgradeStateKey));
}

std::optional<UpgradeState> GetUpgradeState(const PropertyMap& properties) {
  auto it = properties.find(std::string(kUpgradeStateKey));
  if (it == properties.end()) return std::nullopt;
  return Read(it->second);
}

void UpdateUpgradeState(PropertyBag& bag, const std::optional<UpgradeState>& state) {
  // Writes use the same unprefixed view as the read, so both address one key.
  auto plain = bag.WithoutPrefix();
  if (state && !state->source_prototype.empty() && !state->target_prototype.empty()) {
    plain->Set(kUpgradeStateKey, json::ToJson(*state));
  } else {
    // Read turns null into none, so a half-named state reads back as none.
    plain->Set(kUpgradeStateKey, nullptr);
  }
}

}  // namespace zandrel::instance
