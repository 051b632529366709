// Users of the server: find, read, create, update and delete, each in the context of an
// organization id (empty: none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/binding.hpp"
#include "osn/client.hpp"
#include "osn/references.hpp"

namespace zandrel::osn::user {

struct User {
  std::string username;
  std::string full_name;
  std::string description;
  std::string id;
  std::vector<EntityReference> role_entity_refs;
  EntityReference org_entity_ref;
  // Set only when creating a user (or changing its password); the server keeps the old one
  // when an update sends it empty.
  std::string password;
  int64_t deployed_vm_quota = 0;
  int64_t stored_vm_quota = 0;
  std::string email;
  std::string name_in_source;
  bool enabled = false;
  bool is_group_role = false;
  std::string provider_type;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("username", &User::username),
        json::F("fullName", &User::full_name, json::kOmitEmpty),
        json::F("description", &User::description, json::kOmitEmpty),
        json::F("id", &User::id, json::kOmitEmpty),
        json::F("roleEntityRefs", &User::role_entity_refs),
        json::F("orgEntityRef", &User::org_entity_ref), json::F("password", &User::password),
        json::F("deployedVmQuota", &User::deployed_vm_quota),
        json::F("storedVmQuota", &User::stored_vm_quota),
        json::F("email", &User::email, json::kOmitEmpty),
        json::F("nameInSource", &User::name_in_source, json::kOmitEmpty),
        json::F("enabled", &User::enabled), json::F("isGroupRole", &User::is_group_role),
        json::F("providerType", &User::provider_type));
  }
};

// The user with that id (exactly; an empty id finds none without asking) or user name, or none.
std::optional<User> FindById(Client& client, const std::string& id,
                             const std::string& organization_id);
std::optional<User> FindByName(Client& client, const std::string& name,
                               const std::string& organization_id);
User Get(Client& client, const std::string& id, const std::string& organization_id);
// Create and update decode the server's answer into `user` (which so learns its id).
void Create(Client& client, User& user, const std::string& organization_id);
void Update(Client& client, User& user, const std::string& organization_id);
// Deletes the user and waits for the server's deletion task (an indeterminate tracker
// "Deleting").
void Delete(Client& client, const std::string& id, const std::string& organization_id);

}  // namespace zandrel::osn::user
