// Roles: the provider's global roles (published to tenant organizations) and the tenant roles of
// one organization, and the grants that add rights to a role without removing any, by right
// names (through the selection of osn/right) or by service namespace. A grant can target the
// role of a client's logged-in user and then renew that client's access token, so that the
// rights take effect at once.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/binding.hpp"
#include "osn/client.hpp"
#include "osn/references.hpp"

namespace zandrel::osn::role {

// A global or tenant role.
struct Role {
  EntityReference reference;
  std::string description;
  std::string bundle_key;
  bool read_only = false;
  bool publish_all = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("", &Role::reference, json::kInline),
                           json::F("description", &Role::description),
                           json::F("bundleKey", &Role::bundle_key, json::kOmitEmpty),
                           json::F("readOnly", &Role::read_only, json::kOmitEmpty),
                           json::F("publishAll", &Role::publish_all, json::kOmitEmpty));
  }
};

// --- Global roles ---
std::optional<Role> FindGlobalByName(Client& client, const std::string& name);
Role GetGlobal(Client& client, const std::string& id);
// Create and update decode the server's answer into `role`.
void CreateGlobal(Client& client, Role& role);
void UpdateGlobal(Client& client, Role& role);
void DeleteGlobal(Client& client, const std::string& id);
// The role's rights, sorted by name.
std::vector<EntityReference> GetGlobalRightRefs(Client& client, const std::string& id);
// The role then holds exactly `rights`.
void AssignGlobalRights(Client& client, const std::string& id,
                        const std::vector<EntityReference>& rights);
// Publishes the role to exactly `tenants` (organization references).
void GlobalPublish(Client& client, const std::string& id,
                   const std::vector<EntityReference>& tenants);
void GlobalPublishAll(Client& client, const std::string& id);

// --- Tenant roles (in the context of `organization_id`; empty: none) ---
std::optional<Role> FindByName(Client& client, const std::string& name,
                               const std::string& organization_id);
Role Get(Client& client, const std::string& id, const std::string& organization_id);
void Create(Client& client, Role& role, const std::string& organization_id);
void Update(Client& client, Role& role, const std::string& organization_id);
void Delete(Client& client, const std::string& id, const std::string& organization_id);
std::vector<EntityReference> GetRightRefs(Client& client, const std::string& id,
                                          const std::string& organization_id);
void AssignRights(Client& client, const std::string& id, const std::vector<EntityReference>& rights,
                  const std::string& organization_id);

// --- Grants --- (each answers whether rights were added; nothing is written when the role
// already holds every selected right)

// Adds the rights that `names` select (osn/right::FilterRights) to the tenant role.
bool AssignRightsByFilter(Client& client, const std::string& role_id,
                          const std::vector<std::string>& names,
                          const std::string& organization_id);
// Adds the rights of the service namespace and of the namespace followed by ":admin".
bool AssignRightsByNamespace(Client& client, const std::string& role_id,
                             const std::string& organization_id,
                             const std::string& service_namespace);

// The same for the role of `user_client`'s logged-in user (in its organization; none for the
// system organization), written with `managing_client`. When rights were added and `renew` is
// set, the user client's access token is renewed (Client::RenewAccessToken: at once, or once
// for a run of grants under a Client::RenewalHold). Throws "not authenticated with ostrane"
// when the user client holds no session.
bool AssignRightsByFilterToClientUserRole(Client& managing_client, Client& user_client,
                                          const std::vector<std::string>& names, bool renew);
bool AssignRightsByNamespaceToClientUserRole(Client& managing_client, Client& user_client,
                                             const std::string& service_namespace, bool renew);
// One client as managing and user client.
bool AssignRightsByFilterToCurrentUserRole(Client& client, const std::vector<std::string>& names,
                                           bool renew);
bool AssignRightsByNamespaceToCurrentUserRole(Client& client, const std::string& service_namespace,
                                              bool renew);

}  // namespace zandrel::osn::role
