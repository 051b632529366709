// Shared by the simulator's access areas (rights, rights bundles, roles, users, organizations,
// OAuth clients and service accounts): their data and the checks every one of them makes.
// Everything here runs with the state lock held.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "filter.hpp"
#include "router.hpp"
#include "state.hpp"

namespace zandrel::sim {

// What rights bundles and roles share: a named set of rights, published to tenants.
struct RightsSet {
  std::string id;
  std::string name;
  std::string description;
  std::string bundle_key;
  bool read_only = false;
  bool publish_all = false;
  std::vector<std::string> rights;   // right ids, in the order written
  std::vector<std::string> tenants;  // organization names published to
  // {"name", "id", "description", "bundleKey", "readOnly", "publishAll"}
  Json ToJson() const;
};

// A rights bundle ("urn:tarvex:rightsBundle:<uuid>"): a set of rights published to tenant
// organizations.
struct BundleRecord : RightsSet {};

// A role ("urn:tarvex:role:<uuid>" or "urn:tarvex:globalRole:<uuid>"). Global roles are defined
// by the provider and published to tenants; tenant roles live in one organization. Users hold
// tenant roles by name (User::roles); the core gives a tenant role's name its id
// (State::RoleUrn), which the role record keeps in step with.
struct RoleRecord : RightsSet {
  bool global = false;
  std::string org;  // tenant roles: the organization name
};

struct AccessArea {
  bool seeded = false;
  std::map<std::string, Json> rights;           // by id: the right records as the server lists them
  std::map<std::string, BundleRecord> bundles;  // by id
  std::map<std::string, RoleRecord> roles;      // by id, global and tenant
  // By session id: the rights (ids, implied ones included) a session holds, fixed at its first
  // request; a grant takes effect for sessions begun after it, as a renewed token does.
  std::map<std::string, std::set<std::string>> session_rights;
};

// The area data, seeded on first use with the catalogue of rights, the System Administrator
// role of the system organization, the predefined global roles and the default rights bundle.
AccessArea& Access(State& state);

// The organization a request acts in: the one named by the tenant-context header, else the
// caller's own. Callers of another tenant organization than the one named get 403; an unknown
// organization gives 403 as well, as the server does.
Organization& ContextOrg(Call& call);
bool IsSystemOrg(const std::string& org_name);
Organization* FindOrgById(State& state, const std::string& id_or_urn);

// Answers the cloud page of the items that match the "filter" query parameter (keys among
// `keys`, 400 otherwise), sorted as the "sortAsc" or "sortDesc" query parameter says.
void ReplyList(Call& call, std::vector<Json> items, const FilterKeys& keys);
// Answers a page of the items, sorted as the "sortAsc" or "sortDesc" query parameter says.
void ReplySorted(Call& call, std::vector<Json> items, const PageRequest& page);
// Sorts list items by the member named by the "sortAsc" or "sortDesc" query parameter (text
// order; stable).
void SortItems(const Call& call, std::vector<Json>& items);
// Keeps the items that match the "filter" query parameter, whose keys must be among `keys`
// (400 otherwise).
std::vector<Json> FilterItems(const Call& call, std::vector<Json> items, const FilterKeys& keys);

// A text or boolean member of a body ("" / false when absent or of another kind).
std::string TextMember(const Json& j, const char* key);
bool BoolMember(const Json& j, const char* key);

// The references of organizations by name (unknown names are left out).
Json TenantRefs(State& state, const std::vector<std::string>& tenants);

// The name of one of the server's rights by its bundle key ("RIGHT_CATALOG_VIEW_PUBLISHED_CATALOGS"
// -> "Catalog: View Published Catalogs").
std::string RightName(const std::string& key);
// The reference of a right {"name", "id"}; 400 when `id` is no right.
Json RightRef(AccessArea& area, const std::string& id);
// Right ids from a body {"values": [references]}; 400 for a reference to no right.
std::vector<std::string> ReadRightIds(AccessArea& area, const Json& body);
// The references of right ids, sorted by name.
std::vector<Json> RightRefs(AccessArea& area, const std::vector<std::string>& ids);
// Organization names from a body {"values": [references]} (by id, else by name); 400 when one
// is unknown.
std::vector<std::string> ReadTenants(State& state, const Json& body);

// The routes that publish a global record (global role, rights bundle) to tenants, under
// `base` + "/<id>/tenants": list, replace, and publish to every tenant organization. `lookup`
// finds the record or answers 404; the provider alone may use them.
template <typename Lookup>
void AddTenantPublishing(Router& r, const std::string& base, Lookup lookup) {
  r.Get(
      base + "/([^/]+)/tenants",
      [lookup](Call& call) {
        auto& record = lookup(Access(call.state), call.Param(1));
        call.Reply(200, CloudPage(TenantRefs(call.state, record.tenants), call.page()));
      },
      Accepts(Media::kCloud).Paged().ProviderOnly());
  r.Put(
      base + "/([^/]+)/tenants",
      [lookup](Call& call) {
        const Json& body = call.json();
        auto& record = lookup(Access(call.state), call.Param(1));
        record.tenants = ReadTenants(call.state, body);
        call.Reply(200, Json{{"values", TenantRefs(call.state, record.tenants)}});
      },
      Accepts(Media::kCloud).JsonBody().ProviderOnly());
  r.Post(
      base + "/([^/]+)/tenants/publishAll",
      [lookup](Call& call) {
        auto& record = lookup(Access(call.state), call.Param(1));
        record.publish_all = true;
        record.tenants.clear();
        for (const auto& [key, org] : call.state.orgs) {
          if (!IsSystemOrg(org.name)) record.tenants.push_back(org.name);
        }
        call.Reply(200, Json{{"values", TenantRefs(call.state, record.tenants)}});
      },
      Accepts(Media::kCloud).ProviderOnly());
}

// The tenant role `name` of `org`, made when users hold it but it has no record yet (a copy of
// the global role of that name when there is one).
RoleRecord& EnsureTenantRole(State& state, const std::string& org, const std::string& name);
// Makes the records of every role held by the users of `org`.
void EnsureUserRoles(State& state, const std::string& org);
RoleRecord* FindRole(State& state, const std::string& id);

// --- What a session may do ---
// Provider administrators (sessions of the system organization) hold every right; any other
// session holds the rights its user's roles held at the session's first request, and the rights
// those imply (a session begun before a grant lacks it until the client logs in again).
bool IsProviderSession(const Session& s);
// Whether the session holds a right that `which` accepts (implied rights included).
bool HoldsRight(State& state, const Session& s, const std::function<bool(const Json&)>& which);
// Whether the session holds the right of that bundle key.
bool HoldsBundleKey(State& state, const Session& s, const std::string& bundle_key);
// 403 with the server's error document unless the caller holds the right of that bundle key.
void RequireBundleKey(Call& call, const std::string& bundle_key);
// Whether the right is published to the tenant organization through a rights bundle.
bool PublishedTo(State& state, const std::string& right_id, const std::string& org);
// The rights checks of whole routes (those that need one right of the server's own catalogue),
// made before the handler runs: {method, route pattern, bundle key}.
struct RouteRight {
  const char* method;
  std::string pattern;
  const char* bundle_key;
};
const std::vector<RouteRight>& RouteRights();

// The users that stand for service accounts: they log in with tokens only and are not listed
// among the users.
struct ServiceAccountUsers {
  std::set<std::string> ids;  // user ids (UUID)
};
bool IsServiceAccountUser(State& state, const User& user);
// Whether the user may log in (users are enabled unless an update disabled them).
bool IsUserEnabled(State& state, const User& user);
// Ends the sessions and drops the refresh tokens of a user.
void EndSessionsOf(State& state, const std::string& name, const std::string& org);

}  // namespace zandrel::sim
