// The "defined-entity-instance" element kind: one defined entity of an existing type, with the
// content the element's spec gives, optionally created in the name of a user of the landing
// zone (or of the provider) and granted to a global role.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "elements/element/type.hpp"
#include "json/binding.hpp"

namespace zandrel::elements::rdei {

struct OwnerInfo {
  std::string username;
  std::string password;
  bool system_scope = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("username", &OwnerInfo::username),
                           json::F("password", &OwnerInfo::password),
                           json::F("systemScope", &OwnerInfo::system_scope));
  }
};

struct SpecDefinedEntityInstance {
  std::string name;  // the element name when empty
  std::string vendor;
  std::string nss;
  std::string version;
  json::Json entity;
  std::optional<OwnerInfo> owner;
  std::string access_control_role;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("name", &SpecDefinedEntityInstance::name),
        json::F("vendor", &SpecDefinedEntityInstance::vendor),
        json::F("nss", &SpecDefinedEntityInstance::nss),
        json::F("version", &SpecDefinedEntityInstance::version),
        json::F("entity", &SpecDefinedEntityInstance::entity),
        json::F("owner", &SpecDefinedEntityInstance::owner),
        json::F("accessControlRole", &SpecDefinedEntityInstance::access_control_role));
  }
};

// The handlers (context prefixed with the element's name, spec resolved).
void Create(element::Context& ctx, SpecDefinedEntityInstance& spec);
void Remove(element::Context& ctx, SpecDefinedEntityInstance& spec);
void Upgrade(element::Context& ctx, SpecDefinedEntityInstance& spec);
void CommitUpgrade(element::Context& ctx, SpecDefinedEntityInstance& spec);
void RollbackUpgrade(element::Context& ctx, SpecDefinedEntityInstance& spec);

}  // namespace zandrel::elements::rdei
