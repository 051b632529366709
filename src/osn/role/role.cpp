#include "osn/role/role.hpp"

#include <functional>
#include <unordered_set>

#include "errors/errors.hpp"
#include "logging/logging.hpp"
#include "osn/paging.hpp"
#include "osn/rde/filter.hpp"
#include "osn/right/right.hpp"
#include "utils/text.hpp"

namespace zandrel::osn::role {
namespace {

constexpr const char* kGlobalRoles = "/cloudapi/1.0.0/globalRoles";
constexpr const char* kRoles = "/cloudapi/1.0.0/roles";

// Ids come from stored records: each stays one path segment.
std::string GlobalUrl(const std::string& id) {
  return std::string(kGlobalRoles) + "/" + PathSegment(id);
}
std::string TenantUrl(const std::string& id) { return std::string(kRoles) + "/" + PathSegment(id); }

std::optional<Role> FindNamed(Client& client, const std::string& url, const std::string& name,
                              const std::string& organization_id) {
  rde::RequireFilterSafe(name, "role name");
  QueryResult<Role> page;
  client.GetEntity(GetRequestParams{.organization_id = organization_id,
                                    .url = url,
                                    .queries = {{"filter", "name==" + name}},
                                    .expected_status_codes = {200}},
                   page);
  // Server filters and escapes: see osn/rde/filter.hpp. Only a role that really has the name
  // counts.
  for (auto& r : page.values) {
    if (utils::EqualFold(r.reference.name, name)) return std::move(r);
  }
  return std::nullopt;
}

// Appends to `current` the references (id and name) of `candidates` it lacks; answers how many.
size_t AppendMissing(std::vector<EntityReference>& current,
                     const std::vector<EntityReference>& candidates) {
  std::unordered_set<std::string> held;
  for (const auto& r : current) held.insert(r.id);
  size_t added = 0;
  for (const auto& c : candidates) {
    if (held.insert(c.id).second) {
      current.push_back(c.ToReference());
      ++added;
    }
  }
  return added;
}

// Grants to the role of `user_client`'s user with `grant(role id, organization id)`, then renews
// the user client's token when asked and rights were added.
bool GrantToClientUserRole(
    Client& user_client, bool renew,
    const std::function<bool(const std::string&, const std::string&)>& grant) {
  auto session = user_client.CurrentSessionOrFail();
  EntityReference org = session->Org();
  std::string organization_id = utils::EqualFold(org.name, "system") ? "" : org.id;
  bool added = grant(session->Role().id, organization_id);
  if (added && renew) user_client.InvalidateAccessToken();
  return added;
}

}  // namespace

std::optional<Role> FindGlobalByName(Client& client, const std::string& name) {
  return FindNamed(client, kGlobalRoles, name, "");
}

Role GetGlobal(Client& client, const std::string& id) {
  Role r;
  client.GetEntity(GetRequestParams{.url = GlobalUrl(id), .expected_status_codes = {200}}, r);
  return r;
}

void CreateGlobal(Client& client, Role& role) {
  client.PostEntity(
      PostRequestParams{
          .url = kGlobalRoles, .body = json::ToJson(role), .expected_status_codes = {201}},
      role);
}

void UpdateGlobal(Client& client, Role& role) {
  client.PutEntity(PutRequestParams{.url = GlobalUrl(role.reference.id),
                                    .body = json::ToJson(role),
                                    .expected_status_codes = {201, 200}},
                   role);
}

void DeleteGlobal(Client& client, const std::string& id) {
  client.Delete(DeleteRequestParams{.url = GlobalUrl(id), .expected_status_codes = {204}});
}

std::vector<EntityReference> GetGlobalRightRefs(Client& client, const std::string& id) {
  return right::GetRightRefsAt(client, GlobalUrl(id));
}

void AssignGlobalRights(Client& client, const std::string& id,
                        const std::vector<EntityReference>& rights) {
  right::AssignRightsAt(client, GlobalUrl(id), rights);
}

void GlobalPublish(Client& client, const std::string& id,
                   const std::vector<EntityReference>& tenants) {
  right::PublishAt(client, GlobalUrl(id), tenants);
}

void GlobalPublishAll(Client& client, const std::string& id) {
  right::PublishAllAt(client, GlobalUrl(id));
}

std::optional<Role> FindByName(Client& client, const std::string& name,
                               const std::string& organization_id) {
  return FindNamed(client, kRoles, name, organization_id);
}

Role Get(Client& client, const std::string& id, const std::string& organization_id) {
  Role r;
  client.GetEntity(
      GetRequestParams{
          .organization_id = organization_id, .url = TenantUrl(id), .expected_status_codes = {200}},
      r);
  return r;
}

void Create(Client& client, Role& role, const std::string& organization_id) {
  client.PostEntity(PostRequestParams{.organization_id = organization_id,
                                      .url = kRoles,
                                      .body = json::ToJson(role),
                                      .expected_status_codes = {201}},
                    role);
}

void Update(Client& client, Role& role, const std::string& organization_id) {
  client.PutEntity(PutRequestParams{.organization_id = organization_id,
                                    .url = TenantUrl(role.reference.id),
                                    .body = json::ToJson(role),
                                    .expected_status_codes = {201, 200}},
                   role);
}

void Delete(Client& client, const std::string& id, const std::string& organization_id) {
  client.Delete(DeleteRequestParams{
      .organization_id = organization_id, .url = TenantUrl(id), .expected_status_codes = {204}});
}

std::vector<EntityReference> GetRightRefs(Client& client, const std::string& id,
                                          const std::string& organization_id) {
  return right::GetRightRefsAt(client, TenantUrl(id), organization_id);
}

void AssignRights(Client& client, const std::string& id, const std::vector<EntityReference>& rights,
                  const std::string& organization_id) {
  right::AssignRightsAt(client, TenantUrl(id), rights, organization_id);
}

bool AssignRightsByFilter(Client& client, const std::string& role_id,
                          const std::vector<std::string>& names,
                          const std::string& organization_id) {
  std::vector<EntityReference> rights = GetRightRefs(client, role_id, organization_id);
  std::vector<EntityReference> selected = right::FilterRights(client, names, organization_id);
  if (AppendMissing(rights, selected) == 0) return false;
  logging::WithFields({{"roleId", role_id}}).Debug("Assigning rights to role");
  AssignRights(client, role_id, rights, organization_id);
  return true;
}

bool AssignRightsByNamespace(Client& client, const std::string& role_id,
                             const std::string& organization_id,
                             const std::string& service_namespace) {
  std::vector<EntityReference> rights = GetRightRefs(client, role_id, organization_id);
  rde::RequireFilterSafe(service_namespace, "service namespace");
  const std::string admin_namespace = service_namespace + ":admin";
  std::vector<right::Right> catalogue =
      right::GetAll(client, organization_id,
                    {{"filter", fmt::format("serviceNamespace=={},serviceNamespace=={}:admin",
                                            service_namespace, service_namespace)}});
  // Server filters and escapes: see osn/rde/filter.hpp. A namespace holding a reserved character
  // is refused; only rights of the two namespaces are taken.
  std::vector<EntityReference> candidates;
  for (const auto& r : catalogue) {
    if (r.service_namespace == service_namespace || r.service_namespace == admin_namespace) {
      candidates.push_back(r.reference);
    }
  }
  if (AppendMissing(rights, candidates) == 0) return false;
  logging::WithFields({{"serviceNamespace", service_namespace}, {"roleId", role_id}})
      .Debug("Assigning rights to role");
  AssignRights(client, role_id, rights, organization_id);
  return true;
}

bool AssignRightsByFilterToClientUserRole(Client& managing_client, Client& user_client,
                                          const std::vector<std::string>& names, bool renew) {
  return GrantToClientUserRole(
      user_client, renew, [&](const std::string& role_id, const std::string& organization_id) {
        return AssignRightsByFilter(managing_client, role_id, names, organization_id);
      });
}

bool AssignRightsByNamespaceToClientUserRole(Client& managing_client, Client& user_client,
                                             const std::string& service_namespace, bool renew) {
  return GrantToClientUserRole(user_client, renew,
                               [&](const std::string& role_id, const std::string& organization_id) {
                                 return AssignRightsByNamespace(managing_client, role_id,
                                                                organization_id, service_namespace);
                               });
}

bool AssignRightsByFilterToCurrentUserRole(Client& client, const std::vector<std::string>& names,
                                           bool renew) {
  return AssignRightsByFilterToClientUserRole(client, client, names, renew);
}

bool AssignRightsByNamespaceToCurrentUserRole(Client& client, const std::string& service_namespace,
                                              bool renew) {
  return AssignRightsByNamespaceToClientUserRole(client, client, service_namespace, renew);
}

}  // namespace zandrel::osn::role
