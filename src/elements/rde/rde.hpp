// The "defined-entity" element kind: the add-on's own defined-entity model (interfaces with
// their behaviours, entity types with their behaviour access controls, and entities of those
// types), described by JSON documents in the element's "interfaces", "types" and "instances"
// folders. The element's spec carries nothing of its own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "elements/element/context.hpp"
#include "elements/element/type.hpp"
#include "json/binding.hpp"
#include "osn/rde/entity.hpp"
#include "osn/rde/types.hpp"

namespace zandrel::elements::rde {

struct SpecDefinedEntity {
  static constexpr auto JsonFields() { return std::make_tuple(); }
};

// An interface document: the interface with the behaviours to add.
struct LocalInterface : osn::rde::Interface {
  std::vector<osn::rde::InterfaceBehavior> behaviors;
  static constexpr auto JsonFields() {
    return std::tuple_cat(osn::rde::Interface::JsonFields(),
                          std::make_tuple(json::F("behaviors", &LocalInterface::behaviors)));
  }
};

// An entity type document: the type with its behaviour access controls.
struct LocalEntityType : osn::rde::AnyEntityType {
  std::vector<osn::rde::EntityTypeBehaviorAccessControl> access_controls;
  static constexpr auto JsonFields() {
    return std::tuple_cat(
        osn::rde::AnyEntityType::JsonFields(),
        std::make_tuple(json::F("accessControls", &LocalEntityType::access_controls)));
  }
};

// An entity document.
struct LocalInstance {
  std::string name;
  std::string vendor;
  std::string nss;
  std::string version;
  std::string entity_type;  // when set, vendor, nss and version are not used
  json::Json entity;
  std::string access_control_role;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("name", &LocalInstance::name), json::F("vendor", &LocalInstance::vendor),
        json::F("nss", &LocalInstance::nss), json::F("version", &LocalInstance::version),
        json::F("entityType", &LocalInstance::entity_type),
        json::F("entity", &LocalInstance::entity),
        json::F("accessControlRole", &LocalInstance::access_control_role));
  }
};

// --- Internal to the kind (declared here for its tests) ---

inline constexpr const char* kEntityUrnPrefix = "urn:tarvex:entity:";

// The documents of `folder` whose extension is `extension` (any letter case), walked depth first
// with each folder's entries in byte-wise order of their names. A missing folder gives none; a
// file that cannot be read or decoded fails naming its path.
template <typename T>
std::vector<T> LoadFilesFromDirectory(const std::string& folder, const std::string& extension,
                                      T (*reader)(const std::string& path));
LocalInterface LoadInterfaceFile(const std::string& path);
LocalEntityType LoadTypeFile(const std::string& path);
LocalInstance LoadInstanceFile(const std::string& path);
// Every document file of the folder, in reading order.
std::vector<std::string> ListDocumentFiles(const std::string& folder, const std::string& extension);

template <typename T>
std::vector<T> LoadFilesFromDirectory(const std::string& folder, const std::string& extension,
                                      T (*reader)(const std::string& path)) {
  std::vector<T> out;
  for (const std::string& path : ListDocumentFiles(folder, extension)) out.push_back(reader(path));
  return out;
}

void Create(element::Context& ctx, SpecDefinedEntity& spec);
void Remove(element::Context& ctx, SpecDefinedEntity& spec);
void Upgrade(element::Context& ctx, SpecDefinedEntity& spec);
void CommitUpgrade(element::Context& ctx, SpecDefinedEntity& spec);
void RollbackUpgrade(element::Context& ctx, SpecDefinedEntity& spec);

void CreateInterfaces(element::Context& ctx, bool strict);
void CreateTypes(element::Context& ctx, bool strict);
void CreateInstances(element::Context& ctx);
void CreateInstance(element::Context& ctx, const LocalInstance& document);

void DeleteType(element::Context& ctx, osn::Client& client, const std::string& type_id);
void DeleteInterface(element::Context& ctx, osn::Client& client, const std::string& interface_id);
void DeleteEntity(element::Context& ctx, const std::string& entity_id);
void DeleteEntities(element::Context& ctx, osn::Client& client,
                    const osn::rde::AnyEntityType& type);
void DoDeleteEntity(element::Context& ctx, const osn::rde::Entity<json::Json>& entity,
                    const std::optional<osn::rde::AnyEntityType>& type);
void DoDeleteEntityWithHook(element::Context& ctx, const std::string& entity_id, bool invoke_hooks);

// The transaction-data key of an entity snapshot ("urn:tarvex:entity::<name>").
std::string EntityTransactionKey(const std::string& name);
// The "name==<name>" filter with the name escaped, and the exact match among found entities.
std::string NameFilter(const std::string& name);

}  // namespace zandrel::elements::rde
