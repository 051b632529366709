// Defined-entity types, interfaces, behaviours and behaviour access controls: their records,
// URN forms and REST operations, the version order of a type's versions, and the two realize
// operations that add to the server only what it lacks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/binding.hpp"
#include "osn/client.hpp"

namespace zandrel::osn::rde {

inline constexpr const char* kTypeUrnPrefix = "urn:tarvex:type:";
inline constexpr const char* kInterfaceUrnPrefix = "urn:tarvex:interface:";
inline constexpr const char* kBehaviorUrnPrefix = "urn:tarvex:behavior-interface:";
inline constexpr const char* kFullControlAccessLevel = "urn:tarvex:accessLevel:FullControl";

// URN builders; the parts are inserted as they are.
std::string GetTypeNamespace(const std::string& vendor, const std::string& nss);
std::string GetTypeIdentifier(const std::string& vendor, const std::string& nss,
                              const std::string& version);
std::string GetInterfaceIdentifier(const std::string& vendor, const std::string& nss,
                                   const std::string& version);
std::string GetInterfaceBehaviorIdentifier(const std::string& behavior, const std::string& vendor,
                                           const std::string& nss, const std::string& version);

// An entity type with a schema of type S.
template <typename S = json::Json>
struct EntityType {
  std::string id;  // the type URN
  std::string name;
  std::string description;
  std::string nss;
  std::string vendor;
  std::string version;
  json::Json inherited_version;
  json::Json external_id;
  S schema{};
  std::vector<std::string> interfaces;
  std::optional<std::map<std::string, std::string>> hooks;  // absent: written as null
  bool readonly = false;
  std::string max_implicit_right;

  std::string GetNamespace() const { return GetTypeNamespace(vendor, nss); }
  std::string GetIdentifier() const { return GetTypeIdentifier(vendor, nss, version); }

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("id", &EntityType::id, json::kOmitEmpty), json::F("name", &EntityType::name),
        json::F("description", &EntityType::description), json::F("nss", &EntityType::nss),
        json::F("vendor", &EntityType::vendor), json::F("version", &EntityType::version),
        json::F("inheritedVersion", &EntityType::inherited_version),
        json::F("externalId", &EntityType::external_id), json::F("schema", &EntityType::schema),
        json::F("interfaces", &EntityType::interfaces), json::F("hooks", &EntityType::hooks),
        json::F("readonly", &EntityType::readonly),
        json::F("maxImplicitRight", &EntityType::max_implicit_right, json::kOmitEmpty));
  }
};

using AnyEntityType = EntityType<json::Json>;

// Entity types with untyped schemas (usually the versions of one type).
class AnyEntityTypeCollection : public std::vector<AnyEntityType> {
 public:
  using std::vector<AnyEntityType>::vector;
  // Sorts by semantic-version precedence of `version`, newest first with `descending`. Texts
  // that are no strict semantic version count as older than every version and are ordered by
  // their text among themselves.
  void SortVersions(bool descending);
};

struct Interface {
  std::string id;  // the interface URN
  std::string name;
  std::string version;
  std::string vendor;
  std::string nss;
  bool readonly = false;

  std::string GetIdentifier() const { return GetInterfaceIdentifier(vendor, nss, version); }

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &Interface::id), json::F("name", &Interface::name),
                           json::F("version", &Interface::version),
                           json::F("vendor", &Interface::vendor), json::F("nss", &Interface::nss),
                           json::F("readonly", &Interface::readonly));
  }
};

struct InterfaceBehaviorExecution {
  std::string type;
  std::string id;
  std::map<std::string, json::Json> execution_properties;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("type", &InterfaceBehaviorExecution::type),
        json::F("id", &InterfaceBehaviorExecution::id),
        json::F("execution_properties", &InterfaceBehaviorExecution::execution_properties,
                json::kOmitEmpty));
  }
};

struct InterfaceBehavior {
  std::string id;
  std::string ref;
  std::string name;
  std::string description;
  InterfaceBehaviorExecution execution;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("id", &InterfaceBehavior::id), json::F("ref", &InterfaceBehavior::ref),
        json::F("name", &InterfaceBehavior::name),
        json::F("description", &InterfaceBehavior::description, json::kOmitEmpty),
        json::F("execution", &InterfaceBehavior::execution));
  }
};

struct EntityTypeBehaviorAccessControl {
  std::string behavior_id;
  std::string access_level_id;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("behaviorId", &EntityTypeBehaviorAccessControl::behavior_id),
        json::F("accessLevelId", &EntityTypeBehaviorAccessControl::access_level_id));
  }
};

// --- Types ---
// Every version of the type <vendor>:<nss>, over all pages.
AnyEntityTypeCollection FindTypesByVendorAndNss(Client& client, const std::string& vendor,
                                                const std::string& nss);
// Reads in one request every version of the types <vendor>:<nss> for each listed namespace this
// run has not listed yet, and keeps them for FindTypesByVendorAndNss.
void FindTypesOfNamespaces(Client& client, const std::string& vendor,
                           const std::vector<std::string>& nss_list);
// The type with that id, or none.
std::optional<AnyEntityType> FindTypeById(Client& client, const std::string& id);
AnyEntityType GetType(Client& client, const std::string& id);
// POST; the answer is decoded into `type`.
void CreateType(Client& client, AnyEntityType& type);
void DeleteType(Client& client, const std::string& id);

// --- Behaviour access controls of a type ---
std::vector<EntityTypeBehaviorAccessControl> GetTypeBehaviorAccessControls(
    Client& client, const std::string& type_id);
void CreateTypeBehaviorAccessControl(Client& client, const std::string& type_id,
                                     const EntityTypeBehaviorAccessControl& access_control);
// Posts each wanted control whose behaviour the type has no control of the same access level
// for (the last control listed for a behaviour counts); never changes or removes controls.
// `created_now`: this run has just created the type, so it has no controls to read yet.
void RealizeTypeBehaviorAccessControls(Client& client, const std::string& type_id,
                                       const std::vector<EntityTypeBehaviorAccessControl>& wanted,
                                       bool created_now = false);

// --- Interfaces and behaviours ---
std::optional<Interface> FindInterfaceById(Client& client, const std::string& id);
// POST; the answer is decoded into `iface`.
void CreateInterface(Client& client, Interface& iface);
void DeleteInterface(Client& client, const std::string& id);
std::vector<InterfaceBehavior> GetInterfaceBehaviors(Client& client,
                                                     const std::string& interface_id);
void CreateInterfaceBehavior(Client& client, const std::string& interface_id,
                             const InterfaceBehavior& behavior);
// Creates each wanted behaviour whose name the interface lacks, in order; behaviours that exist
// under the same name are left as they are, whatever their execution. `created_now`: this run
// has just created the interface, so it has no behaviours to read yet.
void RealizeInterfaceBehaviors(Client& client, const std::string& interface_id,
                               const std::vector<InterfaceBehavior>& wanted,
                               bool created_now = false);

}  // namespace zandrel::osn::rde
