/*
 * Keeps the upgrade's view of an instance in step with its stored record. LoadInstance reads the
 * record and hooks into its updates: before an update the two prototypes and the staged values are
 * written into a marker in the instance's properties, and after it they are read back. Until the
 * record's prototype equals the target, staged values stay apart from the instance's own; then
 * they are merged. BeforeCompletion clears the prototypes so that the last update ends the
 * upgrade.
 */
#include <fmt/format.h>

#include "cmd/instance/operation.hpp"
#include "cmd/instance/upgrade/upgrade.hpp"
#include "crypto/cipher.hpp"
#include "logging/logging.hpp"

namespace zandrel::cmd::instance::upgrade {

namespace inst = ::zandrel::instance;
namespace sol = ::zandrel::solution;

std::optional<StateProperty> GetUpgradeStateProperty(const inst::PropertyBag& bag) {
  return inst::GetUpgradeState(bag);
}

void UpdateUpgradeStateProperty(inst::PropertyBag& bag,
                                const std::optional<StateProperty>& marker) {
  inst::UpdateUpgradeState(bag, marker);
}

Context::Context(engine::Context& c) : context(c) {}

Context::~Context() {
  // The hooks capture this object, so they must be gone before it is. A load that found no
  // instance registered none, and nothing is restored.
  if (hooked_) context.RestoreInstanceHooks();
}

std::string Context::AddonIdentifier() const {
  const sol::Manifest& m = *context.manifest;
  return fmt::format("{}.{}-{}", m.vendor, m.name, m.version);
}

std::string Context::LocalSolutionId() const {
  return context.solution_entity_instance ? context.solution_entity_instance->Identifier()
                                          : std::string();
}

void Context::LoadInstance() {
  context.LoadInstance();
  hooked_ = false;
  if (!context.entity_instance) return;
  UpdateContextFromInstance(*context.entity_instance);
  // After the context's own refresh, so that the marker is applied to the bag it rebuilt.
  context.entity_instance->RegisterPreUpdateHook(
      [this](entity::Entity<inst::Instance>& e) { SaveContextToInstance(e); });
  context.entity_instance->RegisterPostUpdateHook(
      [this](entity::Entity<inst::Instance>& e) { UpdateContextFromInstance(e); });
  hooked_ = true;
}

void Context::UpdateContextFromInstance(entity::Entity<inst::Instance>&) {
  if (!context.instance) return;
  const inst::Instance& record = *context.instance;
  // The bag the context rebuilt holds the instance's own values; it is set aside here, and
  // context.properties is replaced below by either that bag alone or a combination with the staged
  // one.
  instance_properties = context.properties;
  context.properties.reset();
  upgrade_properties.reset();
  std::optional<StateProperty> marker = GetUpgradeStateProperty(*instance_properties);
  // The user's key: the server does not hand back the one the record stores.
  auto cipher = [&]() -> inst::CipherPtr {
    if (context.encryption_key.empty()) return nullptr;
    return crypto::NewCipher(context.encryption_key);
  };
  std::string target = target_prototype;
  if (marker) {
    // A completing run has cleared its versions: a re-read during the completion must not
    // bring them (and with them the marker) back.
    if (!finished_) {
      source_prototype = marker->source_prototype;
      target_prototype = marker->target_prototype;
    }
    target = marker->target_prototype;
    if (marker->properties.is_object()) {
      // In place: bags made over the map before this update see what the marker holds.
      inst::PropertyMap staged;
      for (const auto& [key, value] : marker->properties.items()) staged[key] = value;
      *staged_ = std::move(staged);
      upgrade_properties = inst::NewPropertyBag(staged_);
      if (auto c = cipher()) upgrade_properties = upgrade_properties->WithEncryption(c);
    }
  }
  // Already switched: with target B and a record at B, a staged size=2 overwrites the instance's
  // own size=1. With the record still at A the two bags stay separate.
  if (!target.empty() && record.prototype == target) {
    if (upgrade_properties) {
      // In their stored form: secure values stay encrypted.
      inst::PropertyMapPtr own = instance_properties->GetInnerMap();
      for (const auto& [key, value] : *upgrade_properties->GetInnerMap()) {
        if (key.rfind(inst::kInternalKeyPrefix, 0) == 0) continue;
        (*own)[key] = value;
      }
      // Without this bag the next save writes a marker that can still carry its versions but no
      // staged values, as they now live in the instance's own map.
      upgrade_properties.reset();
    }
    context.properties = instance_properties;
    return;
  }
  if (!upgrade_properties) {
    // Nothing came from a marker, so values left in the shared map by an earlier read must not
    // show up as staged.
    staged_->clear();
    upgrade_properties = inst::NewPropertyBag(staged_);
    if (auto c = cipher()) upgrade_properties = upgrade_properties->WithNewEncryption(c);
  }
  context.properties = inst::NewMultiPropertyBag({upgrade_properties, instance_properties});
}

void Context::SaveContextToInstance(entity::Entity<inst::Instance>& entity) {
  if (!instance_properties) return;
  StateProperty marker;
  marker.source_prototype = source_prototype;
  marker.target_prototype = target_prototype;
  if (upgrade_properties) {
    json::Json staged = json::Json::object();
    // Copied from the inner map, so secure values go into the marker in their stored, encrypted
    // form.
    for (const auto& [key, value] : *upgrade_properties->GetInnerMap()) staged[key] = value;
    marker.properties = std::move(staged);
  }
  UpdateUpgradeStateProperty(*instance_properties, marker);
  // The payload about to be sent is the handle's own.
  auto& record = const_cast<inst::Instance&>(entity.Object());
  record.properties = instance_properties->GetInnerMap();
}

void Context::LoadSourceSolution(const std::string& id) {
  // Cleared first, so an unknown id leaves all three empty; Realize takes an empty source_solution
  // as not found.
  source_solution.reset();
  source_solution_entity_instance.reset();
  source_manifest.reset();
  if (!context.solution_entity_types) {
    context.solution_entity_types = sol::EntitySpec().GetRemoteTypes(context.client);
  }
  auto found = context.solution_entity_types->FindEntityById(id);
  if (!found) return;
  logging::WithFields({{"name", found->Name()}, {"status", found->Object().status}})
      .Debug("Found existing Solution Add-On");
  source_solution = found->Object();
  if (source_solution->manifest) {
    source_manifest = std::make_shared<const sol::Manifest>(*source_solution->manifest);
  }
  // Moved last, since the object and its manifest are copied out of the found entity above.
  source_solution_entity_instance.emplace(std::move(*found));
}

elements::element::Context Context::BuildElementContext(
    const sol::Element& element, std::shared_ptr<const sol::Manifest> declared_by) const {
  return context.BuildElementContext(element, std::move(declared_by));
}

void Context::BeforeCompletion(const errors::NodePtr& err) {
  // A failed run, or one without ownership of the instance, keeps its versions in place; after a
  // failure this lets a rerun resume.
  if (err || !context.has_instance_ownership) return;
  // The completion's update then removes the marker and the staged values with it.
  finished_ = true;
  source_prototype.clear();
  target_prototype.clear();
}

logging::Fields Context::SuccessFields() const {
  return {{"name", context.instance_name},
          {"sourceVersion", source_manifest ? source_manifest->version : ""},
          {"targetVersion", context.manifest->version}};
}

}  // namespace zandrel::cmd::instance::upgrade
