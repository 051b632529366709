// The rights of whole routes: the routes that need one right of the server's own catalogue, and
// the check the dispatcher makes with them before a handler runs (403 with the server's error
// document). Checks that depend on the object acted on are the areas' own.
#include "access.hpp"

namespace zandrel::sim {

// Each entry holds a method, a route pattern and the bundle key of the right it needs. A route
// without an entry gets no check here; listing the tenant roles, for example, has none, while
// creating, changing and deleting them do. A new route that needs a right has to be added by hand.
const std::vector<RouteRight>& RouteRights() {
  // These pieces build pattern text, not request paths, so they must be spelled exactly as in the
  // registered routes, down to the escaped dots. An equivalent expression written differently
  // would not be found.
  const std::string api = "/cloudapi/1\\.0\\.0";
  // One path segment of at least one character; it cannot run across a slash.
  const std::string seg = "/([^/]+)";
  // Counts 36 hexadecimal digits or hyphens without looking at where the hyphens stand.
  const std::string uuid = "([0-9a-fA-F-]{36})";
  const std::string ui = "/cloudapi/extensions/ui";
  // Built on the first call and not changed afterwards, so it can be read without the state lock.
  // For example, api + "/roles" + seg + "/rights" gives "/cloudapi/1\.0\.0/roles/([^/]+)/rights",
  // the text under which the roles area registers that route. Give a method and pattern one entry
  // only: the search stops at the first match, so a second would have no effect.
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

// Control passes to the handler when this returns; a missing right ends the request inside
// RequireBundleKey instead.
void CheckRouteRights(Call& call, const Route& route) {
  const Session* s = call.session();
  // Requests without a session are left to other checks, and provider sessions are not held to the
  // table. Neither kind gets its rights fixed by the call below.
  if (s == nullptr || IsProviderSession(*s)) return;
  {
    // The session's rights are fixed by its first request.
    auto lock = call.Lock();
    // Called for its effect alone: the predicate accepts no right and the answer is dropped. It
    // comes before the search so that a first request to a route outside the table fixes the
    // rights too; otherwise a role changed between two requests could still alter them. The block
    // ends the lock here, before it is taken again below.
    HoldsRight(call.state, *s, [](const Json&) { return false; });
  }
  for (const auto& rr : RouteRights()) {
    // Compares the route's pattern, not the requested path, so no expression is matched a second
    // time and the ids in the path play no part.
    if (route.method == rr.method && route.pattern_text == rr.pattern) {
      // Taken only once an entry matches, because RequireBundleKey reads the shared state; it is
      // released on return, before the handler runs.
      auto lock = call.Lock();
      RequireBundleKey(call, rr.bundle_key);
      // A route needs one right at most, so the rest of the table is not searched.
      return;
    }
  }
}

}  // namespace zandrel::sim
