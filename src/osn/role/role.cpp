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

// Kept rights of a role are found by this key followed by the organization id.
std::string SessionRightsKey(const std::string& role_id) { return role_id + "\n"; }

// A write of a role's rights replaces what this run kept of them.
void ForgetKeptRights(Client& client, const std::string& role_id) {
  client.Cache().ForgetStartingWith(RunCache::Area::kSessionRights, SessionRightsKey(role_id));
}

// Adds the selected rights the role lacks to `current`, the rights the role holds, and writes
// the whole list when anything was added; answers whether it was.
bool Grant(Client& client, const std::string& role_id, const std::string& organization_id,
           std::vector<EntityReference> current, const std::vector<EntityReference>& selected,
           const logging::Fields& fields) {
  if (AppendMissing(current, selected) == 0) return false;
  logging::WithFields(fields).Debug("Assigning rights to role");
  AssignRights(client, role_id, current, organization_id);
  return true;
}

bool Lacks(std::vector<EntityReference> current, const std::vector<EntityReference>& selected) {
  return AppendMissing(current, selected) > 0;
}

using Select = std::function<std::vector<EntityReference>(const std::string& organization_id)>;

// The rights that names, bundle keys or service namespaces select (with those they imply).
Select FilterSelection(Client& client, const std::vector<std::string>& names) {
  return [&client, &names](const std::string& organization_id) {
    return right::FilterRights(client, names, organization_id);
  };
}

// The rights of a service namespace and of its ":admin" namespace (no implied rights).
Select NamespaceSelection(Client& client, const std::string& service_namespace) {
  return [&client, &service_namespace](const std::string& organization_id) {
    std::vector<EntityReference> candidates;
    for (const auto& r : right::GetNamespaceRights(client, organization_id, service_namespace)) {
      candidates.push_back(r.reference);
    }
    return candidates;
  };
}

// Grants to the role of `user_client`'s user with `managing_client`, then renews the user
// client's token when asked and rights were added. The rights of the session's role are read
// once per session and kept until a grant changes them, and only when something is selected;
// before a write, which replaces the role's whole list, a kept list is read again, so that
// nothing granted meanwhile is lost.
bool GrantToClientUserRole(Client& managing_client, Client& user_client, bool renew,
                           const Select& select, logging::Fields fields) {
  auto session = user_client.CurrentSessionOrFail();
  EntityReference org = session->Org();
  std::string organization_id = utils::EqualFold(org.name, "system") ? "" : org.id;
  const std::string role_id = session->Role().id;
  const std::string key = SessionRightsKey(role_id) + organization_id;
  RunCache& cache = user_client.Cache();
  auto read = [&] {
    return *cache.Keep(RunCache::Area::kSessionRights, key,
                       GetRightRefs(managing_client, role_id, organization_id));
  };
  std::vector<EntityReference> selected = select(organization_id);
  // Nothing selected (the rights of a type that does not exist yet): nothing can be missing.
  if (selected.empty()) return false;
  auto kept = cache.Find<std::vector<EntityReference>>(RunCache::Area::kSessionRights, key);
  std::vector<EntityReference> current = kept ? *kept : read();
  if (!Lacks(current, selected)) return false;
  if (kept) current = read();
  fields["roleId"] = role_id;
  bool added = false;
  try {
    added = Grant(managing_client, role_id, organization_id, std::move(current), selected, fields);
  } catch (...) {
    // A write that failed may have reached the server.
    cache.Forget(RunCache::Area::kSessionRights);
    throw;
  }
  if (!added) return false;
  cache.Forget(RunCache::Area::kSessionRights);
  if (renew) user_client.RenewAccessToken();
  return true;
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
  ForgetKeptRights(client, id);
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
  ForgetKeptRights(client, id);
  right::AssignRightsAt(client, TenantUrl(id), rights, organization_id);
}

bool AssignRightsByFilter(Client& client, const std::string& role_id,
                          const std::vector<std::string>& names,
                          const std::string& organization_id) {
  std::vector<EntityReference> current = GetRightRefs(client, role_id, organization_id);
  return Grant(client, role_id, organization_id, std::move(current),
               right::FilterRights(client, names, organization_id), {{"roleId", role_id}});
}

bool AssignRightsByNamespace(Client& client, const std::string& role_id,
                             const std::string& organization_id,
                             const std::string& service_namespace) {
  std::vector<EntityReference> current = GetRightRefs(client, role_id, organization_id);
  return Grant(client, role_id, organization_id, std::move(current),
               NamespaceSelection(client, service_namespace)(organization_id),
               {{"serviceNamespace", service_namespace}, {"roleId", role_id}});
}

bool AssignRightsByFilterToClientUserRole(Client& managing_client, Client& user_client,
                                          const std::vector<std::string>& names, bool renew) {
  return GrantToClientUserRole(managing_client, user_client, renew,
                               FilterSelection(managing_client, names), {});
}

bool AssignRightsByNamespaceToClientUserRole(Client& managing_client, Client& user_client,
                                             const std::string& service_namespace, bool renew) {
  return GrantToClientUserRole(managing_client, user_client, renew,
                               NamespaceSelection(managing_client, service_namespace),
                               {{"serviceNamespace", service_namespace}});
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
