// Who may do what with an entity: the type's rights by level, access controls granted to the
// caller or a role it holds, ownership, and the organization an entity belongs to.
#include <algorithm>

#include "access.hpp"
#include "rde_store.hpp"

namespace zandrel::sim {
namespace {

// Whether the caller sees the entity at all: entities of the organization acted in (a provider
// without tenant context acts in all of them).
bool InScope(Call& call, const Json& record) {
  const Session& s = call.RequireSession();
  if (IsProviderSession(s) && call.TenantContext().empty()) return true;
  return Lower(EntityOrg(record)) == Lower(ContextOrg(call).name);
}

// Whether an access control's member is the user or a role the user holds (a global role
// counts through the tenant role of its name).
bool NamesUser(State& state, const User& user, const std::string& member) {
  if (member == user.Urn()) return true;
  const RoleRecord* role = FindRole(state, member);
  if (role == nullptr || (!role->global && Lower(role->org) != Lower(user.org))) return false;
  return std::find(user.roles.begin(), user.roles.end(), role->name) != user.roles.end();
}

}  // namespace

Need LevelOf(const std::string& access_level_id) {
  if (access_level_id == "urn:tarvex:accessLevel:FullControl") return Need::kFull;
  if (access_level_id == "urn:tarvex:accessLevel:ReadWrite") return Need::kEdit;
  return Need::kView;
}

// The type's own rights ("<ns>:view", ...) and its administrator rights, as the rights area
// names their bundle keys.
bool HoldsTypeRight(State& state, const Session& s, const Json& type, Need need) {
  const std::string ns = "urn:tarvex:type:" + Text(type, "vendor") + ":" + Text(type, "nss");
  std::vector<std::string> keys = {ns + ":full control", ns + ":administrator full access"};
  if (need <= Need::kEdit) keys.push_back(ns + ":edit");
  if (need == Need::kView) {
    keys.push_back(ns + ":view");
    keys.push_back(ns + ":administrator view");
  }
  return HoldsRight(state, s, [&](const Json& r) {
    return std::find(keys.begin(), keys.end(), Text(r, "bundleKey")) != keys.end();
  });
}

// The organization an entity belongs to (seeded ones without an organization: System).
std::string EntityOrg(const Json& record) {
  std::string org = record.contains("org") ? Text(record["org"], "name") : "";
  return org.empty() ? "System" : org;
}

bool MayAccess(Call& call, RdeArea& a, const StoredEntity& e, Need need) {
  const Session& s = call.RequireSession();
  if (IsProviderSession(s)) return InScope(call, e.record);
  User* user = call.state.FindUser(s.user, s.org);
  if (user == nullptr) return false;
  // A grant reaches the user in any organization.
  for (const auto& c : e.access_controls) {
    if (NamesUser(call.state, *user, Text(c, "memberId")) &&
        LevelOf(Text(c, "accessLevelId")) >= need) {
      return true;
    }
  }
  if (!InScope(call, e.record)) return false;
  if (e.record.contains("owner") && Text(e.record["owner"], "id") == user->Urn()) return true;
  const Json* type = FindType(a, Text(e.record, "entityType"));
  return type != nullptr && HoldsTypeRight(call.state, s, *type, need);
}

[[noreturn]] void Forbidden(const std::string& what) {
  Fail(403,
       "Either you need some or all of the following rights [" + what +
           "] to perform this operation or the target entity is invalid.",
       "ACCESS_TO_RESOURCE_IS_FORBIDDEN");
}

const char* NeedName(Need need) {
  return need == Need::kFull ? "Full Control" : need == Need::kEdit ? "Edit" : "View";
}

// The entity, when the caller may do what `need` says with it: 404 when unknown, 403 when it
// belongs to another organization or the caller lacks the right.
StoredEntity& RequireEntityAccess(Call& call, const std::string& id, Need need) {
  StoredEntity& e = RequireEntity(call, id);
  if (!MayAccess(call, Rde(call), e, need)) {
    Forbidden(Text(e.record, "entityType") + ": " + NeedName(need));
  }
  return e;
}

}  // namespace zandrel::sim
