// Users of the cloud API and the organization list. Users live in the core state (they log in
// as user@org); this area keeps the members the core does not (full name, quotas, ...) and
// hides the users that stand for service accounts. A user holds exactly one tenant role of its
// organization when created; an update may give it several. A disabled user cannot log in, and
// disabling ends its sessions. An empty password on update keeps the old one; deleting runs as a
// task.
#include <algorithm>

#include "access.hpp"
#include "modules.hpp"

namespace zandrel::sim {
namespace {

// Answers user and organization requests from two stores, the core's user table and a side map of
// extra members, which UserJson joins into one document. Handlers work within the request's
// organization, compare organization names without case and pass over service account users, so
// these are neither listed, found nor counted. Role references are resolved to tenant role names
// before a user is written, so a refused role changes no user. Disabling and deleting both go
// through EndSessionsOf, which ends sessions and refresh tokens together.
struct UserExtras {
  std::map<std::string, Json> members;  // by user id (UUID): the members the core lacks
};

// Looking up an unknown id inserts a null, which marks an entry still to be filled with the
// defaults, so even a GET can add one. The reference stays valid while other users are added,
// until this user's entry is erased.
Json& Extras(State& state, const User& user) {
  Json& m = state.Area<UserExtras>().members[user.id];
  if (m.is_null()) {
    m = Json{{"fullName", ""},       {"description", ""},    {"email", ""},
             {"deployedVmQuota", 0}, {"storedVmQuota", 0},   {"nameInSource", user.name},
             {"enabled", true},      {"isGroupRole", false}, {"providerType", "LOCAL"}};
  }
  return m;
}

// Matches the members UserJson writes; one added there has to be added here to be filtered on. The
// two with ".*" hold references instead of plain values.
const FilterKeys kUserFilterKeys = {
    "username",       "fullName",        "description",   "id",    "roleEntityRefs.*",
    "orgEntityRef.*", "deployedVmQuota", "storedVmQuota", "email", "nameInSource",
    "enabled",        "isGroupRole",     "providerType"};

// The state is not const because Extras may add an entry while answering. The password is not part
// of the document.
Json UserJson(State& state, const User& user) {
  Json& x = Extras(state, user);
  Json roles = Json::array();
  for (const auto& r : user.roles) {
    // Users store role names, so the id is taken from the organization's tenant role for each
    // answer.
    roles.push_back(Json{{"name", r}, {"id", EnsureTenantRole(state, user.org, r).id}});
  }
  Organization* org = state.FindOrg(user.org);
  return Json{{"username", user.name},
              {"fullName", x["fullName"]},
              {"description", x["description"]},
              {"id", user.Urn()},
              {"roleEntityRefs", roles},
              {"orgEntityRef", org != nullptr ? org->ToJson() : Json::object()},
              {"deployedVmQuota", x["deployedVmQuota"]},
              {"storedVmQuota", x["storedVmQuota"]},
              {"email", x["email"]},
              {"nameInSource", x["nameInSource"]},
              {"enabled", x["enabled"]},
              {"isGroupRole", x["isGroupRole"]},
              {"providerType", x["providerType"]}};
}

// A member that is missing or of the wrong type keeps its value and raises no error: "enabled"
// sent as the text "false" leaves the user as it was, and so does a quota of 1.5.
void ReadExtras(Json& x, const Json& body) {
  for (const char* key : {"fullName", "description", "email", "nameInSource", "providerType"}) {
    if (body.contains(key) && body[key].is_string()) x[key] = body[key];
  }
  for (const char* key : {"deployedVmQuota", "storedVmQuota"}) {
    if (body.contains(key) && body[key].is_number_integer()) x[key] = body[key];
  }
  for (const char* key : {"enabled", "isGroupRole"}) {
    if (body.contains(key) && body[key].is_boolean()) x[key] = body[key];
  }
}

// A role reference of a user body, as a tenant role name of `org`: a tenant role of the
// organization, or a global role published to it (whose tenant copy is then made).
std::string ReadRoleRef(State& state, const std::string& org, const Json& ref) {
  std::string id = TextMember(ref, "id");
  RoleRecord* role = FindRole(state, id);
  if (role == nullptr) Fail(400, "role " + ref.dump() + " does not exist", "BAD_REQUEST");
  if (role->global) {
    bool published = role->publish_all || std::find(role->tenants.begin(), role->tenants.end(),
                                                    org) != role->tenants.end();
    if (!published) {
      Fail(400, "global role " + role->name + " is not published to " + org, "BAD_REQUEST");
    }
    // The caller gets the name of the tenant copy, so a user's roles are names within its own
    // organization even when the body referred to a global role.
    return EnsureTenantRole(state, org, role->name).name;
  }
  if (Lower(role->org) != Lower(org)) {
    Fail(400, "role " + role->name + " belongs to another organization", "BAD_REQUEST");
  }
  return role->name;
}

// The roles of a user body: exactly one on creation, at least one on update, each checked.
std::vector<std::string> ReadRoles(State& state, const std::string& org, const Json& body,
                                   bool creating) {
  const Json* refs = body.contains("roleEntityRefs") ? &body["roleEntityRefs"] : nullptr;
  // The null test must stay first, as the others read through the pointer. Two roles fail on
  // creation and pass on update; an empty array fails on both.
  if (refs == nullptr || !refs->is_array() || refs->empty() || (creating && refs->size() != 1)) {
    Fail(400,
         creating ? "a new user holds exactly one role (roleEntityRefs)"
                  : "a user holds at least one role (roleEntityRefs)",
         "BAD_REQUEST");
  }
  std::vector<std::string> roles;
  for (const Json& ref : *refs) {
    std::string name = ReadRoleRef(state, org, ref);
    // Compared after resolving, because two different references, such as a global role and its
    // tenant copy, can lead to the same name.
    if (std::find(roles.begin(), roles.end(), name) == roles.end()) roles.push_back(name);
  }
  return roles;
}

// The visible user `id` of the request's organization.
User& OrgUser(Call& call, const std::string& id) {
  Organization& org = ContextOrg(call);
  // Accepts a plain UUID or a longer id ending in one, since a UUID is 36 characters long:
  // "urn:tarvex:user:" is 16 characters, so of a 52-character URN the part from 16 on is kept. The
  // prefix itself is not checked.
  std::string uuid = id.size() > 36 ? id.substr(id.size() - 36) : id;
  User* found = nullptr;
  for (auto& [key, user] : call.state.users) {
    // A user of another organization and a service account's user get the same 404 as an id that
    // does not exist.
    if (user.id == uuid && Lower(user.org) == Lower(org.name) &&
        !IsServiceAccountUser(call.state, user)) {
      found = &user;
      break;
    }
  }
  return FindOr404(found, "user " + id + " does not exist in organization " + org.name);
}

// Counts the users anew on each call by walking the whole user table; the other counts are fixed
// at 0.
Json OrgJson(State& state, const Organization& org) {
  int users = 0;
  for (const auto& [key, user] : state.users) {
    if (Lower(user.org) == Lower(org.name) && !IsServiceAccountUser(state, user)) ++users;
  }
  Json j = org.ToJson();
  j["displayName"] = org.name;
  j["description"] = "";
  j["isEnabled"] = true;
  j["orgVdcCount"] = 0;
  j["catalogCount"] = 0;
  j["ivraCount"] = 0;
  j["runningVMCount"] = 0;
  j["userCount"] = users;
  j["diskCount"] = 0;
  j["canPublish"] = IsSystemOrg(org.name);
  return j;
}

}  // namespace

void EndSessionsOf(State& state, const std::string& name, const std::string& org) {
  // The ids are collected first because EndSession may remove entries from the map being walked,
  // which would invalidate the loop's iterator.
  std::vector<std::string> ids;
  for (const auto& [id, s] : state.sessions) {
    if (Lower(s.user) == Lower(name) && Lower(s.org) == Lower(org)) ids.push_back(id);
  }
  for (const auto& id : ids) state.EndSession(id);
  std::erase_if(state.refresh_tokens, [&](const auto& entry) {
    return Lower(entry.second.user) == Lower(name) && Lower(entry.second.org) == Lower(org);
  });
}

bool IsUserEnabled(State& state, const User& user) {
  auto& members = state.Area<UserExtras>().members;
  auto it = members.find(user.id);
  // Uses find instead of Extras so that asking does not create an entry. A user without one counts
  // as enabled, in line with the default that Extras would fill in.
  return it == members.end() || it->second.value("enabled", true);
}

bool IsServiceAccountUser(State& state, const User& user) {
  return state.Area<ServiceAccountUsers>().ids.count(user.id) > 0;
}

void RegisterUserRoutes(Router& r) {
  // Paths are regular expressions, hence the escaped dots.
  const std::string base = "/cloudapi/1\\.0\\.0/users";
  r.Get(
      base,
      [](Call& call) {
        Organization& org = ContextOrg(call);
        std::vector<Json> items;
        std::vector<const User*> users;
        for (const auto& [key, user] : call.state.users) {
          if (Lower(user.org) == Lower(org.name) && !IsServiceAccountUser(call.state, user)) {
            users.push_back(&user);
          }
        }
        for (const User* u : users) items.push_back(UserJson(call.state, *u));
        ReplyList(call, std::move(items), kUserFilterKeys);
      },
      Accepts(Media::kCloud).Paged());
  r.Post(
      base,
      [](Call& call) {
        const Json& body = call.json();
        Organization& org = ContextOrg(call);
        std::string name = TextMember(body, "username");
        std::string password = TextMember(body, "password");
        if (name.empty()) Fail(400, "the user needs a username", "BAD_REQUEST");
        // Users are keyed as name@org, and a colon commonly separates a login from its password,
        // so either character in a name would make it ambiguous.
        if (name.find('@') != std::string::npos || name.find(':') != std::string::npos) {
          Fail(400, "a username holds neither '@' nor ':'", "BAD_REQUEST");
        }
        if (password.empty()) Fail(400, "a local user needs a password", "BAD_REQUEST");
        if (call.state.FindUser(name, org.name) != nullptr) {
          Fail(400, "user " + name + " already exists in " + org.name, "DUPLICATE_NAME");
        }
        // Must come before AddUser: a role that is refused here leaves no half-made user behind.
        std::vector<std::string> roles = ReadRoles(call.state, org.name, body, true);
        User& user = call.state.AddUser(name, org.name, password, roles);
        // Written over the defaults, so a body with "enabled" false creates a user that is
        // disabled from the start.
        ReadExtras(Extras(call.state, user), body);
        call.Reply(201, UserJson(call.state, user));
      },
      Accepts(Media::kCloud).JsonBody());
  r.Get(
      base + "/([^/]+)",
      [](Call& call) { call.Reply(200, UserJson(call.state, OrgUser(call, call.Param(1)))); },
      Accepts(Media::kCloud));
  r.Put(
      base + "/([^/]+)",
      [](Call& call) {
        const Json& body = call.json();
        User& user = OrgUser(call, call.Param(1));
        std::string name = TextMember(body, "username");
        // The username may be left out. One that differs just in case, "BOB" for "bob", is
        // accepted, but the stored name stays as it is.
        if (!name.empty() && Lower(name) != Lower(user.name)) {
          Fail(400, "a user cannot be renamed", "BAD_REQUEST");
        }
        // Without roleEntityRefs the user keeps its roles. They are read into a copy and assigned
        // once all have passed, so a bad reference leaves the user unchanged.
        std::vector<std::string> roles = user.roles;
        if (body.contains("roleEntityRefs")) roles = ReadRoles(call.state, user.org, body, false);
        user.roles = roles;
        std::string password = TextMember(body, "password");
        if (!password.empty()) user.password = password;  // empty: keep the old one
        Json& extras = Extras(call.state, user);
        // Taken before ReadExtras overwrites the member that `extras` refers to. Sessions end just
        // on the change from enabled to disabled, not on each update of a disabled user.
        bool was_enabled = extras["enabled"].get<bool>();
        ReadExtras(extras, body);
        if (was_enabled && !extras["enabled"].get<bool>()) {
          EndSessionsOf(call.state, user.name, user.org);
        }
        call.Reply(200, UserJson(call.state, user));
      },
      Accepts(Media::kCloud).JsonBody());
  r.Delete(
      base + "/([^/]+)",
      [](Call& call) {
        User& user = OrgUser(call, call.Param(1));
        const Session& me = call.RequireSession();
        if (Lower(me.user) == Lower(user.name) && Lower(me.org) == Lower(user.org)) {
          Fail(400, "users cannot delete themselves", "BAD_REQUEST");
        }
        // Copies, because `user` refers into the map entry erased below, while the name,
        // organization and id are needed up to the task.
        std::string name = user.name, org = user.org, id = user.id;
        EndSessionsOf(call.state, name, org);
        call.state.Area<UserExtras>().members.erase(id);
        // The map's key is the lower-case login: "Bob" of "Acme" is stored under "bob@acme".
        call.state.users.erase(Lower(name + "@" + org));
        // The user is already gone at this point; the task just gives the client its steps to
        // follow, running at 50 and success at 100.
        Task& task = call.state.NewTask("jobDelete", {{"running", 50, ""}, {"success", 100, ""}},
                                        "userDelete", "urn:tarvex:user:" + id, org);
        call.ReplyTask(task);
      },
      Accepts(Media::kCloud));

  r.Get(
      "/cloudapi/1\\.0\\.0/orgs",
      [](Call& call) {
        const Session& me = call.RequireSession();
        std::vector<Json> items;
        for (const auto& [key, org] : call.state.orgs) {
          // A System session sees all organizations, another one just its own. The map's keys are
          // lower-case names, so the session's side is lowered to match.
          if (IsSystemOrg(me.org) || Lower(me.org) == key)
            items.push_back(OrgJson(call.state, org));
        }
        ReplyList(call, std::move(items),
                  {"id", "name", "displayName", "description", "isEnabled"});
      },
      Accepts(Media::kCloud).Paged());
  r.Get(
      "/cloudapi/1\\.0\\.0/orgs/([^/]+)",
      [](Call& call) {
        const Session& me = call.RequireSession();
        Organization* org = FindOrgById(call.state, call.Param(1));
        // An organization the session may not see is passed on as null, which gives the same 404
        // as an unknown id and does not reveal that it exists.
        bool seen = org != nullptr && (IsSystemOrg(me.org) || Lower(me.org) == Lower(org->name));
        call.Reply(200, OrgJson(call.state,
                                FindOr404(seen ? org : nullptr,
                                          "organization " + call.Param(1) + " does not exist")));
      },
      Accepts(Media::kCloud));
}

}  // namespace zandrel::sim
