#include "osn/right/right.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "logging/logging.hpp"
#include "osn/changed_namespaces.hpp"
#include "osn/paging.hpp"
#include "osn/rde/filter.hpp"
#include "utils/text.hpp"

namespace zandrel::osn::right {
namespace {

constexpr const char* kRights = "/cloudapi/1.0.0/rights";
constexpr const char* kBundles = "/cloudapi/1.0.0/rightsBundles";

// Ids come from stored records: each stays one path segment.
std::string BundleUrl(const std::string& id) {
  return std::string(kBundles) + "/" + PathSegment(id);
}

std::optional<Bundle> FindBundle(Client& client, const std::string& filter,
                                 const std::function<bool(const Bundle&)>& is_it) {
  QueryResult<Bundle> page;
  client.GetEntity(
      GetRequestParams{
          .url = kBundles, .queries = {{"filter", filter}}, .expected_status_codes = {200}},
      page);
  // The finds check what they got (server filters and escapes: see osn/rde/filter.hpp).
  for (auto& b : page.values) {
    if (is_it(b)) return std::move(b);
  }
  return std::nullopt;
}

}  // namespace

namespace {

// A rights list as this run read it, and how many of the run's type namespace changes it has
// taken in.
struct Listed {
  std::vector<Right> rights;
  size_t changes_seen = 0;
};

bool InNamespace(const Right& r, const std::string& service_namespace) {
  return r.service_namespace == service_namespace ||
         r.service_namespace == service_namespace + ":admin";
}

// The rights of a namespace and of the namespace followed by ":admin", sorted by name.
std::vector<Right> ReadNamespaceRights(Client& client, const std::string& organization_id,
                                       const std::string& service_namespace) {
  std::vector<Right> listed =
      GetAllPages<Right>(client, organization_id, kRights,
                         {{"filter", fmt::format("serviceNamespace=={},serviceNamespace=={}:admin",
                                                 service_namespace, service_namespace)},
                          {"sortAsc", "name"}})
          .values;
  // Server filters and escapes: see osn/rde/filter.hpp. Only rights of the two namespaces are
  // taken.
  std::erase_if(listed, [&](const Right& r) { return !InNamespace(r, service_namespace); });
  return listed;
}

}  // namespace

std::vector<Right> GetAll(Client& client, const std::string& organization_id,
                          const std::vector<Query>& queries) {
  std::vector<Query> all = queries;
  all.push_back({"sortAsc", "name"});
  // The catalogue changes with the entity types only. A list read before this run changed a
  // type is read again; the whole catalogue only reads the rights of the changed namespaces.
  const std::string key = organization_id + "\n" + AddQueries("", all);
  RunCache& cache = client.Cache();
  const std::vector<std::string> changed = ChangedTypeNamespaces(cache);
  auto kept = cache.Find<Listed>(RunCache::Area::kRights, key);
  if (kept && kept->changes_seen == changed.size()) return kept->rights;
  // A namespace no filter can name is read with the whole catalogue.
  const bool filterable = std::none_of(changed.begin(), changed.end(), [](const std::string& ns) {
    return ns.find_first_of(rde::kFilterReserved) != std::string::npos;
  });
  if (!kept || !queries.empty() || !filterable) {
    return cache
        .Keep(RunCache::Area::kRights, key,
              Listed{GetAllPages<Right>(client, organization_id, kRights, all).values,
                     changed.size()})
        ->rights;
  }
  Listed merged = *kept;
  for (size_t i = merged.changes_seen; i < changed.size(); ++i) {
    const std::string& ns = changed[i];
    std::erase_if(merged.rights, [&](const Right& r) { return InNamespace(r, ns); });
    for (auto& r : ReadNamespaceRights(client, organization_id, ns)) {
      merged.rights.push_back(std::move(r));
    }
  }
  std::stable_sort(merged.rights.begin(), merged.rights.end(), [](const Right& a, const Right& b) {
    return a.reference.name < b.reference.name;
  });
  merged.changes_seen = changed.size();
  return cache.Keep(RunCache::Area::kRights, key, std::move(merged))->rights;
}

std::vector<Right> GetNamespaceRights(Client& client, const std::string& organization_id,
                                      const std::string& service_namespace) {
  rde::RequireFilterSafe(service_namespace, "service namespace");
  // The whole catalogue, read once a run, serves every namespace and the selections by name.
  std::vector<Right> listed = GetAll(client, organization_id);
  std::erase_if(listed, [&](const Right& r) { return !InNamespace(r, service_namespace); });
  return listed;
}

std::vector<EntityReference> FilterRights(Client& client, const std::vector<std::string>& names,
                                          const std::string& organization_id) {
  if (names.empty()) return {};
  std::vector<Right> catalogue = GetAll(client, organization_id);

  const std::set<std::string> wanted(names.begin(), names.end());
  std::set<std::string> found;
  std::vector<EntityReference> result;
  std::unordered_map<std::string, size_t> by_id;  // right id -> index in result
  auto add = [&](const EntityReference& ref) {
    if (by_id.emplace(ref.id, result.size()).second) result.push_back(ref);
  };
  for (const Right& r : catalogue) {
    const std::string* hit = nullptr;
    for (const std::string* key : {&r.reference.name, &r.bundle_key, &r.service_namespace}) {
      if (wanted.count(*key) > 0) {
        hit = key;
        break;
      }
    }
    if (hit == nullptr) continue;
    found.insert(*hit);
    add(r.reference.ToReference());
    for (const auto& implied : r.implied_rights) add(implied);
  }

  if (found.size() < wanted.size()) {
    std::vector<std::string> missing;
    std::set<std::string> named;
    for (const auto& n : names) {
      if (found.count(n) == 0 && named.insert(n).second) missing.push_back(n);
    }
    logging::Warnf("one or more rights cannot be found in this version of Ostrane: {}",
                   fmt::join(missing, ", "));
  }
  return result;
}

std::optional<Bundle> FindBundleById(Client& client, const std::string& id) {
  // No id names no bundle; and only the bundle asked for counts, whatever the server's filter
  // made of the id.
  if (id.empty()) return std::nullopt;
  return FindBundle(client, "id==" + id, [&](const Bundle& b) { return b.reference.id == id; });
}

std::optional<Bundle> FindBundleByName(Client& client, const std::string& name) {
  // Server filters and escapes: see osn/rde/filter.hpp. Only a bundle that really has the name
  // counts.
  rde::RequireFilterSafe(name, "rights bundle name");
  return FindBundle(client, "name==" + name,
                    [&](const Bundle& b) { return utils::EqualFold(b.reference.name, name); });
}

Bundle GetBundle(Client& client, const std::string& id) {
  Bundle b;
  client.GetEntity(GetRequestParams{.url = BundleUrl(id), .expected_status_codes = {200}}, b);
  return b;
}

void CreateBundle(Client& client, Bundle& bundle) {
  client.PostEntity(
      PostRequestParams{
          .url = kBundles, .body = json::ToJson(bundle), .expected_status_codes = {201}},
      bundle);
}

void UpdateBundle(Client& client, Bundle& bundle) {
  client.PutEntity(PutRequestParams{.url = BundleUrl(bundle.reference.id),
                                    .body = json::ToJson(bundle),
                                    .expected_status_codes = {201, 200}},
                   bundle);
}

void DeleteBundle(Client& client, const std::string& id) {
  client.Delete(DeleteRequestParams{.url = BundleUrl(id), .expected_status_codes = {204}});
}

std::vector<EntityReference> GetRightRefsFromBundle(Client& client, const std::string& id) {
  return GetRightRefsAt(client, BundleUrl(id));
}

void AssignRightsToBundle(Client& client, const std::string& id,
                          const std::vector<EntityReference>& rights) {
  AssignRightsAt(client, BundleUrl(id), rights);
}

void BundlePublish(Client& client, const std::string& id,
                   const std::vector<EntityReference>& tenants) {
  PublishAt(client, BundleUrl(id), tenants);
}

void BundlePublishAll(Client& client, const std::string& id) {
  PublishAllAt(client, BundleUrl(id));
}

std::vector<EntityReference> GetRightRefsAt(Client& client, const std::string& record_url,
                                            const std::string& organization_id) {
  return GetAllPages<EntityReference>(client, organization_id, record_url + "/rights",
                                      {{"sortAsc", "name"}})
      .values;
}

void AssignRightsAt(Client& client, const std::string& record_url,
                    const std::vector<EntityReference>& rights,
                    const std::string& organization_id) {
  client.Put(PutRequestParams{.organization_id = organization_id,
                              .url = record_url + "/rights",
                              .body = json::ToJson(EntityReferenceList{rights}),
                              .expected_status_codes = {200}});
}

void PublishAt(Client& client, const std::string& record_url,
               const std::vector<EntityReference>& tenants) {
  client.Put(PutRequestParams{.url = record_url + "/tenants",
                              .accept = client.HeaderJSONAccept(),
                              .body = json::ToJson(EntityReferenceList{tenants}),
                              .expected_status_codes = {200}});
}

void PublishAllAt(Client& client, const std::string& record_url) {
  client.Post(PostRequestParams{.url = record_url + "/tenants/publishAll",
                                .accept = client.HeaderJSONAccept(),
                                .expected_status_codes = {200}});
}

}  // namespace zandrel::osn::right
