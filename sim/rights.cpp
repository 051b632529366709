// The rights catalogue: the access areas' data (access.hpp) seeded on first use, the rights of
// entity types, the rights routes and the dump of the access areas.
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

// Builds the rights catalogue in memory and serves it over HTTP. The first call of Access runs
// Seed, which turns the key list into right records and fills the predefined roles and the default
// bundle from them, then adds the rights of one entity type. CreateEntityTypeRights and
// DeleteEntityTypeRights add and remove such groups, which they recognise by service namespace.
// Roles and bundles hold right ids, while a right holds the name and id of those it implies, so a
// removal has to clean up all three. Functions here reach the area through Access, because the raw
// area may not be seeded yet.
constexpr const char* kCoreNamespace = "com.quorix.tarvex";

// These match the members NewRight writes, so a member added there belongs here too if clients are
// to filter on it.
const FilterKeys kRightFilterKeys = {
    "name",           "id", "description", "bundleKey", "category", "serviceNamespace", "rightType",
    "impliedRights.*"};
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

// Only the first letter stays upper case, so "VDC" becomes "Vdc". The cast to unsigned char is
// needed because toupper is undefined for negative char values, and an empty word comes back
// empty.
std::string TitleWord(const std::string& word) {
  std::string out = Lower(word);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The key of the right a managing right implies ("..._MANAGE_ALL" -> "..._MANAGE",
// "..._MANAGE" and "..._EDIT" -> "..._VIEW").
std::string ImpliedKey(const std::string& key) {
  auto ends = [&](const std::string& suffix) {
    return key.size() > suffix.size() &&
           key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  // Only the four characters of "_ALL" go, so RIGHT_TOKEN_MANAGE_ALL gives RIGHT_TOKEN_MANAGE. The
  // two cases below cut the whole suffix, 7 and 5 characters, before adding "_VIEW":
  // RIGHT_DISK_EDIT gives RIGHT_DISK_VIEW. The result is only a candidate and need not be in the
  // list.
  if (ends("_MANAGE_ALL")) return key.substr(0, key.size() - 4);
  if (ends("_MANAGE")) return key.substr(0, key.size() - 7) + "_VIEW";
  if (ends("_EDIT")) return key.substr(0, key.size() - 5) + "_VIEW";
  return "";
}

// Each call draws a new UUID, so a right's id differs from run to run, and code that must find a
// known right goes by its bundle key or name. A right that implies nothing still shows an empty
// array.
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

// Copies the name and id instead of linking to the right, so the entry does not follow later
// changes and must be removed by hand when the implied right goes. Only the direct step is
// recorded: a "_MANAGE_ALL" right lists its "_MANAGE" right, not what that one implies in turn.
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
  // Later steps find rights by key through this map, as the ids are random. It is sorted, so the
  // predefined global roles get their rights in key order.
  std::map<std::string, std::string> by_key;  // bundle key -> id
  for (const char* key : kRightKeys) {
    const std::string k = key;
    const std::string name = RightName(k);
    // The category is the part of the name before the colon: "Catalog: Publish" gives
    // "urn:tarvex:rightsCategory:catalog".
    const std::string category =
        "urn:tarvex:rightsCategory:" + Lower(name.substr(0, name.find(':')));
    // "VIEW" counts anywhere in the key, not just at its end, so
    // RIGHT_CATALOG_VIEW_PUBLISHED_CATALOGS is a VIEW right, while RIGHT_DISK_CREATE is a MODIFY
    // one.
    Json right = NewRight(name, k, category, kCoreNamespace,
                          k.find("VIEW") != std::string::npos ? "VIEW" : "MODIFY", "Right " + k);
    by_key[k] = right["id"];
    area.rights[right["id"]] = right;
  }
  // This needs a second pass because a right can stand in the list before the one it implies, as
  // RIGHT_CERT_LIBRARY_MANAGE does before RIGHT_CERT_LIBRARY_VIEW. Candidates that are not in the
  // list are dropped: RIGHT_API_TOKEN_MANAGE leads to RIGHT_API_TOKEN_VIEW, which does not exist,
  // so it implies nothing. The empty key of all other rights finds nothing either.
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
  // At this point the area holds just the server's own rights. Those of entity types, the
  // solutions organization included, are created after Seed and are not added to this role or to
  // the default bundle.
  for (auto& [id, r] : area.rights) admin.rights.push_back(id);
  area.roles[admin.id] = admin;

  // Predefined global roles, published to every tenant.
  auto with = [&](RoleRecord role, const std::vector<std::string>& prefixes) {
    for (auto& [key, id] : by_key) {
      for (const auto& p : prefixes) {
        // A plain prefix test, so an entry without a closing underscore also takes longer keys:
        // "RIGHT_ORGANIZATION_VIEW" brings in RIGHT_ORGANIZATION_VIEW_ORGANIZATION_NETWORKS as
        // well. Check a new key in the list against these prefixes, since it may join a role
        // unasked. The break keeps a right from being added twice when two prefixes match it.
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
  // With the current list this comes to 11 rights: one each for ADD, CREATE and EDIT, six for
  // ITEM_ and two for VIEW_. Publishing, sharing and changing the owner match none of the prefixes
  // and stay out.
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
  // RoleUrn with the name alone has to give the id under which the role was stored above. If the
  // two differed, operator[] would insert an empty role and the bundle would end up without
  // rights.
  for (const auto& id : area.roles[state.RoleUrn("System Administrator")].rights) {
    const std::string key = area.rights[id]["bundleKey"];
    // The words count anywhere in the key, so RIGHT_CONTENT_LIBRARY_SYSTEM_SETTINGS_VIEW is left
    // out just like RIGHT_SYSTEM_ORG_VIEW. A new key with either word in it stays out of the
    // bundle too.
    if (key.find("SYSTEM") == std::string::npos && key.find("PROVIDER") == std::string::npos) {
      bundle.rights.push_back(id);
    }
  }
  area.bundles[bundle.id] = bundle;
}

}  // namespace

// "RIGHT_CATALOG_VIEW_PUBLISHED_CATALOGS" -> "Catalog: View Published Catalogs".
std::string RightName(const std::string& key) {
  // A key without the prefix is used whole: IVRA_VIEW_VM_METRICS becomes "Ivra: View Vm Metrics".
  std::string rest = key.rfind("RIGHT_", 0) == 0 ? key.substr(6) : key;
  std::vector<std::string> words;
  size_t start = 0;
  // The <= lets an empty key yield one empty word, so words[0] below exists. For
  // "CATALOG_PUBLISH", 15 characters long, the words start at 0 and 8; after the second one start
  // is 16 and the loop ends.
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

AccessArea& Access(State& state) {
  AccessArea& area = state.Area<AccessArea>();
  if (!area.seeded) {
    // The flag must be set before the two calls below. CreateEntityTypeRights calls Access itself,
    // and with the flag still false it would seed again without end.
    area.seeded = true;
    Seed(state, area);
    CreateEntityTypeRights(state, "quorix", "solutions_organization", "Solutions Organization");
  }
  return area;
}

void CreateEntityTypeRights(State& state, const std::string& vendor, const std::string& nss,
                            const std::string& type_name) {
  AccessArea& area = Access(state);
  const std::string ns = "urn:tarvex:type:" + vendor + ":" + nss;
  // Rights belong to vendor and nss, not to a version, so a second call adds nothing and the names
  // keep the type name given first.
  for (const auto& [id, r] : area.rights) {
    if (r["serviceNamespace"] == ns) return;  // another version of the type
  }
  const std::string category = "urn:tarvex:rightsCategory:entity-type";
  const std::string key = "urn:tarvex:type:" + vendor + ":" + nss;
  // Returns a reference to the stored right, not to the local copy, so that Imply changes the
  // catalogue itself. The references below are used after further inserts, so area.rights must be
  // a container whose elements stay in place when it grows.
  auto add = [&](const std::string& suffix, const std::string& service_namespace,
                 const std::string& right_type, const std::string& what) -> Json& {
    std::string name = type_name + ": " + suffix;
    // Right names are unique on the server; a type of the same name in another namespace gets
    // its namespace in the names.
    if (RightByName(area, name) != nullptr) name = type_name + " (" + ns + "): " + suffix;
    // The key keeps the blank of the suffix, as in
    // "urn:tarvex:type:quorix:solutions_organization:full control". It is built from vendor and
    // nss, not from the name, so it stays the same when the name gets its namespace. The control
    // route below builds the same key to find a right.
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
  // Edit implies View already, but implied rights are not followed further here, so both are
  // listed.
  Imply(full, edit);
  // The ":admin" ending sets the two administrator rights apart from the three plain ones. Code
  // that wants all five rights of a type has to compare with both namespaces, as
  // DeleteEntityTypeRights and the control route do.
  Json& admin_view = add("Administrator View", ns + ":admin", "VIEW", "View all");
  Json& admin_full =
      add("Administrator Full access", ns + ":admin", "MODIFY", "Full control of all");
  Imply(admin_full, admin_view);
  // The plain View right is implied directly, while Edit and Full Control are not: code that
  // checks for those has to accept the administrator right as well.
  Imply(admin_full, view);
}

void DeleteEntityTypeRights(State& state, const std::string& vendor, const std::string& nss) {
  AccessArea& area = Access(state);
  const std::string ns = "urn:tarvex:type:" + vendor + ":" + nss;
  std::set<std::string> gone;
  // erase returns the next element, so the iterator moves on by itself only when the right is
  // kept. The ids are collected on the way because the clean-up below needs them after the rights
  // are gone.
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
  // Without this, roles and bundles would go on listing ids that no right has. For a type without
  // rights the set is empty and all lists stay as they are.
  for (auto& [id, role] : area.roles) drop(role.rights);
  for (auto& [id, bundle] : area.bundles) drop(bundle.rights);
  // Rights of other types or of the server may have been made to imply a removed one, so each
  // remaining right gets its list rebuilt without the removed ids.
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
        // An empty body counts as an empty object and so ends in the 400 for missing names below.
        // With exceptions switched off, parse marks bad input as discarded instead of throwing,
        // which gives the caller the 400 for malformed JSON.
        Json body = call.Body().empty() ? Json::object() : Json::parse(call.Body(), nullptr, false);
        if (body.is_discarded()) Fail(400, "malformed JSON");
        std::string vendor = TextMember(body, "vendor"), nss = TextMember(body, "nss");
        std::string name = TextMember(body, "name");
        if (vendor.empty() || nss.empty() || name.empty())
          Fail(400, "vendor, nss and name are required");
        // Does nothing if the type has its rights already. The search below then finds the
        // existing ones, so a repeated request gets the same rights and again a 201.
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
            // The suffix is compared in lower case, so "Full Control" and "full control" both find
            // the right. An element that is not a string leaves the key ending in a colon, which
            // matches no right and leads to the 400.
            const std::string key = "urn:tarvex:type:" + vendor + ":" + nss + ":" +
                                    Lower(suffix.is_string() ? suffix.get<std::string>() : "");
            auto right = std::find_if(created.begin(), created.end(),
                                      [&](const Json& r) { return r["bundleKey"] == key; });
            if (right == created.end()) Fail(400, "the type has no right " + suffix.dump());
            std::string id = (*right)["id"];
            // Repeating a grant leaves the role as it is, with the id in it once.
            if (std::find(role.rights.begin(), role.rights.end(), id) == role.rights.end()) {
              role.rights.push_back(id);
            }
          }
        }
        call.Reply(201, Json{{"values", created}});
      },
      kControlRoute);

  // The list is built from copies, so filtering and paging cannot touch the catalogue.
  r.Get(
      "/cloudapi/1\\.0\\.0/rights",
      [](Call& call) {
        ContextOrg(call);
        AccessArea& area = Access(call.state);
        std::vector<Json> items;
        for (const auto& [id, right] : area.rights) items.push_back(right);
        ReplyList(call, std::move(items), kRightFilterKeys);
      },
      Accepts(Media::kCloud).Paged());
  // The pattern takes everything up to the next slash, so a whole URN with its colons arrives as
  // Param(1). It is looked up as the map key, so only the id finds a right here, not its name or
  // bundle key.
  r.Get(
      "/cloudapi/1\\.0\\.0/rights/([^/]+)",
      [](Call& call) {
        ContextOrg(call);
        AccessArea& area = Access(call.state);
        call.Reply(200, FindOr404(area.rights, call.Param(1),
                                  "right " + call.Param(1) + " does not exist"));
      },
      Accepts(Media::kCloud));
}

void DumpAccess(State& state, Json& out) {
  // Going through Access means that a dump taken before any other use still shows the seeded
  // catalogue instead of empty lists.
  AccessArea& area = Access(state);
  Json rights = Json::array();
  for (const auto& [id, r] : area.rights) rights.push_back(r);
  out["rights"] = rights;
  Json bundles = Json::array();
  for (const auto& [id, b] : area.bundles) {
    // ToJson gives the record's base form; the id lists are added here so that the dump shows who
    // holds what. The roles below get the same treatment, with their scope and organization added.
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
