// Defined entities: creation on a type (the caller owns it, in the organization acted in), reads
// with per-read scripts, lists by type, updates and deletion with entity tags, resolution against
// the type's JSON schema (members it marks restricted are stored but never answered), access
// controls, behaviour invocations (run by the scripted executor unless a task rule scripts them)
// and their logs.
#include <algorithm>

#include "access.hpp"
#include "executor.hpp"
#include "json_schema.hpp"
#include "landing.hpp"
#include "modules.hpp"
#include "rde_store.hpp"

namespace zandrel::sim {
namespace {

const FilterKeys kEntityKeys = {"id",    "entityType", "name",    "externalId",
                                "state", "entity.*",   "owner.*", "org.*"};
const FilterKeys kEntityControlKeys = {"id",       "tenant.*",      "grantType",
                                       "objectId", "accessLevelId", "memberId"};

// The schema problems of an entity's payload, or a note that its type is gone.
std::vector<std::string> SchemaProblems(RdeArea& a, const Json& record) {
  // An empty result means the payload is valid. A missing type counts as a problem, so
  // ResolveEntity ends in RESOLUTION_ERROR for it instead of passing the entity unchecked.
  const Json* type = FindType(a, Text(record, "entityType"));
  if (type == nullptr) return {"entity type " + Text(record, "entityType") + " does not exist"};
  return ValidateJsonSchema((*type)["schema"], record["entity"]);
}

// Removes from `value` what `schema` marks "x-tarvex-restricted", at any depth of "properties".
void StripRestricted(const Json& schema, Json& value) {
  // The recursion ends here, at a value that is no object or a schema that describes no
  // properties.
  if (!schema.is_object() || !value.is_object() || !schema.contains("properties") ||
      !schema["properties"].is_object()) {
    return;
  }
  // Walks the schema and not the value, so erasing a member of the value does not disturb the
  // iteration.
  for (const auto& [member, sub] : schema["properties"].items()) {
    if (!value.contains(member)) continue;
    const Json* marks = sub.is_object() && sub.contains("x-tarvex-restricted")
                            ? &sub["x-tarvex-restricted"]
                            : nullptr;
    // Only a non-empty array marks a member. It then goes with everything below it, while an
    // unmarked member is kept and searched further: with "password" marked under "login",
    // {"login": {"user": "u", "password": "p"}} becomes {"login": {"user": "u"}}.
    if (marks != nullptr && marks->is_array() && !marks->empty()) {
      value.erase(member);
    } else {
      StripRestricted(sub, value[member]);
    }
  }
}

// An entity as the server hands it out: the members its type's schema marks restricted are
// stored, but kept to the server.
Json Shown(RdeArea& a, const Json& record) {
  // Works on a copy, so the stored record keeps its restricted members for validation and later
  // updates.
  Json out = record;
  const Json* type = FindType(a, Text(record, "entityType"));
  if (type != nullptr && out.contains("entity")) StripRestricted((*type)["schema"], out["entity"]);
  return out;
}

// The problems "a" and "b" give "a; b", and an empty list gives "", which ResolveEntity answers as
// its message on success.
std::string JoinProblems(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// Only the last step decides, so a script that runs and then ends in "error" has failed. The
// script must not be empty, because back() on an empty vector is undefined.
bool Failed(const std::vector<TaskStep>& script) {
  const std::string& s = script.back().status;
  return s == "error" || s == "aborted";
}

// The first rule for the operation on the entity (and behaviour), used up by one match.
std::optional<TaskRule> TakeRule(RdeArea& a, const std::string& operation, const Json& record,
                                 const Json* behavior) {
  // Rules are tried in the order they were added, and an empty entity or behaviour in a rule
  // matches anything. Operations without a behaviour pass null, which leaves the rule's behaviour
  // out of the comparison.
  for (auto it = a.rules.begin(); it != a.rules.end(); ++it) {
    if (it->operation != operation) continue;
    if (!it->entity.empty() && it->entity != Text(record, "id") &&
        it->entity != Text(record, "name")) {
      continue;
    }
    if (!it->behavior.empty() && behavior != nullptr && it->behavior != Text(*behavior, "id") &&
        it->behavior != Text(*behavior, "name")) {
      continue;
    }
    // Copied before the count changes, since erasing the rule invalidates the iterator.
    TaskRule rule = *it;
    // A rule with count 2 drops to 1 at the first match and is removed at the second. A count of 0
    // or less is not counted down, so that rule stays until the rules are cleared.
    if (it->count > 0 && --it->count == 0) a.rules.erase(it);
    return rule;
  }
  return std::nullopt;
}

// The task belongs to the entity's organization.
Task& NewEntityTask(Call& call, const std::string& operation, const std::string& operation_name,
                    const Json& record, const std::vector<TaskStep>& script) {
  // An empty script falls back to kSucceeded, so callers may pass a rule's script as it is.
  return call.state.NewTask(operation, script.empty() ? kSucceeded : script, operation_name,
                            Text(record, "id"), EntityOrg(record));
}

// The caller as owner, and the organization acted in (a provider's tenant context makes the
// entity that organization's).
Json EntityOwner(Call& call) {
  const Session& s = call.RequireSession();
  User* u = call.state.FindUser(s.user, s.org);
  Organization& o = ContextOrg(call);
  // A session whose user has no record still gives the owner's name, with an empty id.
  return Json{{"owner", {{"name", s.user}, {"id", u != nullptr ? u->Urn() : ""}}},
              {"org", {{"name", o.name}, {"id", o.Urn()}}}};
}

// The payload is not checked against the schema here: an entity starts as PRE_CREATED, and
// ResolveEntity validates it later.
void CreateEntity(Call& call) {
  Json body = ObjectBody(call);
  std::string name = Text(body, "name");
  if (name.empty()) Fail(400, "name is required");
  if (!body.contains("entity") || !body["entity"].is_object()) {
    Fail(400, "entity must be a JSON object");
  }
  RdeArea& a = Rde(call);
  std::string type_id = call.Param(1);
  // A copy, so reading type["hooks"] below may add a null member to it without touching the stored
  // type.
  Json type = RequireType(call, type_id);
  // Provider sessions need no right on the type. Others need edit, which the type's full control
  // and full administrator rights include.
  if (!IsProviderSession(call.RequireSession()) &&
      !HoldsTypeRight(call.state, call.RequireSession(), type, Need::kEdit)) {
    Forbidden(Text(type, "name") + ": Edit");
  }
  // The type comes from the path. A body may name it too, but only the same one.
  if (!Text(body, "entityType").empty() && Text(body, "entityType") != type_id) {
    Fail(400, "entityType " + Text(body, "entityType") + " does not match " + type_id);
  }
  // Such an entity must name a network manager the landing area already knows, so that area has to
  // be set up first.
  if (IsNetworkManagerType(type)) {
    std::string manager = Text(body["entity"], "networkManagerId");
    if (Landing(call.state).network_managers.count(manager) == 0) {
      Fail(400, "network manager " + manager + " is no manager of a landing-zone data centre");
    }
  }
  Json who = EntityOwner(call);
  StoredEntity e;
  // A fresh UUID ends the id, so several entities of one type may share a name.
  e.record = {{"id", "urn:tarvex:entity:" + Text(type, "vendor") + ":" + Text(type, "nss") + ":" +
                         Text(type, "version") + ":" + NewUuid()},
              {"entityType", type_id},
              {"name", name},
              {"externalId", body.value("externalId", Json(nullptr))},
              {"entity", body["entity"]},
              {"state", "PRE_CREATED"},
              {"owner", who["owner"]},
              {"org", who["org"]}};
  e.etag = NewEtag(a);
  // Taken after every check, so a refused request uses up no rule. The id was made just now, so a
  // rule meant for this creation has to match by name or leave the entity empty.
  auto rule = TakeRule(a, "create", e.record, nullptr);
  // The "PostCreate" hook runs before the creation task ends.
  bool post_create = type["hooks"].is_object() && type["hooks"].contains("PostCreate");
  // Two steps, so that a client sees the task running at 50 before it succeeds at 100.
  const std::vector<TaskStep> hooked = {TaskStep{"running", 50, ""}, TaskStep{"success", 100, ""}};
  // A task rule wins over the hook, and without either the task follows kSucceeded. The entity is
  // stored below whatever the script ends with.
  Task& t = NewEntityTask(call, "Create entity " + name, "createDefinedEntity", e.record,
                          rule          ? rule->script
                          : post_create ? hooked
                                        : kSucceeded);
  // The tag has to be read before the next line moves the entity away.
  call.SetHeader("etag", e.etag);
  a.entities.push_back(std::move(e));
  call.ReplyTask(t);
}

void GetEntity(Call& call) {
  // A scripted run may change (or remove) the entity the client looks at.
  AdvanceScriptedRuns(call.state, call.Param(1));
  StoredEntity& e = RequireEntityAccess(call, call.Param(1), Need::kView);
  // With three patches, reads one to three apply them in turn and later reads repeat the third.
  // Each patch is merged into the stored record, so the effects add up, but the entity tag stays
  // as it was.
  if (!e.reads.empty()) {
    e.record.merge_patch(e.reads[e.read_position]);
    if (e.read_position + 1 < e.reads.size()) ++e.read_position;
  }
  call.SetHeader("etag", e.etag);
  call.Reply(200, Shown(Rde(call), e.record));
}

// Serves both listing routes. Without a version in the path the version is empty and entities of
// all versions are listed.
void ListEntities(Call& call) {
  RdeArea& a = Rde(call);
  std::string vendor = call.Param(1), nss = call.Param(2), version = call.Param(3);
  AdvanceScriptedRuns(call.state, nss);
  ContextOrg(call);  // 403 for a tenant context naming no organization (or another one)
  std::vector<Json> records;
  for (const auto& e : a.entities) {
    // Vendor, nss and version are read from the type and not from the entity's id, so an entity
    // moved to another version is listed under its new one. An entity whose type is gone is left
    // out.
    const Json* type = FindType(a, Text(e.record, "entityType"));
    if (type == nullptr || Text(*type, "vendor") != vendor || Text(*type, "nss") != nss) continue;
    if (!version.empty() && Text(*type, "version") != version) continue;
    // An entity the caller may not view is skipped, so a listing shrinks where a single read would
    // answer 403.
    if (!MayAccess(call, a, e, Need::kView)) continue;
    // Stripped before ReplyPage filters, so a filter on "entity.*" works on what the reply may
    // show and not on restricted members.
    records.push_back(Shown(a, e.record));
  }
  ReplyPage(call, records, kEntityKeys);
}

void UpdateEntity(Call& call) {
  Json body = ObjectBody(call);
  if (!body.contains("entity") || !body["entity"].is_object()) {
    Fail(400, "entity must be a JSON object");
  }
  RdeArea& a = Rde(call);
  StoredEntity& e = RequireEntityAccess(call, call.Param(1), Need::kEdit);
  // The tag is compared before anything changes. The setting passed here decides whether a request
  // may leave it out.
  call.RequireIfMatch(e.etag, call.state.settings.if_match_required);
  // All changes go to this copy and are stored together below, so a failed check leaves the entity
  // and its tag untouched.
  Json record = e.record;
  std::string type_id = Text(body, "entityType");
  if (!type_id.empty() && type_id != Text(record, "entityType")) {
    // Moving an entity to another version of its type.
    const Json* from = FindType(a, Text(record, "entityType"));
    const Json* to = FindType(a, type_id);
    // Both types must exist and differ in version only: acme:vm:1.0.0 may become acme:vm:1.1.0 but
    // not acme:disk:1.0.0. The entity's id is not rewritten, so it still contains the version it
    // was created with.
    if (to == nullptr || from == nullptr || Text(*to, "vendor") != Text(*from, "vendor") ||
        Text(*to, "nss") != Text(*from, "nss")) {
      Fail(400, "entity cannot be moved to entity type " + type_id);
    }
    record["entityType"] = type_id;
  }
  // An empty or missing name keeps the old one, whereas an externalId of null does replace the
  // stored value.
  if (!Text(body, "name").empty()) record["name"] = Text(body, "name");
  if (body.contains("externalId")) record["externalId"] = body["externalId"];
  // The payload is replaced as a whole and not merged, so members the body leaves out are gone.
  record["entity"] = body["entity"];
  if (record["state"] == "RESOLVED") {
    // A resolved entity stays valid.
    auto problems = SchemaProblems(a, record);
    if (!problems.empty()) Fail(400, "entity does not match its schema: " + JoinProblems(problems));
  } else if (record["state"] == "RESOLUTION_ERROR") {
    // The earlier failure says nothing about the new payload, so the entity waits to be resolved
    // again.
    record["state"] = "PRE_CREATED";
  }
  e.record = record;
  // A new tag makes the one other clients hold stale, so an update they send with it no longer
  // matches.
  e.etag = NewEtag(a);
  call.SetHeader("etag", e.etag);
  // An update makes a task only when a rule asks for one. The reply stays 200 with the entity, and
  // the Location header points to the task.
  if (auto rule = TakeRule(a, "update", e.record, nullptr)) {
    Task& t = NewEntityTask(call, "Update entity " + Text(record, "name"), "updateDefinedEntity",
                            record, rule->script);
    call.SetHeader("Location", call.state.TaskHref(t.id));
  }
  call.Reply(200, Shown(a, e.record));
}

void DeleteEntity(Call& call) {
  RdeArea& a = Rde(call);
  std::string id = call.Param(1);
  StoredEntity& e = RequireEntityAccess(call, id, Need::kEdit);
  call.RequireIfMatch(e.etag, call.state.settings.if_match_required);
  // Only PRE_CREATED blocks the deletion. An entity in RESOLUTION_ERROR can be deleted, so a
  // payload that never fits its schema does not keep it forever.
  if (e.record["state"] == "PRE_CREATED") {
    Fail(400, "entity " + id + " is not resolved; resolve it before deleting it");
  }
  // The hook counts only when the query says exactly "true" and the type defines "PreDelete".
  bool hooks = call.Query("invokeHooks") == "true";
  const Json* type = FindType(a, Text(e.record, "entityType"));
  bool has_hook =
      type != nullptr && (*type)["hooks"].is_object() && (*type)["hooks"].contains("PreDelete");
  auto rule = TakeRule(a, "delete", e.record, nullptr);
  // Without a rule or a hook to run there is nothing to wait for, so the entity goes at once with
  // a 204 and no task.
  if (!rule && !(hooks && has_hook)) {
    std::erase_if(a.entities, [&](const StoredEntity& s) { return Text(s.record, "id") == id; });
    call.ReplyEmpty(204);
    return;
  }
  std::vector<TaskStep> script = rule ? rule->script : kSucceeded;
  // Failed() reads the last step, so an empty rule script has to be filled before it is called.
  if (script.empty()) script = kSucceeded;
  // Made before the erase, because `e` refers into a.entities and its name and record are still
  // needed here.
  Task& t = NewEntityTask(call, "Delete entity " + Text(e.record, "name"), "deleteDefinedEntity",
                          e.record, script);
  // A failing hook keeps the entity.
  if (!Failed(script)) {
    std::erase_if(a.entities, [&](const StoredEntity& s) { return Text(s.record, "id") == id; });
  }
  call.ReplyTask(t);
}

void ResolveEntity(Call& call) {
  RdeArea& a = Rde(call);
  StoredEntity& e = RequireEntityAccess(call, call.Param(1), Need::kEdit);
  std::string message;
  // An entity already resolved is not validated again and answers an empty message. Otherwise the
  // outcome is stored as the state, and problems are reported with status 200, not as a failed
  // request.
  if (e.record["state"] != "RESOLVED") {
    auto problems = SchemaProblems(a, e.record);
    e.record["state"] = problems.empty() ? "RESOLVED" : "RESOLUTION_ERROR";
    message = JoinProblems(problems);
  }
  Json out = Shown(a, e.record);
  // The message goes into the reply only. The stored record never holds it.
  out["message"] = message;
  call.Reply(200, out);
}

void CreateEntityAccessControl(Call& call) {
  Json body = ObjectBody(call);
  for (const char* key : {"grantType", "accessLevelId", "memberId"}) {
    if (Text(body, key).empty()) Fail(400, std::string(key) + " is required");
  }
  static const std::vector<std::string> kLevels = {"urn:tarvex:accessLevel:FullControl",
                                                   "urn:tarvex:accessLevel:ReadWrite",
                                                   "urn:tarvex:accessLevel:ReadOnly"};
  // LevelOf takes an unknown level for view, so a misspelt one has to be refused here or it would
  // be stored as a read grant.
  if (std::find(kLevels.begin(), kLevels.end(), Text(body, "accessLevelId")) == kLevels.end()) {
    Fail(400, "unknown access level " + Text(body, "accessLevelId"));
  }
  StoredEntity& e = RequireEntityAccess(call, call.Param(1), Need::kEdit);
  // The member is a user or a role the server knows.
  const std::string member = Text(body, "memberId");
  bool known = FindRole(call.state, member) != nullptr;
  // Users are compared by URN, the form NamesUser expects when it later tests the grant.
  for (const auto& [key, user] : call.state.users) known = known || user.Urn() == member;
  if (!known) Fail(400, "member " + member + " is no user or role", "BAD_REQUEST");
  // A duplicate matches in member, level and grant type together. One member may therefore hold
  // two levels on an entity, and MayAccess accepts the first one that suffices.
  for (const Json& existing : e.access_controls) {
    if (Text(existing, "memberId") == Text(body, "memberId") &&
        Text(existing, "accessLevelId") == Text(body, "accessLevelId") &&
        Text(existing, "grantType") == Text(body, "grantType")) {
      Fail(400, "access control for " + Text(body, "memberId") + " already exists", "DUPLICATE");
    }
  }
  Json control = {{"id", "urn:tarvex:accessControl:" + NewUuid()},
                  {"tenant", {{"name", call.RequireSession().org}}},
                  {"grantType", Text(body, "grantType")},
                  {"objectId", Text(e.record, "id")},
                  {"accessLevelId", Text(body, "accessLevelId")},
                  {"memberId", Text(body, "memberId")}};
  e.access_controls.push_back(control);
  call.Reply(201, control);
}

// Access is checked twice: view on the entity first, then the level the behaviour's control asks
// for, which is known only once the behaviour and its control are found.
void InvokeBehavior(Call& call) {
  // A request without a body is allowed and counts as an empty object, so arguments and metadata
  // are stored as null.
  Json body = call.json().is_null() ? Json::object() : call.json();
  if (!body.is_object()) Fail(400, "the request body must be a JSON object");
  for (const char* key : {"arguments", "metadata"}) {
    if (body.contains(key) && !body[key].is_object())
      Fail(400, std::string(key) + " must be an object");
  }
  RdeArea& a = Rde(call);
  StoredEntity& e = RequireEntity(call, call.Param(1));
  if (!MayAccess(call, a, e, Need::kView)) Forbidden(Text(e.record, "entityType") + ": View");
  std::string behavior_id = call.Param(2);
  const Json* type = FindType(a, Text(e.record, "entityType"));
  // A behaviour is only looked up when the type exists, so past the check below `type` is not null
  // either.
  const Json* behavior = type != nullptr ? FindTypeBehavior(a, *type, behavior_id) : nullptr;
  if (behavior == nullptr) {
    Fail(400, "behavior " + behavior_id + " is not defined for entity type " +
                  Text(e.record, "entityType"));
  }
  const auto& controls = a.access_controls[Text(*type, "id")];
  auto control = std::find_if(controls.begin(), controls.end(),
                              [&](const Json& c) { return Text(c, "behaviorId") == behavior_id; });
  // Behaviours are closed by default: until the type has a control for this one, even the entity's
  // owner or a provider gets 403.
  if (control == controls.end()) {
    Fail(403, "no access to behavior " + behavior_id, "ACCESS_TO_RESOURCE_IS_FORBIDDEN");
  }
  // The behaviour's access level says what the caller needs on the entity.
  Need need = LevelOf(Text(*control, "accessLevelId"));
  if (!MayAccess(call, a, e, need)) Forbidden(Text(*type, "name") + ": " + NeedName(need));

  // Taken after the access checks, so a refused invocation does not use up a rule.
  auto rule = TakeRule(a, "invoke", e.record, behavior);
  Task& t = NewEntityTask(call, "Invoke behavior " + Text(*behavior, "name"), "executeBehavior",
                          e.record, rule ? rule->script : kSucceeded);
  Invocation inv;
  // An invocation is known by its task's UUID unless a rule names it.
  // With distinct ids the server names invocations apart from their tasks, as some servers do.
  inv.id = rule && !rule->invocation_id.empty()          ? rule->invocation_id
           : call.state.settings.distinct_invocation_ids ? NewUuid()
                                                         : t.id;
  inv.entity_id = Text(e.record, "id");
  inv.behavior_id = behavior_id;
  inv.arguments = body.value("arguments", Json(nullptr));
  inv.metadata = body.value("metadata", Json(nullptr));
  inv.log = rule ? rule->log : "";
  inv.task_id = t.id;
  a.invocations.push_back(inv);
  // A rule brings its own script and log, so the executor runs only when no rule matched. It gets
  // both the invocation's and the task's id, which may differ.
  if (!rule) StartScriptedRun(call.state, e.record, Text(*behavior, "name"), inv.id, t.id);
  call.ReplyTask(t);
}

void GetInvocationLog(Call& call) {
  RdeArea& a = Rde(call);
  RequireEntityAccess(call, call.Param(1), Need::kView);
  // Entity, behaviour and invocation must all match, so an invocation id asked for under another
  // entity or behaviour gives 404.
  for (const auto& inv : a.invocations) {
    if (inv.entity_id == call.Param(1) && inv.behavior_id == call.Param(2) &&
        inv.id == call.Param(3)) {
      // The log is plain text, so it is written to the response directly and not through the JSON
      // reply.
      call.res.status = 200;
      call.res.set_content(inv.log, "text/plain;charset=UTF-8");
      return;
    }
  }
  Fail(404, "invocation " + call.Param(3) + " does not exist", "NOT_FOUND");
}

}  // namespace

void RegisterRdeEntityRoutes(Router& r) {
  const std::string api = kRdeApi;

  // Creation is a POST on the entity type.
  r.Post(api + "/entityTypes/" + kRdeSeg, CreateEntity, kRdeRoute);
  // The type listings come first: their paths would not match a single id anyway,
  // but the order keeps the intent plain.
  r.Get(api + "/entities/types/" + kRdeSeg + "/" + kRdeSeg + "/" + kRdeSeg, ListEntities,
        kRdeRoute);
  // The same handler without a version segment, which lists all versions.
  r.Get(api + "/entities/types/" + kRdeSeg + "/" + kRdeSeg, ListEntities, kRdeRoute);
  r.Get(api + "/entities/" + kRdeSeg, GetEntity, kRdeRoute);
  r.Put(api + "/entities/" + kRdeSeg, UpdateEntity, kRdeRoute);
  r.Delete(api + "/entities/" + kRdeSeg, DeleteEntity, kRdeRoute);
  r.Post(api + "/entities/" + kRdeSeg + "/resolve", ResolveEntity, kRdeRoute);
  r.Get(
      api + "/entities/" + kRdeSeg + "/accessControls",
      [](Call& call) {
        ReplyPage(call, RequireEntityAccess(call, call.Param(1), Need::kView).access_controls,
                  kEntityControlKeys);
      },
      kRdeRoute);
  r.Post(api + "/entities/" + kRdeSeg + "/accessControls", CreateEntityAccessControl, kRdeRoute);
  r.Post(api + "/entities/" + kRdeSeg + "/behaviors/" + kRdeSeg + "/invocations", InvokeBehavior,
         kRdeRoute.JsonBody());
  // The log route accepts text, in line with the plain-text reply of GetInvocationLog.
  r.Get(api + "/entities/" + kRdeSeg + "/behaviors/" + kRdeSeg + "/invocations/" + kRdeSeg + "/log",
        GetInvocationLog, Accepts(Media::kText));
}

}  // namespace zandrel::sim
