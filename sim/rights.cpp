// The rights catalogue and rights bundles, and what the access areas share: the seeded data,
// the organization a request acts in, sorting and the reading of reference lists.
//
// Rights are seeded once: the server's own rights (each with a bundle key such as
// "RIGHT_CATALOG_VIEW_PUBLISHED_CATALOGS"; a managing right implies its viewing one) and the
// rights of the solutions organization type. Creating an entity type adds that type's rights
// (rights.hpp).
#include "rights.hpp"

#include <algorithm>
#include <set>

#include "access.hpp"
#include "filter.hpp"
#include "modules.hpp"

namespace zandrel::sim {
namespace {

constexpr const char* kCoreNamespace = "com.quorix.tarvex";

const FilterKeys kRightFilterKeys = {
    "name",           "id", "description", "bundleKey", "category", "serviceNamespace", "rightType",
    "impliedRights.*"};
const FilterKeys kBundleFilterKeys = {"name",      "id",       "description",
                                      "bundleKey", "readOnly", "publishAll"};

// The server's own rights, by bundle key.
const char* const kRightKeys[] = {
    "RIGHT_ACCESS_ALL_ORG_VDCS", "RIGHT_ADMIN_QUERY_VIEW", "RIGHT_API_TOKEN_MANAGE",
    "RIGHT_API_TOKEN_MANAGE_ALL", "RIGHT_CATALOG_ACL_VIEW", "RIGHT_CATALOG_ADD_IVRA_FROM_MY_CLOUD",
    "RIGHT_CATALOG_CHANGE_OWNER", "RIGHT_CATALOG_QOTH_PUBLISH_SUBSCRIBE",
    "RIGHT_CATALOG_CREATE_DELETE", "RIGHT_CATALOG_EDIT_PROPERTIES",
    "RIGHT_CATALOG_ITEM_TEMPLATE_CHECKOUT", "RIGHT_CATALOG_ITEM_TEMPLATE_DOWNLOAD",
    "RIGHT_CATALOG_ITEM_TEMPLATE_MEDIA_COPY", "RIGHT_CATALOG_ITEM_TEMPLATE_MEDIA_CREATE",
    "RIGHT_CATALOG_ITEM_TEMPLATE_MEDIA_EDIT", "RIGHT_CATALOG_ITEM_TEMPLATE_MEDIA_VIEW",
    "RIGHT_CATALOG_MEDIA_IMPORT", "RIGHT_CATALOG_PUBLISH", "RIGHT_CATALOG_SHARING",
    "RIGHT_CATALOG_IVRA_SHADOW_VM_VIEW", "RIGHT_CATALOG_VIEW_PRIVATE_SHARED_CATALOGS",
    "RIGHT_CATALOG_VIEW_PUBLISHED_CATALOGS", "RIGHT_CERT_LIBRARY_MANAGE", "RIGHT_CERT_LIBRARY_VIEW",
    "RIGHT_QOTH_PUBLISH_SUBSCRIBE_CACHING", "RIGHT_CONTENT_LIBRARY_SYSTEM_SETTINGS_MANAGE",
    "RIGHT_CONTENT_LIBRARY_SYSTEM_SETTINGS_VIEW", "RIGHT_CREATE_CUSTOM_ENTITY_DEFINITION",
    "RIGHT_CREATE_SERVICE_LIBRARY", "RIGHT_DELETE_CUSTOM_ENTITY_DEFINITION",
    "RIGHT_DELETE_SERVICE_LIBRARY", "RIGHT_DISK_CHANGE_OWNER", "RIGHT_DISK_CREATE",
    "RIGHT_DISK_DELETE", "RIGHT_DISK_EDIT", "RIGHT_DISK_MOVE", "RIGHT_DISK_VIEW",
    "RIGHT_DISK_VIEW_ENCRYPTION_STATUS", "RIGHT_DISK_VIEW_IOPS",
    "RIGHT_EDIT_CUSTOM_ENTITY_DEFINITION", "RIGHT_EDIT_SERVICE_LIBRARY",
    "RIGHT_EDIT_SERVICE_LIBRARY_ITEMS", "RIGHT_EXTENSION_ACL_RULE_MANAGE",
    "RIGHT_EXTENSION_ACL_RULE_VIEW", "RIGHT_EXTENSION_ACTION_MANAGE", "RIGHT_EXTENSION_ACTION_VIEW",
    "RIGHT_EXTENSION_ADMIN_ENTITY_VIEW", "RIGHT_EXTENSION_ADMIN_SERVICE_LINK_MANAGE",
    "RIGHT_EXTENSION_ADMIN_SERVICE_LINK_VIEW", "RIGHT_EXTENSION_API_DEFINITION_MANAGE",
    "RIGHT_EXTENSION_API_DEFINITION_VIEW", "RIGHT_EXTENSION_AUTHORIZATION_SERVICE_MANAGE",
    "RIGHT_EXTENSION_SERVICES_VIEW", "RIGHT_EXTENSION_VIEW", "RIGHT_EXTERNAL_LOCALIZATION_MANAGE",
    "RIGHT_EXTERNAL_RESOURCE_MANAGE", "RIGHT_EXTERNAL_RESOURCE_TYPE_MANAGE",
    "RIGHT_EXTERNAL_RESOURCE_TYPE_VIEW", "RIGHT_EXTERNAL_RESOURCE_VIEW",
    "RIGHT_EXTERNAL_SERVICE_MANAGE", "RIGHT_EXTERNAL_SERVICE_VIEW",
    "RIGHT_GENERAL_ADMINISTRATOR_VIEW", "RIGHT_GLOBAL_ROLE_EDIT", "RIGHT_GLOBAL_ROLE_VIEW",
    "RIGHT_GROUP_USER_MANAGE", "RIGHT_HOST_VIEW", "RIGHT_METADATA_FILE_HANDLE",
    "RIGHT_OBJECT_EXTENSION_MANAGE", "RIGHT_OBJECT_EXTENSION_VIEW", "RIGHT_ORGANIZATION_VDC_DELETE",
    "RIGHT_ORGANIZATION_VDC_SIMPLE_EDIT", "RIGHT_ORGANIZATION_VDC_STORAGE_PROFILE_SET_DEFAULT",
    "RIGHT_ORGANIZATION_VDC_VIEW", "RIGHT_ORGANIZATION_VIEW",
    "RIGHT_ORGANIZATION_VIEW_ORGANIZATION_NETWORKS", "RIGHT_ORG_VDC_ACL_EDIT",
    "RIGHT_ORG_VDC_ACL_VIEW", "RIGHT_ORG_VDC_ADMIN_EDIT", "RIGHT_ORG_VDC_ADMIN_VIEW",
    "RIGHT_ORG_VDC_ADMIN_VIEW_COMPUTE_POLICIES", "RIGHT_ORG_VDC_CREATE",
    "RIGHT_ORG_VDC_EDIT_TENANT_KUBERNETES_POLICY", "RIGHT_ORG_VDC_ENABLE_DISABLE",
    "RIGHT_ORG_VDC_MANAGE_COMPUTE_POLICIES", "RIGHT_ORG_VDC_NETWORK_VIEW",
    "RIGHT_ORG_VDC_RESERVATIONS_VIEW", "RIGHT_ORG_VDC_STORAGE_CLASS_EDIT",
    "RIGHT_ORG_VDC_STORAGE_CLASS_ENABLE_DISABLE", "RIGHT_ORG_VDC_STORAGE_CLASS_REMOVE",
    "RIGHT_ORG_VDC_STORAGE_POLICY_CAPABILITIES_VIEW", "RIGHT_ORG_VDC_VIEW_COMPUTE_POLICIES",
    "RIGHT_ORG_VDC_VM_VM_AFFINITY_EDIT", "RIGHT_PREFERENCE_DEFINITION_MANAGE",
    "RIGHT_PROVIDER_GATEWAY_SIMPLE_VIEW", "RIGHT_PROVIDER_NETWORK_VIEW",
    "RIGHT_QUOTA_POLICY_CAPABILITIES_VIEW", "RIGHT_RIGHT_MANAGE", "RIGHT_RIGHTS_BUNDLE_EDIT",
    "RIGHT_RIGHTS_BUNDLE_VIEW", "RIGHT_RIGHT_VIEW", "RIGHT_ROLE_CRUD",
    "RIGHT_SELECTOR_EXTENSION_MANAGE", "RIGHT_SELECTOR_EXTENSION_VIEW",
    "RIGHT_SERVICE_ACCOUNT_MANAGE", "RIGHT_SERVICE_ACCOUNT_SIMPLE_VIEW",
    "RIGHT_SERVICE_ACCOUNT_VIEW", "RIGHT_SERVICE_CONFIG_MANAGE", "RIGHT_SERVICE_CONFIG_VIEW",
    "RIGHT_SHARED_DISK_CREATE", "RIGHT_STRANDED_ITEM_MANAGE", "RIGHT_STRANDED_ITEM_VIEW",
    "RIGHT_SYSTEM_ORG_VIEW", "RIGHT_SYSTEM_SETTINGS_VIEW", "RIGHT_TASK_VIEW",
    "RIGHT_TEST_CONNECTION", "RIGHT_TOKEN_MANAGE", "RIGHT_TOKEN_MANAGE_ALL",
    "RIGHT_TRUSTSTORE_MANAGE", "RIGHT_TRUSTSTORE_VIEW", "RIGHT_UI_PLUGIN_MANAGE",
    "RIGHT_UI_PLUGIN_VIEW", "RIGHT_USER_VIEW", "RIGHT_IVRA_ACL_VIEW",
    "RIGHT_IVRA_ALLOW_ALL_EXTRA_CONFIG", "RIGHT_IVRA_ALLOW_ETHERNET_COALESCING_SCHEME_EXTRA_CONFIG",
    "RIGHT_IVRA_ALLOW_LATENCY_EXTRA_CONFIG", "RIGHT_IVRA_ALLOW_MATCHING_EXTRA_CONFIG",
    "RIGHT_IVRA_ALLOW_NUMA_NODE_AFFINITY_EXTRA_CONFIG", "RIGHT_IVRA_CHANGE_OWNER",
    "RIGHT_IVRA_CHANGE_VM_PROPERTIES", "RIGHT_IVRA_COPY", "RIGHT_IVRA_CREATE", "RIGHT_IVRA_DELETE",
    "RIGHT_IVRA_DOWNLOAD", "RIGHT_IVRA_EDIT_PROPERTIES", "RIGHT_IVRA_EDIT_VM_COMPUTE_POLICY",
    "RIGHT_IVRA_EDIT_VM_CPU", "RIGHT_IVRA_EDIT_VM_HARD_DISK", "RIGHT_IVRA_EDIT_VM_MEMORY",
    "RIGHT_IVRA_EDIT_VM_NETWORK", "RIGHT_IVRA_EDIT_VM_RESERVATION_SETTINGS",
    "RIGHT_IVRA_FORCE_RUNTIME_LEASE_EXPIRATION", "RIGHT_IVRA_FORCE_STORAGE_LEASE_EXPIRATION",
    "RIGHT_IVRA_IMPORT", "RIGHT_IVRA_MAINTENANCE_MANAGE", "RIGHT_IVRA_MAINTENANCE_MODE_ENTER_EXIT",
    "RIGHT_IVRA_MANAGE_IN_HADREL", "RIGHT_IVRA_MANAGE_VM_PASSWORD_SETTINGS",
    "RIGHT_IVRA_POWER_OPERATIONS", "RIGHT_IVRA_SHADOW_VM_VIEW", "RIGHT_IVRA_SHARING",
    "RIGHT_IVRA_SNAPSHOT_OPERATIONS", "RIGHT_IVRA_TEMPLATE_CHANGE_OWNER",
    "RIGHT_IVRA_TEMPLATE_FORCE_STORAGE_LEASE_EXPIRATION", "RIGHT_IVRA_TEMPLATE_IMPORT",
    "RIGHT_IVRA_TEMPLATE_MANAGE_IN_HADREL", "RIGHT_IVRA_UPLOAD", "RIGHT_IVRA_USE_CONSOLE",
    "RIGHT_IVRA_VM_COMPLIANCE_CHECK_VIEW", "RIGHT_IVRA_VM_CONFIG_BOOT_OPTIONS",
    "RIGHT_IVRA_VM_MANAGE", "RIGHT_IVRA_VM_METADATA_TO_SORVEL",
    "RIGHT_IVRA_VM_VIEW_ENCRYPTION_STATUS", "RIGHT_OSN_EXTENSION_MANAGE",
    "RIGHT_OSN_EXTENSION_VIEW", "RIGHT_VIEW_ALL_CUSTOM_ENTITY_INSTANCES_IN_ORG",
    "RIGHT_VIEW_CUSTOM_ENTITY_DEFINITION", "RIGHT_VIEW_CUSTOM_ENTITY_INSTANCE",
    "RIGHT_VIEW_SERVICE_LIBRARY", "RIGHT_BRASK_SERVER_VIEW", "IVRA_VIEW_VM_METRICS",
    "RIGHT_CELL_CONFIG_VIEW",
    // Rights beyond those the tool asks for.
    "RIGHT_ORGANIZATION_EDIT_NAME", "RIGHT_USER_MANAGE", "RIGHT_ROLE_VIEW", "RIGHT_AUDIT_VIEW",
    "RIGHT_CERT_LIBRARY_DELETE", "RIGHT_GENERAL_SEND_NOTIFICATION"};

std::string TitleWord(const std::string& word) {
  std::string out = Lower(word);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// "RIGHT_CATALOG_VIEW_PUBLISHED_CATALOGS" -> "Catalog: View Published Catalogs".
std::string RightName(const std::string& key) {
  std::string rest = key.rfind("RIGHT_", 0) == 0 ? key.substr(6) : key;
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('_', start);
    if (end == std::string::npos) end = rest.size();
    words.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  std::string name = TitleWord(words[0]) + ":";
  for (size_t i = 1; i < words.size(); ++i) name += " " + TitleWord(words[i]);
  return name;
}

// The key of the right a managing right implies ("..._MANAGE_ALL" -> "..._MANAGE",
// "..._MANAGE" and "..._EDIT" -> "..._VIEW").
std::string ImpliedKey(const std::string& key) {
  auto ends = [&](const std::string& suffix) {
    return key.size() > suffix.size() &&
           key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (ends("_MANAGE_ALL")) return key.substr(0, key.size() - 4);
  if (ends("_MANAGE")) return key.substr(0, key.size() - 7) + "_VIEW";
  if (ends("_EDIT")) return key.substr(0, key.size() - 5) + "_VIEW";
  return "";
}

Json NewRight(const std::string& name, const std::string& bundle_key, const std::string& category,
              const std::string& service_namespace, const std::string& right_type,
              const std::string& description) {
  return Json{{"name", name},
              {"id", "urn:tarvex:right:" + NewUuid()},
              {"description", description},
              {"bundleKey", bundle_key},
              {"category", category},
              {"serviceNamespace", service_namespace},
              {"rightType", right_type},
              {"impliedRights", Json::array()}};
}

const Json* RightByName(AccessArea& area, const std::string& name) {
  for (auto& [id, r] : area.rights) {
    if (r["name"] == name) return &r;
  }
  return nullptr;
}

void Imply(Json& right, const Json& implied) {
  right["impliedRights"].push_back(Json{{"name", implied["name"]}, {"id", implied["id"]}});
}

RoleRecord NewGlobalRole(const std::string& name, const std::string& description) {
  RoleRecord r;
  r.id = "urn:tarvex:globalRole:" + NewUuid();
  r.name = name;
  r.description = description;
  r.global = true;
  r.publish_all = true;
  r.read_only = true;
  return r;
}

void Seed(State& state, AccessArea& area) {
  std::map<std::string, std::string> by_key;  // bundle key -> id
  for (const char* key : kRightKeys) {
    const std::string k = key;
    const std::string name = RightName(k);
    const std::string category =
        "urn:tarvex:rightsCategory:" + Lower(name.substr(0, name.find(':')));
    Json right = NewRight(name, k, category, kCoreNamespace,
                          k.find("VIEW") != std::string::npos ? "VIEW" : "MODIFY", "Right " + k);
    by_key[k] = right["id"];
    area.rights[right["id"]] = right;
  }
  for (auto& [key, id] : by_key) {
    auto implied = by_key.find(ImpliedKey(key));
    if (implied != by_key.end()) Imply(area.rights[id], area.rights[implied->second]);
  }

  // The provider's own role holds every right of the server.
  RoleRecord admin;
  admin.name = "System Administrator";
  admin.org = state.EnsureOrg("System").name;
  admin.id = state.RoleUrn(admin.name, admin.org);
  admin.description = "Built-in rights for administering this installation";
  admin.read_only = true;
  for (auto& [id, r] : area.rights) admin.rights.push_back(id);
  area.roles[admin.id] = admin;

  // Predefined global roles, published to every tenant.
  auto with = [&](RoleRecord role, const std::vector<std::string>& prefixes) {
    for (auto& [key, id] : by_key) {
      for (const auto& p : prefixes) {
        if (key.rfind(p, 0) == 0) {
          role.rights.push_back(id);
          break;
        }
      }
    }
    area.roles[role.id] = role;
  };
  with(NewGlobalRole("Organization Administrator",
                     "Built-in rights for administering an organization"),
       {"RIGHT_CATALOG_", "RIGHT_IVRA_", "RIGHT_DISK_", "RIGHT_ORGANIZATION_VIEW", "RIGHT_ROLE_",
        "RIGHT_USER_", "RIGHT_GROUP_USER_MANAGE", "RIGHT_TASK_VIEW", "RIGHT_API_TOKEN_MANAGE",
        "RIGHT_SERVICE_ACCOUNT_", "RIGHT_VIEW_", "RIGHT_ORGANIZATION_VDC_VIEW",
        "RIGHT_ORG_VDC_NETWORK_VIEW"});
  with(NewGlobalRole("Catalog Author", "Rights given to a catalog author"),
       {"RIGHT_CATALOG_ADD", "RIGHT_CATALOG_CREATE", "RIGHT_CATALOG_EDIT", "RIGHT_CATALOG_ITEM_",
        "RIGHT_CATALOG_VIEW_"});
  with(NewGlobalRole("Ivra Author", "Rights given to an Ivra author"),
       {"RIGHT_IVRA_CREATE", "RIGHT_IVRA_EDIT_", "RIGHT_IVRA_POWER_OPERATIONS",
        "RIGHT_IVRA_USE_CONSOLE", "RIGHT_CATALOG_VIEW_", "RIGHT_CATALOG_ITEM_TEMPLATE_MEDIA_VIEW",
        "RIGHT_ORGANIZATION_VDC_VIEW"});
  with(NewGlobalRole("Ivra User", "Rights given to an Ivra user"),
       {"RIGHT_IVRA_POWER_OPERATIONS", "RIGHT_IVRA_USE_CONSOLE", "RIGHT_CATALOG_VIEW_",
        "RIGHT_ORGANIZATION_VDC_VIEW"});
  with(NewGlobalRole("Console Access Only", "Rights given to a user who only needs consoles"),
       {"RIGHT_IVRA_USE_CONSOLE"});

  BundleRecord bundle;
  bundle.id = "urn:tarvex:rightsBundle:" + NewUuid();
  bundle.name = "Default Rights Bundle";
  bundle.description = "Default tenant rights bundle";
  bundle.bundle_key = "DEFAULT_BUNDLE_KEY";
  bundle.read_only = true;
  bundle.publish_all = true;
  for (const auto& id : area.roles[state.RoleUrn("System Administrator")].rights) {
    const std::string key = area.rights[id]["bundleKey"];
    if (key.find("SYSTEM") == std::string::npos && key.find("PROVIDER") == std::string::npos) {
      bundle.rights.push_back(id);
    }
  }
  area.bundles[bundle.id] = bundle;
}

BundleRecord& BundleOr404(AccessArea& area, const std::string& id) {
  auto it = area.bundles.find(id);
  if (it == area.bundles.end()) Fail(404, "rights bundle " + id + " does not exist");
  return it->second;
}

void CheckBundleName(AccessArea& area, const std::string& name, const std::string& self) {
  if (name.empty()) Fail(400, "the rights bundle needs a name", "BAD_REQUEST");
  for (const auto& [id, b] : area.bundles) {
    if (id != self && Lower(b.name) == Lower(name)) {
      Fail(400, "a rights bundle named " + name + " already exists", "DUPLICATE_NAME");
    }
  }
}

}  // namespace

Json BundleRecord::ToJson() const {
  return Json{{"name", name},
              {"id", id},
              {"description", description},
              {"bundleKey", bundle_key},
              {"readOnly", read_only},
              {"publishAll", publish_all}};
}

AccessArea& Access(State& state) {
  AccessArea& area = state.Area<AccessArea>();
  if (!area.seeded) {
    area.seeded = true;
    Seed(state, area);
    CreateEntityTypeRights(state, "quorix", "solutions_organization", "Solutions Organization");
  }
  return area;
}

std::string TextMember(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

bool BoolMember(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}

Json TenantRefs(State& state, const std::vector<std::string>& tenants) {
  std::vector<Json> refs;
  for (const auto& t : tenants) {
    if (Organization* o = state.FindOrg(t)) refs.push_back(o->ToJson());
  }
  return refs;
}

bool IsSystemOrg(const std::string& org_name) { return Lower(org_name) == "system"; }

Organization* FindOrgById(State& state, const std::string& id_or_urn) {
  std::string uuid = id_or_urn.size() > 36 ? id_or_urn.substr(id_or_urn.size() - 36) : id_or_urn;
  for (auto& [key, org] : state.orgs) {
    if (org.id == uuid) return &org;
  }
  return nullptr;
}

Organization& ContextOrg(Call& call) {
  const Session& me = call.RequireSession();
  std::string context = call.TenantContext();
  Organization* org =
      context.empty() ? call.state.FindOrg(me.org) : FindOrgById(call.state, context);
  if (org == nullptr) {
    Fail(403, "no access to organization " + context, "ACCESS_TO_RESOURCE_IS_FORBIDDEN");
  }
  if (!IsSystemOrg(me.org) && Lower(org->name) != Lower(me.org)) {
    Fail(403, "no access to organization " + org->name, "ACCESS_TO_RESOURCE_IS_FORBIDDEN");
  }
  return *org;
}

void SortItems(const Call& call, std::vector<Json>& items) {
  std::string key = call.Query("sortAsc");
  bool descending = false;
  if (key.empty()) {
    key = call.Query("sortDesc");
    descending = true;
  }
  if (key.empty()) return;
  auto text = [&](const Json& j) {
    if (!j.is_object() || !j.contains(key)) return std::string();
    return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
  };
  std::stable_sort(items.begin(), items.end(), [&](const Json& a, const Json& b) {
    return descending ? text(b) < text(a) : text(a) < text(b);
  });
}

std::vector<Json> FilterItems(const Call& call, std::vector<Json> items, const FilterKeys& keys) {
  return FilterList(items, call.Query("filter"), keys);
}

Json RightRef(AccessArea& area, const std::string& id) {
  auto it = area.rights.find(id);
  if (it == area.rights.end()) Fail(400, "right " + id + " does not exist", "BAD_REQUEST");
  return Json{{"name", it->second["name"]}, {"id", id}};
}

std::vector<std::string> ReadRightIds(AccessArea& area, const Json& body) {
  if (!body.is_object() || !body.contains("values") || !body["values"].is_array()) {
    Fail(400, "the body must be {\"values\": [references]}", "BAD_REQUEST");
  }
  std::vector<std::string> ids;
  for (const auto& ref : body["values"]) {
    std::string id = TextMember(ref, "id");
    RightRef(area, id);  // 400 for an unknown right
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

std::vector<Json> RightRefs(AccessArea& area, const std::vector<std::string>& ids) {
  std::vector<Json> refs;
  for (const auto& id : ids) {
    if (area.rights.count(id) > 0) refs.push_back(RightRef(area, id));
  }
  std::stable_sort(refs.begin(), refs.end(), [](const Json& a, const Json& b) {
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  });
  return refs;
}

std::vector<std::string> ReadTenants(State& state, const Json& body) {
  if (!body.is_object() || !body.contains("values") || !body["values"].is_array()) {
    Fail(400, "the body must be {\"values\": [references]}", "BAD_REQUEST");
  }
  std::vector<std::string> names;
  for (const auto& ref : body["values"]) {
    std::string id = TextMember(ref, "id");
    Organization* org =
        id.empty() ? state.FindOrg(TextMember(ref, "name")) : FindOrgById(state, id);
    if (org == nullptr) Fail(400, "organization " + ref.dump() + " does not exist", "BAD_REQUEST");
    if (std::find(names.begin(), names.end(), org->name) == names.end()) {
      names.push_back(org->name);
    }
  }
  return names;
}

bool IsProviderSession(const Session& s) { return IsSystemOrg(s.org); }

// The rights of the session's user's roles with the rights they imply.
std::set<std::string> CurrentRights(State& state, AccessArea& area, const Session& s) {
  std::set<std::string> held;
  User* user = state.FindUser(s.user, s.org);
  if (user == nullptr) return held;
  std::vector<std::string> pending;
  for (const auto& name : user->roles) {
    for (const auto& id : EnsureTenantRole(state, s.org, name).rights) pending.push_back(id);
  }
  while (!pending.empty()) {
    std::string id = pending.back();
    pending.pop_back();
    if (!held.insert(id).second) continue;
    auto it = area.rights.find(id);
    if (it == area.rights.end()) continue;
    for (const auto& implied : it->second["impliedRights"]) {
      pending.push_back(TextMember(implied, "id"));
    }
  }
  return held;
}

bool HoldsRight(State& state, const Session& s, const std::function<bool(const Json&)>& which) {
  if (IsProviderSession(s)) return true;
  AccessArea& area = Access(state);
  auto held = area.session_rights.find(s.id);
  if (held == area.session_rights.end()) {
    held = area.session_rights.emplace(s.id, CurrentRights(state, area, s)).first;
  }
  for (const auto& id : held->second) {
    auto it = area.rights.find(id);
    if (it != area.rights.end() && which(it->second)) return true;
  }
  return false;
}

bool HoldsBundleKey(State& state, const Session& s, const std::string& bundle_key) {
  return HoldsRight(state, s, [&](const Json& r) { return r["bundleKey"] == bundle_key; });
}

void RequireBundleKey(Call& call, const std::string& bundle_key) {
  const Session& s = call.RequireSession();
  if (HoldsBundleKey(call.state, s, bundle_key)) return;
  std::string name = RightName(bundle_key);
  Fail(403,
       "Either you need some or all of the following rights [" + name +
           "] to perform operations [" + bundle_key + "] for " + call.req.path +
           " or the target entity is invalid.",
       "ACCESS_TO_RESOURCE_IS_FORBIDDEN");
}

bool PublishedTo(State& state, const std::string& right_id, const std::string& org) {
  for (const auto& [id, b] : Access(state).bundles) {
    if (std::find(b.rights.begin(), b.rights.end(), right_id) == b.rights.end()) continue;
    if (b.publish_all) return true;
    for (const auto& t : b.tenants) {
      if (Lower(t) == Lower(org)) return true;
    }
  }
  return false;
}

const std::vector<RouteRight>& RouteRights() {
  const std::string api = "/cloudapi/1\\.0\\.0";
  const std::string seg = "/([^/]+)";
  const std::string uuid = "([0-9a-fA-F-]{36})";
  const std::string ui = "/cloudapi/extensions/ui";
  static const std::vector<RouteRight> kRights = {
      // Entity definitions (types, interfaces, behaviours and their access controls).
      {"GET", api + "/entityTypes", "RIGHT_VIEW_CUSTOM_ENTITY_DEFINITION"},
      {"GET", api + "/entityTypes" + seg, "RIGHT_VIEW_CUSTOM_ENTITY_DEFINITION"},
      {"POST", api + "/entityTypes", "RIGHT_CREATE_CUSTOM_ENTITY_DEFINITION"},
      {"DELETE", api + "/entityTypes" + seg, "RIGHT_DELETE_CUSTOM_ENTITY_DEFINITION"},
      {"GET", api + "/entityTypes" + seg + "/behaviorAccessControls",
       "RIGHT_VIEW_CUSTOM_ENTITY_DEFINITION"},
      {"POST", api + "/entityTypes" + seg + "/behaviorAccessControls",
       "RIGHT_EDIT_CUSTOM_ENTITY_DEFINITION"},
      {"GET", api + "/interfaces", "RIGHT_VIEW_CUSTOM_ENTITY_DEFINITION"},
      {"GET", api + "/interfaces" + seg, "RIGHT_VIEW_CUSTOM_ENTITY_DEFINITION"},
      {"POST", api + "/interfaces", "RIGHT_CREATE_CUSTOM_ENTITY_DEFINITION"},
      {"DELETE", api + "/interfaces" + seg, "RIGHT_DELETE_CUSTOM_ENTITY_DEFINITION"},
      {"GET", api + "/interfaces" + seg + "/behaviors", "RIGHT_VIEW_CUSTOM_ENTITY_DEFINITION"},
      {"POST", api + "/interfaces" + seg + "/behaviors", "RIGHT_EDIT_CUSTOM_ENTITY_DEFINITION"},
      // Rights, tenant roles, users, service accounts, organizations, certificates.
      {"GET", api + "/rights", "RIGHT_RIGHT_VIEW"},
      {"GET", api + "/rights" + seg, "RIGHT_RIGHT_VIEW"},
      {"POST", api + "/roles", "RIGHT_ROLE_CRUD"},
      {"PUT", api + "/roles" + seg, "RIGHT_ROLE_CRUD"},
      {"DELETE", api + "/roles" + seg, "RIGHT_ROLE_CRUD"},
      {"PUT", api + "/roles" + seg + "/rights", "RIGHT_ROLE_CRUD"},
      {"GET", api + "/users", "RIGHT_USER_VIEW"},
      {"GET", api + "/users" + seg, "RIGHT_USER_VIEW"},
      {"POST", api + "/users", "RIGHT_GROUP_USER_MANAGE"},
      {"PUT", api + "/users" + seg, "RIGHT_GROUP_USER_MANAGE"},
      {"DELETE", api + "/users" + seg, "RIGHT_GROUP_USER_MANAGE"},
      {"GET", api + "/serviceAccounts", "RIGHT_SERVICE_ACCOUNT_VIEW"},
      {"GET", api + "/serviceAccounts" + seg, "RIGHT_SERVICE_ACCOUNT_VIEW"},
      {"PUT", api + "/serviceAccounts" + seg, "RIGHT_SERVICE_ACCOUNT_MANAGE"},
      {"DELETE", api + "/serviceAccounts" + seg, "RIGHT_SERVICE_ACCOUNT_MANAGE"},
      {"POST", api + "/serviceAccounts" + seg + "/revoke", "RIGHT_SERVICE_ACCOUNT_MANAGE"},
      {"GET", api + "/orgs", "RIGHT_ORGANIZATION_VIEW"},
      {"GET", api + "/orgs" + seg, "RIGHT_ORGANIZATION_VIEW"},
      {"GET", api + "/ssl/certificateLibrary", "RIGHT_CERT_LIBRARY_VIEW"},
      {"GET", api + "/ssl/certificateLibrary" + seg, "RIGHT_CERT_LIBRARY_VIEW"},
      // Catalogs, media and templates.
      {"GET", "/api/catalog/" + uuid, "RIGHT_CATALOG_VIEW_PRIVATE_SHARED_CATALOGS"},
      {"POST", "/api/catalog/" + uuid + "/action/upload",
       "RIGHT_CATALOG_ITEM_TEMPLATE_MEDIA_CREATE"},
      {"GET", "/api/catalogItem/" + uuid, "RIGHT_CATALOG_ITEM_TEMPLATE_MEDIA_VIEW"},
      {"DELETE", "/api/catalogItem/" + uuid, "RIGHT_CATALOG_ITEM_TEMPLATE_MEDIA_EDIT"},
      {"GET", "/api/media/" + uuid, "RIGHT_CATALOG_ITEM_TEMPLATE_MEDIA_VIEW"},
      {"GET", "/api/IvraTemplate/ivraTemplate-" + uuid, "RIGHT_CATALOG_ITEM_TEMPLATE_MEDIA_VIEW"},
      // Networks of the organization's data centres.
      {"GET", "/api/network/" + uuid, "RIGHT_ORGANIZATION_VIEW_ORGANIZATION_NETWORKS"},
      {"GET", api + "/orgVdcNetworks" + seg, "RIGHT_ORG_VDC_NETWORK_VIEW"},
      // Ivras and their machines: what runs in a data centre is seen with the data centre.
      {"POST", "/api/vdc/" + uuid + "/action/instantiateIvraTemplate", "RIGHT_IVRA_CREATE"},
      {"GET", "/api/Ivra/ivra-" + uuid, "RIGHT_ORGANIZATION_VDC_VIEW"},
      {"PUT", "/api/Ivra/ivra-" + uuid, "RIGHT_IVRA_EDIT_PROPERTIES"},
      {"DELETE", "/api/Ivra/ivra-" + uuid, "RIGHT_IVRA_DELETE"},
      {"POST", "/api/Ivra/ivra-" + uuid + "/action/deploy", "RIGHT_IVRA_POWER_OPERATIONS"},
      {"POST", "/api/Ivra/ivra-" + uuid + "/action/undeploy", "RIGHT_IVRA_POWER_OPERATIONS"},
      {"POST", "/api/Ivra/ivra-" + uuid + "/action/createSnapshot",
       "RIGHT_IVRA_SNAPSHOT_OPERATIONS"},
      {"POST", "/api/Ivra/ivra-" + uuid + "/action/revertToCurrentSnapshot",
       "RIGHT_IVRA_SNAPSHOT_OPERATIONS"},
      {"POST", "/api/Ivra/ivra-" + uuid + "/action/removeAllSnapshots",
       "RIGHT_IVRA_SNAPSHOT_OPERATIONS"},
      {"GET", "/api/Ivra/vm-" + uuid, "RIGHT_ORGANIZATION_VDC_VIEW"},
      {"GET", "/api/Ivra/vm-" + uuid + "/virtualHardwareSection", "RIGHT_ORGANIZATION_VDC_VIEW"},
      {"PUT", "/api/Ivra/vm-" + uuid + "/virtualHardwareSection",
       "RIGHT_IVRA_CHANGE_VM_PROPERTIES"},
      {"POST", "/api/Ivra/vm-" + uuid + "/media/action/insertMedia", "RIGHT_IVRA_VM_MANAGE"},
      // UI plugins.
      {"GET", ui, "RIGHT_UI_PLUGIN_VIEW"},
      {"POST", ui, "RIGHT_UI_PLUGIN_MANAGE"},
      {"PUT", ui + seg, "RIGHT_UI_PLUGIN_MANAGE"},
      {"DELETE", ui + seg, "RIGHT_UI_PLUGIN_MANAGE"},
      {"POST", ui + seg + "/plugin", "RIGHT_UI_PLUGIN_MANAGE"},
      {"GET", ui + seg + "/tenants", "RIGHT_UI_PLUGIN_VIEW"},
      {"POST", ui + seg + "/tenants/publish", "RIGHT_UI_PLUGIN_MANAGE"},
      {"POST", ui + seg + "/tenants/publishAll", "RIGHT_UI_PLUGIN_MANAGE"},
      {"POST", ui + seg + "/tenants/unpublishAll", "RIGHT_UI_PLUGIN_MANAGE"},
  };
  return kRights;
}

void CheckRouteRights(Call& call, const Route& route) {
  const Session* s = call.session();
  if (s == nullptr || IsProviderSession(*s)) return;
  {
    // The session's rights are fixed by its first request.
    auto lock = call.Lock();
    HoldsRight(call.state, *s, [](const Json&) { return false; });
  }
  for (const auto& rr : RouteRights()) {
    if (route.method == rr.method && route.pattern_text == rr.pattern) {
      auto lock = call.Lock();
      RequireBundleKey(call, rr.bundle_key);
      return;
    }
  }
}

void CreateEntityTypeRights(State& state, const std::string& vendor, const std::string& nss,
                            const std::string& type_name) {
  AccessArea& area = Access(state);
  const std::string ns = "urn:tarvex:type:" + vendor + ":" + nss;
  for (const auto& [id, r] : area.rights) {
    if (r["serviceNamespace"] == ns) return;  // another version of the type
  }
  const std::string category = "urn:tarvex:rightsCategory:entity-type";
  const std::string key = "urn:tarvex:type:" + vendor + ":" + nss;
  auto add = [&](const std::string& suffix, const std::string& service_namespace,
                 const std::string& right_type, const std::string& what) -> Json& {
    std::string name = type_name + ": " + suffix;
    // Right names are unique on the server; a type of the same name in another namespace gets
    // its namespace in the names.
    if (RightByName(area, name) != nullptr) name = type_name + " (" + ns + "): " + suffix;
    Json right = NewRight(name, key + ":" + Lower(suffix), category, service_namespace, right_type,
                          what + " " + type_name + " entities");
    std::string id = right["id"];
    return area.rights[id] = right;
  };
  Json& view = add("View", ns, "VIEW", "View");
  Json& edit = add("Edit", ns, "MODIFY", "Edit");
  Imply(edit, view);
  Json& full = add("Full Control", ns, "MODIFY", "Full control of");
  Imply(full, view);
  Imply(full, edit);
  Json& admin_view = add("Administrator View", ns + ":admin", "VIEW", "View all");
  Json& admin_full =
      add("Administrator Full access", ns + ":admin", "MODIFY", "Full control of all");
  Imply(admin_full, admin_view);
  Imply(admin_full, view);
}

void DeleteEntityTypeRights(State& state, const std::string& vendor, const std::string& nss) {
  AccessArea& area = Access(state);
  const std::string ns = "urn:tarvex:type:" + vendor + ":" + nss;
  std::set<std::string> gone;
  for (auto it = area.rights.begin(); it != area.rights.end();) {
    const Json& r = it->second;
    if (r["serviceNamespace"] == ns || r["serviceNamespace"] == ns + ":admin") {
      gone.insert(it->first);
      it = area.rights.erase(it);
    } else {
      ++it;
    }
  }
  auto drop = [&](std::vector<std::string>& ids) {
    std::erase_if(ids, [&](const std::string& id) { return gone.count(id) > 0; });
  };
  for (auto& [id, role] : area.roles) drop(role.rights);
  for (auto& [id, bundle] : area.bundles) drop(bundle.rights);
  for (auto& [id, right] : area.rights) {
    Json kept = Json::array();
    for (const auto& ref : right["impliedRights"]) {
      if (gone.count(ref["id"].get<std::string>()) == 0) kept.push_back(ref);
    }
    right["impliedRights"] = kept;
  }
}

void RegisterRightsRoutes(Router& r) {
  // Control: the rights of an entity type, as if the type had been created
  // ({"vendor", "nss", "name"}).
  r.Post(
      "/__sim/entityTypeRights",
      [](Call& call) {
        Json body = call.Body().empty() ? Json::object() : Json::parse(call.Body(), nullptr, false);
        if (body.is_discarded()) Fail(400, "malformed JSON");
        std::string vendor = TextMember(body, "vendor"), nss = TextMember(body, "nss");
        std::string name = TextMember(body, "name");
        if (vendor.empty() || nss.empty() || name.empty())
          Fail(400, "vendor, nss and name are required");
        CreateEntityTypeRights(call.state, vendor, nss, name);
        std::vector<Json> created;
        for (const auto& [id, right] : Access(call.state).rights) {
          const std::string ns = "urn:tarvex:type:" + vendor + ":" + nss;
          if (right["serviceNamespace"] == ns || right["serviceNamespace"] == ns + ":admin") {
            created.push_back(right);
          }
        }
        // {"role", "org" = "System", "rights": ["Edit", ...]}: the tenant role of that
        // organization holds those rights of the type from now on, as a published grant would.
        if (!TextMember(body, "role").empty()) {
          std::string org = TextMember(body, "org").empty() ? "System" : TextMember(body, "org");
          RoleRecord& role = EnsureTenantRole(call.state, org, TextMember(body, "role"));
          for (const auto& suffix : body.value("rights", Json::array())) {
            const std::string key = "urn:tarvex:type:" + vendor + ":" + nss + ":" +
                                    Lower(suffix.is_string() ? suffix.get<std::string>() : "");
            auto right = std::find_if(created.begin(), created.end(),
                                      [&](const Json& r) { return r["bundleKey"] == key; });
            if (right == created.end()) Fail(400, "the type has no right " + suffix.dump());
            std::string id = (*right)["id"];
            if (std::find(role.rights.begin(), role.rights.end(), id) == role.rights.end()) {
              role.rights.push_back(id);
            }
          }
        }
        call.Reply(201, Json{{"values", created}});
      },
      kControlRoute);

  r.Get(
      "/cloudapi/1\\.0\\.0/rights",
      [](Call& call) {
        ContextOrg(call);
        AccessArea& area = Access(call.state);
        std::vector<Json> items;
        for (const auto& [id, right] : area.rights) items.push_back(right);
        items = FilterItems(call, std::move(items), kRightFilterKeys);
        SortItems(call, items);
        call.Reply(200, CloudPage(items, call.page()));
      },
      Accepts(Media::kCloud).Paged());
  r.Get(
      "/cloudapi/1\\.0\\.0/rights/([^/]+)",
      [](Call& call) {
        ContextOrg(call);
        AccessArea& area = Access(call.state);
        auto it = area.rights.find(call.Param(1));
        if (it == area.rights.end()) Fail(404, "right " + call.Param(1) + " does not exist");
        call.Reply(200, it->second);
      },
      Accepts(Media::kCloud));

  // Rights bundles: the provider's.
  const std::string bundles = "/cloudapi/1\\.0\\.0/rightsBundles";
  r.Get(
      bundles,
      [](Call& call) {
        std::vector<Json> items;
        for (const auto& [id, b] : Access(call.state).bundles) items.push_back(b.ToJson());
        items = FilterItems(call, std::move(items), kBundleFilterKeys);
        SortItems(call, items);
        call.Reply(200, CloudPage(items, call.page()));
      },
      Accepts(Media::kCloud).Paged().ProviderOnly());
  r.Post(
      bundles,
      [](Call& call) {
        const Json& body = call.json();
        AccessArea& area = Access(call.state);
        BundleRecord b;
        b.id = "urn:tarvex:rightsBundle:" + NewUuid();
        b.name = TextMember(body, "name");
        CheckBundleName(area, b.name, "");
        b.description = TextMember(body, "description");
        b.bundle_key = TextMember(body, "bundleKey");
        b.publish_all = BoolMember(body, "publishAll");
        area.bundles[b.id] = b;
        call.Reply(201, b.ToJson());
      },
      Accepts(Media::kCloud).JsonBody().ProviderOnly());
  r.Get(
      bundles + "/([^/]+)",
      [](Call& call) { call.Reply(200, BundleOr404(Access(call.state), call.Param(1)).ToJson()); },
      Accepts(Media::kCloud).ProviderOnly());
  r.Put(
      bundles + "/([^/]+)",
      [](Call& call) {
        const Json& body = call.json();
        AccessArea& area = Access(call.state);
        BundleRecord& b = BundleOr404(area, call.Param(1));
        if (b.read_only) Fail(400, "rights bundle " + b.name + " is read-only", "BAD_REQUEST");
        std::string name = TextMember(body, "name");
        CheckBundleName(area, name, b.id);
        b.name = name;
        b.description = TextMember(body, "description");
        b.bundle_key = TextMember(body, "bundleKey");
        b.publish_all = BoolMember(body, "publishAll");
        call.Reply(200, b.ToJson());
      },
      Accepts(Media::kCloud).JsonBody().ProviderOnly());
  r.Delete(
      bundles + "/([^/]+)",
      [](Call& call) {
        AccessArea& area = Access(call.state);
        BundleRecord& b = BundleOr404(area, call.Param(1));
        if (b.read_only) Fail(400, "rights bundle " + b.name + " is read-only", "BAD_REQUEST");
        area.bundles.erase(b.id);
        call.ReplyEmpty(204);
      },
      Accepts(Media::kCloud).ProviderOnly());
  r.Get(
      bundles + "/([^/]+)/rights",
      [](Call& call) {
        AccessArea& area = Access(call.state);
        std::vector<Json> items = RightRefs(area, BundleOr404(area, call.Param(1)).rights);
        SortItems(call, items);
        call.Reply(200, CloudPage(items, call.page()));
      },
      Accepts(Media::kCloud).Paged().ProviderOnly());
  r.Put(
      bundles + "/([^/]+)/rights",
      [](Call& call) {
        const Json& body = call.json();
        AccessArea& area = Access(call.state);
        BundleRecord& b = BundleOr404(area, call.Param(1));
        b.rights = ReadRightIds(area, body);
        call.Reply(200, Json{{"values", RightRefs(area, b.rights)}});
      },
      Accepts(Media::kCloud).JsonBody().ProviderOnly());
  AddTenantPublishing(r, bundles, &BundleOr404);
}

void DumpAccess(State& state, Json& out) {
  AccessArea& area = Access(state);
  Json rights = Json::array();
  for (const auto& [id, r] : area.rights) rights.push_back(r);
  out["rights"] = rights;
  Json bundles = Json::array();
  for (const auto& [id, b] : area.bundles) {
    Json j = b.ToJson();
    j["rights"] = b.rights;
    j["tenants"] = b.tenants;
    bundles.push_back(j);
  }
  out["rightsBundles"] = bundles;
  Json roles = Json::array();
  for (const auto& [id, role] : area.roles) {
    Json j = role.ToJson();
    j["global"] = role.global;
    j["org"] = role.org;
    j["rights"] = role.rights;
    j["tenants"] = role.tenants;
    roles.push_back(j);
  }
  out["roles"] = roles;
}

}  // namespace zandrel::sim
