// Roles: the provider's global roles (published to tenants) and the tenant roles of each
// organization, with their rights. A tenant role that users hold by name is made on first use,
// copying the rights of the global role of that name when there is one.
#include <algorithm>

#include "access.hpp"
#include "modules.hpp"

namespace zandrel::sim {
namespace {

// Names are compared exactly, case included. The result points at the record inside the area, so a
// change through it changes the stored role; null means no global role has the name.
RoleRecord* FindGlobalByName(AccessArea& area, const std::string& name) {
  for (auto& [id, role] : area.roles) {
    if (role.global && role.name == name) return &role;
  }
  return nullptr;
}

// The organization is compared without regard to case, the role name exactly: "ACME" and "acme"
// reach the same roles, while "Ops" and "ops" are two different roles.
RoleRecord* FindTenantByName(AccessArea& area, const std::string& org, const std::string& name) {
  for (auto& [id, role] : area.roles) {
    if (!role.global && Lower(role.org) == Lower(org) && role.name == name) return &role;
  }
  return nullptr;
}

// The id of a tenant role gives the same 404 as an unknown id, so the global routes cannot read or
// change a tenant's role.
RoleRecord& GlobalRole(AccessArea& area, const std::string& id) {
  RoleRecord* role = FindIn(area.roles, id);
  return FindOr404(role != nullptr && role->global ? role : nullptr,
                   "global role " + id + " does not exist");
}

// The tenant role `id` of the request's organization.
RoleRecord& TenantRole(Call& call, const std::string& id) {
  Organization& org = ContextOrg(call);
  // Runs before the lookup because a role that users hold by name may have no record yet; without
  // it, its id would give a 404 until some other request had listed the roles.
  EnsureUserRoles(call.state, org.name);
  RoleRecord* role = FindIn(Access(call.state).roles, id);
  bool ours = role != nullptr && !role->global && Lower(role->org) == Lower(org.name);
  return FindOr404(ours ? role : nullptr,
                   "role " + id + " does not exist in organization " + org.name);
}

// Users store role names, not ids, so a role is in use when some user of the same organization
// carries its exact name.
bool HeldByUsers(State& state, const RoleRecord& role) {
  for (const auto& [key, user] : state.users) {
    if (Lower(user.org) == Lower(role.org) &&
        std::find(user.roles.begin(), user.roles.end(), role.name) != user.roles.end()) {
      return true;
    }
  }
  return false;
}

// Name and the other members of a role body; 400 on a missing or taken name.
void ApplyRoleBody(State& state, AccessArea& area, RoleRecord& role, const Json& body) {
  // The caller sets `global`, `org` and `id` first, since the duplicate check reads all three. The
  // role may be a stored one (PUT) or a local one not yet in the area (POST). The name checks come
  // before the first change, so a refused name leaves the role and the users as they were.
  std::string name = TextMember(body, "name");
  if (name.empty()) Fail(400, "the role needs a name", "BAD_REQUEST");
  RoleRecord* same =
      role.global ? FindGlobalByName(area, name) : FindTenantByName(area, role.org, name);
  // Finding the role itself is no duplicate: a PUT that keeps the name "Ops" finds its own record
  // with an equal id and passes.
  if (same != nullptr && same->id != role.id) {
    Fail(400, "a role named " + name + " already exists", "DUPLICATE_NAME");
  }
  // An empty old name marks a role being created, which has nothing to rename. When "Ops" becomes
  // "Operators", each "Ops" held in the organization is rewritten; otherwise the next
  // EnsureUserRoles would make a new "Ops" and the users would lose this role. Global roles are
  // skipped because users hold the tenant role of a name.
  if (!role.global && !role.name.empty() && role.name != name) {
    // Users hold roles by name: they keep the renamed role.
    for (auto& [key, user] : state.users) {
      if (Lower(user.org) != Lower(role.org)) continue;
      for (auto& held : user.roles) {
        if (held == role.name) held = name;
      }
    }
  }
  // Set only after the loop above, which still compares the users' entries with the old name.
  role.name = name;
  role.description = TextMember(body, "description");
  role.bundle_key = TextMember(body, "bundleKey");
  role.publish_all = BoolMember(body, "publishAll");
  // Ties the new name in this organization to the role's id, the counterpart of the RoleUrn call
  // in EnsureTenantRole. A global role has no organization to bind in.
  if (!role.global) state.BindRoleUrn(role.name, role.org, role.id);
}

void ListRoles(Call& call, bool global) {
  std::string org;
  if (!global) {
    org = ContextOrg(call).name;
    // Makes the missing records first, so the list also shows roles known so far only from users.
    EnsureUserRoles(call.state, org);
  }
  std::vector<Json> items;
  for (const auto& [id, role] : Access(call.state).roles) {
    // For the global list `org` stays empty and is not compared.
    if (role.global == global && (global || Lower(role.org) == Lower(org))) {
      items.push_back(role.ToJson());
    }
  }
  ReplyList(call, std::move(items),
            {"name", "id", "description", "bundleKey", "readOnly", "publishAll"});
}

void ReplyRights(Call& call, const RoleRecord& role) {
  PageRequest page = ReadPaging(call);
  std::vector<Json> items = RightRefs(Access(call.state), role.rights);
  ReplySorted(call, std::move(items), page);
}

}  // namespace

// Can be called repeatedly: an existing tenant role is returned unchanged, even if the global role
// of that name has changed since.
RoleRecord& EnsureTenantRole(State& state, const std::string& org, const std::string& name) {
  AccessArea& area = Access(state);
  if (RoleRecord* found = FindTenantByName(area, org, name)) return *found;
  RoleRecord role;
  role.name = name;
  // Takes the organization's own spelling of its name, not the caller's, for both the record and
  // the id made from it.
  role.org = state.EnsureOrg(org).name;
  role.id = state.RoleUrn(name, role.org);
  // A copy, not a link: later edits of the global role's rights do not reach this role. The
  // read-only mark is copied too, so the tenant's PUT and DELETE of the role refuse it as well.
  // With no such global role, the new role starts without rights copied from anywhere.
  if (RoleRecord* global = FindGlobalByName(area, name)) {
    role.description = global->description;
    role.rights = global->rights;
    role.read_only = global->read_only;
  }
  // The assignment yields the stored element, so the caller gets a reference into the area and not
  // to the local record.
  return area.roles[role.id] = role;
}

void EnsureUserRoles(State& state, const std::string& org) {
  std::vector<std::string> names;
  // The names are gathered first, so the walk over the users is over before roles are added to the
  // state. Duplicates do no harm: the second call for a name finds the role made by the first.
  for (const auto& [key, user] : state.users) {
    if (Lower(user.org) != Lower(org)) continue;
    for (const auto& r : user.roles) names.push_back(r);
  }
  for (const auto& n : names) EnsureTenantRole(state, org, n);
}

// Finds global and tenant roles alike and creates nothing; a role known only by name from a user
// is found once EnsureTenantRole has made it.
RoleRecord* FindRole(State& state, const std::string& id) {
  AccessArea& area = Access(state);
  auto it = area.roles.find(id);
  return it == area.roles.end() ? nullptr : &it->second;
}

// The paths are regular expressions, hence the escaped dots, and Param(1) is the first group.
// CheckRouteRights compares the pattern text with its table, so a changed tenant pattern here
// needs the same change there.
void RegisterRoleRoutes(Router& r) {
  // Global roles: the provider's.
  const std::string global = "/cloudapi/1\\.0\\.0/globalRoles";
  r.Get(
      global, [](Call& call) { ListRoles(call, true); },
      Accepts(Media::kCloud).Paged().ProviderOnly());
  r.Post(
      global,
      [](Call& call) {
        const Json& body = call.json();
        AccessArea& area = Access(call.state);
        RoleRecord role;
        role.global = true;
        // The id comes before ApplyRoleBody, which compares it with the holder of the name. The
        // role is stored only afterwards, so a refused body leaves no record behind.
        role.id = "urn:tarvex:globalRole:" + NewUuid();
        ApplyRoleBody(call.state, area, role, body);
        area.roles[role.id] = role;
        call.Reply(201, role.ToJson());
      },
      Accepts(Media::kCloud).JsonBody().ProviderOnly());
  r.Get(
      global + "/([^/]+)",
      [](Call& call) { call.Reply(200, GlobalRole(Access(call.state), call.Param(1)).ToJson()); },
      Accepts(Media::kCloud).ProviderOnly());
  r.Put(
      global + "/([^/]+)",
      [](Call& call) {
        const Json& body = call.json();
        AccessArea& area = Access(call.state);
        RoleRecord& role = GlobalRole(area, call.Param(1));
        if (role.read_only) Fail(400, "global role " + role.name + " is read-only", "BAD_REQUEST");
        ApplyRoleBody(call.state, area, role, body);
        call.Reply(200, role.ToJson());
      },
      Accepts(Media::kCloud).JsonBody().ProviderOnly());
  r.Delete(
      global + "/([^/]+)",
      [](Call& call) {
        AccessArea& area = Access(call.state);
        RoleRecord& role = GlobalRole(area, call.Param(1));
        if (role.read_only) Fail(400, "global role " + role.name + " is read-only", "BAD_REQUEST");
        // Tenant roles already copied from this one stay, with their rights.
        area.roles.erase(role.id);
        call.ReplyEmpty(204);
      },
      Accepts(Media::kCloud).ProviderOnly());
  r.Get(
      global + "/([^/]+)/rights",
      [](Call& call) { ReplyRights(call, GlobalRole(Access(call.state), call.Param(1))); },
      Accepts(Media::kCloud).ProviderOnly());
  r.Put(
      global + "/([^/]+)/rights",
      [](Call& call) {
        const Json& body = call.json();
        AccessArea& area = Access(call.state);
        RoleRecord& role = GlobalRole(area, call.Param(1));
        // Replaces the whole set; a right left out of the body is taken away.
        role.rights = ReadRightIds(area, body);
        call.Reply(200, Json{{"values", RightRefs(area, role.rights)}});
      },
      Accepts(Media::kCloud).JsonBody().ProviderOnly());
  AddTenantPublishing(r, global, &GlobalRole);

  // Tenant roles, in the organization of the tenant context (else the caller's).
  const std::string tenant = "/cloudapi/1\\.0\\.0/roles";
  r.Get(
      tenant, [](Call& call) { ListRoles(call, false); }, Accepts(Media::kCloud).Paged());
  r.Post(
      tenant,
      [](Call& call) {
        const Json& body = call.json();
        Organization& org = ContextOrg(call);
        // Names that users already hold must count as taken: if a user carries "Ops", creating
        // "Ops" gives the duplicate-name error even when no one has listed the roles yet.
        EnsureUserRoles(call.state, org.name);
        AccessArea& area = Access(call.state);
        RoleRecord role;
        role.org = org.name;
        role.id = "urn:tarvex:role:" + NewUuid();
        ApplyRoleBody(call.state, area, role, body);
        area.roles[role.id] = role;
        call.Reply(201, role.ToJson());
      },
      Accepts(Media::kCloud).JsonBody());
  r.Get(
      tenant + "/([^/]+)",
      [](Call& call) { call.Reply(200, TenantRole(call, call.Param(1)).ToJson()); },
      Accepts(Media::kCloud));
  r.Put(
      tenant + "/([^/]+)",
      [](Call& call) {
        const Json& body = call.json();
        RoleRecord& role = TenantRole(call, call.Param(1));
        if (role.read_only) Fail(400, "role " + role.name + " is read-only", "BAD_REQUEST");
        ApplyRoleBody(call.state, Access(call.state), role, body);
        call.Reply(200, role.ToJson());
      },
      Accepts(Media::kCloud).JsonBody());
  r.Delete(
      tenant + "/([^/]+)",
      [](Call& call) {
        RoleRecord& role = TenantRole(call, call.Param(1));
        if (role.read_only) Fail(400, "role " + role.name + " is read-only", "BAD_REQUEST");
        // Users would keep the name after the removal, and the next EnsureUserRoles would bring
        // the role back with the rights of the global role of that name, or with none.
        if (HeldByUsers(call.state, role)) {
          Fail(400, "role " + role.name + " is assigned to users", "BAD_REQUEST");
        }
        Access(call.state).roles.erase(role.id);
        call.ReplyEmpty(204);
      },
      Accepts(Media::kCloud));
  r.Get(
      tenant + "/([^/]+)/rights",
      [](Call& call) { ReplyRights(call, TenantRole(call, call.Param(1))); },
      Accepts(Media::kCloud));
  r.Put(
      tenant + "/([^/]+)/rights",
      [](Call& call) {
        const Json& body = call.json();
        RoleRecord& role = TenantRole(call, call.Param(1));
        AccessArea& area = Access(call.state);
        // Kept apart from the role until the check is done, so the loop compares with the old
        // rights and a refusal leaves them untouched.
        std::vector<std::string> rights = ReadRightIds(area, body);
        // A tenant organization's role may hold only rights published to it through a bundle; the
        // rights it holds already stay (a bundle may have been withdrawn since).
        if (!IsSystemOrg(role.org)) {
          for (const auto& id : rights) {
            // With A and B held, a body of A and C passes A unchecked and needs C to be published.
            // B is dropped, and adding it again later needs a bundle that publishes it.
            bool held = std::find(role.rights.begin(), role.rights.end(), id) != role.rights.end();
            if (!held && !PublishedTo(call.state, id, role.org)) {
              Fail(403,
                   "the right " + TextMember(RightRef(area, id), "name") +
                       " is not published to organization " + role.org + " by any rights bundle",
                   "ACCESS_TO_RESOURCE_IS_FORBIDDEN");
            }
          }
        }
        role.rights = std::move(rights);
        call.Reply(200, Json{{"values", RightRefs(area, role.rights)}});
      },
      Accepts(Media::kCloud).JsonBody());

  // Control: a role made by someone else ({"name", "org" = "System", "global" = false,
  // "description"}), and its removal.
  r.Post(
      "/__sim/roles",
      [](Call& call) {
        Json body = call.ControlBody();
        AccessArea& area = Access(call.state);
        RoleRecord role;
        role.global = body.value("global", false);
        if (role.global) {
          role.id = "urn:tarvex:globalRole:" + NewUuid();
        } else {
          role.org =
              call.state
                  .EnsureOrg(TextMember(body, "org").empty() ? "System" : TextMember(body, "org"))
                  .name;
          // Only for tenant roles, and before the name check, for the same reason as in the tenant
          // POST.
          EnsureUserRoles(call.state, role.org);
          role.id = "urn:tarvex:role:" + NewUuid();
        }
        ApplyRoleBody(call.state, area, role, body);
        area.roles[role.id] = role;
        call.Reply(201, role.ToJson());
      },
      kControlRoute);
  r.Delete(
      "/__sim/roles/([^/]+)",
      [](Call& call) {
        // Works on the id alone, for global and tenant roles, with neither the read-only nor the
        // assigned-to-users check of the other routes. A tenant role that users still hold is made
        // anew when EnsureUserRoles next runs for its organization.
        if (Access(call.state).roles.erase(call.Param(1)) == 0) {
          Fail(404, "role " + call.Param(1) + " does not exist");
        }
        call.ReplyEmpty(204);
      },
      kControlRoute);
}

}  // namespace zandrel::sim
