// What the access areas share (access.hpp): the organization a request acts in, sorting and
// filtering of lists, the reading of reference lists, and what a session may do: the rights it
// holds (fixed at its first request) and the rights published to an organization.
#include "access.hpp"

#include <algorithm>
#include <set>

namespace zandrel::sim {
namespace {

// The rights of the session's user's roles with the rights they imply.
std::set<std::string> CurrentRights(State& state, AccessArea& area, const Session& s) {
  std::set<std::string> held;
  // A session whose user is gone gets an empty set, so HoldsRight then finds no right for it.
  User* user = state.FindUser(s.user, s.org);
  if (user == nullptr) return held;
  std::vector<std::string> pending;
  for (const auto& name : user->roles) {
    // EnsureTenantRole makes the role's record when it is missing, so working out a session's
    // rights can add to the stored roles.
    for (const auto& id : EnsureTenantRole(state, s.org, name).rights) pending.push_back(id);
  }
  while (!pending.empty()) {
    std::string id = pending.back();
    pending.pop_back();
    // The held set also marks what has been expanded. A right reached twice is skipped, so rights
    // that imply each other in a circle still let the loop end.
    if (!held.insert(id).second) continue;
    auto it = area.rights.find(id);
    // An id without a record stays in the set but implies nothing further; HoldsRight passes over
    // such ids.
    if (it == area.rights.end()) continue;
    for (const auto& implied : it->second["impliedRights"]) {
      pending.push_back(TextMember(implied, "id"));
    }
  }
  return held;
}

}  // namespace

Json RightsSet::ToJson() const {
  return Json{{"name", name},
              {"id", id},
              {"description", description},
              {"bundleKey", bundle_key},
              {"readOnly", read_only},
              {"publishAll", publish_all}};
}

std::string TextMember(const Json& j, const char* key) {
  // The order of the tests matters: operator[] on a const Json needs an object that has the key,
  // so both are checked before j[key] is read.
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
  // Accepts a bare UUID or a URN by keeping the last 36 characters: a 52-character URN loses its
  // first 16. Shorter text is compared as it is.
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
  // Sessions of the system organization may act in any organization; others must match by name,
  // letter case ignored. The null check above has to come first, since org is read here.
  if (!IsSystemOrg(me.org) && Lower(org->name) != Lower(me.org)) {
    Fail(403, "no access to organization " + org->name, "ACCESS_TO_RESOURCE_IS_FORBIDDEN");
  }
  return *org;
}

void SortItems(const Call& call, std::vector<Json>& items) {
  std::string key = call.Query("sortAsc");
  bool descending = false;
  // When both parameters are given, sortAsc wins and sortDesc is not looked at.
  if (key.empty()) {
    key = call.Query("sortDesc");
    descending = true;
  }
  if (key.empty()) return;
  // Values other than strings are compared by their JSON text, so 10 sorts before 9. Items without
  // the member count as empty text and come first when ascending, last when descending.
  auto text = [&](const Json& j) {
    if (!j.is_object() || !j.contains(key)) return std::string();
    return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
  };
  std::stable_sort(items.begin(), items.end(), [&](const Json& a, const Json& b) {
    // Descending order swaps the operands instead of negating the result. This keeps the
    // comparison strict, as std::stable_sort requires, and leaves equal items in their incoming
    // order.
    return descending ? text(b) < text(a) : text(a) < text(b);
  });
}

std::vector<Json> FilterItems(const Call& call, std::vector<Json> items, const FilterKeys& keys) {
  return FilterList(items, call.Query("filter"), keys);
}

void ReplyList(Call& call, std::vector<Json> items, const FilterKeys& keys) {
  // Filtering comes before sorting and paging, so the page is cut from the matching items alone.
  ReplySorted(call, FilterItems(call, std::move(items), keys), call.page());
}

void ReplySorted(Call& call, std::vector<Json> items, const PageRequest& page) {
  SortItems(call, items);
  call.Reply(200, CloudPage(items, page));
}

Json RightRef(AccessArea& area, const std::string& id) {
  auto it = area.rights.find(id);
  // The next line reads through the iterator, so it relies on Fail not returning.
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
    // Repeated ids are dropped and the first position is kept: a, b, a gives a, b.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

std::vector<Json> RightRefs(AccessArea& area, const std::vector<std::string>& ids) {
  std::vector<Json> refs;
  for (const auto& id : ids) {
    // Ids that have no right record are left out here, because RightRef would turn them into a 400
    // for the whole request.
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
    // Comparing the record's own name catches an organization given once by id and once by name.
    if (std::find(names.begin(), names.end(), org->name) == names.end()) {
      names.push_back(org->name);
    }
  }
  return names;
}

bool IsProviderSession(const Session& s) { return IsSystemOrg(s.org); }

bool HoldsRight(State& state, const Session& s, const std::function<bool(const Json&)>& which) {
  // Provider sessions return before the area is touched, so they get no entry in session_rights.
  if (IsProviderSession(s)) return true;
  AccessArea& area = Access(state);
  auto held = area.session_rights.find(s.id);
  if (held == area.session_rights.end()) {
    // The first check for a session stores its rights and later checks reuse them, so role changes
    // in between do not alter the answer.
    held = area.session_rights.emplace(s.id, CurrentRights(state, area, s)).first;
  }
  for (const auto& id : held->second) {
    auto it = area.rights.find(id);
    // The stored set holds ids, while the predicate is given the right's record as it stands now.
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
    // This flag also covers organizations absent from the bundle's tenant list, such as one added
    // after the list was filled.
    if (b.publish_all) return true;
    for (const auto& t : b.tenants) {
      if (Lower(t) == Lower(org)) return true;
    }
  }
  return false;
}

}  // namespace zandrel::sim
