// The entity store: entity types (creating one also creates its rights), interfaces with their
// behaviours, behaviour access controls, and defined entities with entity tags, resolution
// against the type's JSON schema, access controls, behaviour invocations and invocation logs.
//
// Tests steer it through /__sim/rde/...: seeded types and entities, changes behind the
// client's back (a stale entity tag), per-read scripts, and task rules that script the tasks of
// creations, updates, deletions and behaviour invocations together with the invocation log.
#include <algorithm>
#include <regex>

#include "access.hpp"
#include "executor.hpp"
#include "filter.hpp"
#include "json_schema.hpp"
#include "landing.hpp"
#include "modules.hpp"
#include "rde.hpp"
#include "rights.hpp"

namespace zandrel::sim {
namespace {

constexpr const char* kApi = "/cloudapi/1\\.0\\.0";
// One path segment: ids and URNs hold colons and dots but never a slash.
const std::string kSeg = "([^/]+)";
const RouteOptions kCloud = Accepts(Media::kCloud);

struct StoredEntity {
  Json record;  // {"id", "entityType", "name", "externalId", "entity", "state", "owner", "org"}
  std::string etag;
  std::vector<Json> access_controls;
  std::vector<Json> reads;  // merge patches applied one per read; the last one stays
  size_t read_position = 0;
};

struct Invocation {
  std::string id;
  std::string entity_id;
  std::string behavior_id;
  Json arguments = nullptr;
  Json metadata = nullptr;
  std::string task_id;
  std::string log;

  Json ToJson() const {
    return Json{{"id", id},
                {"entity", entity_id},
                {"behavior", behavior_id},
                {"arguments", arguments},
                {"metadata", metadata},
                {"task", task_id},
                {"log", log}};
  }
};

// Scripts the task of the next matching operation.
struct TaskRule {
  std::string operation;  // "create", "update", "delete" or "invoke"
  std::string entity;     // entity id or name; "" any
  std::string behavior;   // invoke: behaviour URN or name; "" any
  std::vector<TaskStep> script;
  std::string log;            // invoke: the invocation's log
  std::string invocation_id;  // invoke: "" a new one
  int count = 1;              // uses left; 0: every time

  Json ToJson() const {
    Json steps = Json::array();
    for (const auto& s : script) {
      steps.push_back(Json{{"status", s.status}, {"progress", s.progress}, {"error", s.error}});
    }
    return Json{{"operation", operation}, {"entity", entity}, {"behavior", behavior},
                {"script", steps},        {"log", log},       {"invocation_id", invocation_id},
                {"count", count}};
  }
};

struct RdeArea {
  std::vector<Json> types;  // in creation order
  std::vector<Json> interfaces;
  std::map<std::string, std::vector<Json>> behaviors;        // by interface id
  std::map<std::string, std::vector<Json>> access_controls;  // by type id
  std::vector<StoredEntity> entities;                        // in creation order
  std::vector<Invocation> invocations;
  std::vector<TaskRule> rules;
  int64_t next_etag = 1;
};

RdeArea& Area(Call& call) { return call.state.Area<RdeArea>(); }

Json ObjectBody(const Call& call) {
  Json body = call.JsonBody();
  if (!body.is_object()) Fail(400, "the request body must be a JSON object");
  return body;
}

bool IsStrictVersion(const std::string& v) {
  static const std::regex kVersion(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)");
  return std::regex_match(v, kVersion);
}

template <typename L>
auto FindById(L& list, const std::string& id) -> decltype(&list.front()) {
  for (auto& item : list) {
    if (Text(item, "id") == id) return &item;
  }
  return nullptr;
}

Json* FindType(RdeArea& a, const std::string& id) { return FindById(a.types, id); }
Json* FindInterface(RdeArea& a, const std::string& id) { return FindById(a.interfaces, id); }

StoredEntity* FindEntity(RdeArea& a, const std::string& id) {
  for (auto& e : a.entities) {
    if (Text(e.record, "id") == id) return &e;
  }
  return nullptr;
}

Json& RequireType(Call& call, const std::string& id) {
  Json* t = FindType(Area(call), id);
  if (t == nullptr) Fail(404, "entity type " + id + " does not exist", "NOT_FOUND");
  return *t;
}

Json& RequireInterface(Call& call, const std::string& id) {
  Json* i = FindInterface(Area(call), id);
  if (i == nullptr) Fail(404, "interface " + id + " does not exist", "NOT_FOUND");
  return *i;
}

StoredEntity& RequireEntity(Call& call, const std::string& id) {
  StoredEntity* e = FindEntity(Area(call), id);
  if (e == nullptr) Fail(404, "entity " + id + " does not exist", "NOT_FOUND");
  return *e;
}

std::string NewEtag(RdeArea& a) { return "\"rde-" + std::to_string(a.next_etag++) + "\""; }

// The filter keys of each list.
const FilterKeys kTypeKeys = {"id",         "name",     "description",      "nss",
                              "vendor",     "version",  "inheritedVersion", "externalId",
                              "interfaces", "readonly", "maxImplicitRight", "hooks.*",
                              "schema.*"};
const FilterKeys kInterfaceKeys = {"id", "name", "version", "vendor", "nss", "readonly"};
const FilterKeys kBehaviorKeys = {"id", "ref", "name", "description", "execution.*"};
const FilterKeys kTypeControlKeys = {"behaviorId", "accessLevelId"};
const FilterKeys kEntityKeys = {"id",    "entityType", "name",    "externalId",
                                "state", "entity.*",   "owner.*", "org.*"};
const FilterKeys kEntityControlKeys = {"id",       "tenant.*",      "grantType",
                                       "objectId", "accessLevelId", "memberId"};

void ReplyPage(Call& call, const std::vector<Json>& all, const FilterKeys& keys) {
  PageRequest page = ReadPaging(call);
  call.Reply(200, CloudPage(FilterList(all, call.Query("filter"), keys), page));
}

// The behaviours of the interfaces a type implements.
const Json* FindTypeBehavior(RdeArea& a, const Json& type, const std::string& behavior_id) {
  if (!type.contains("interfaces") || !type["interfaces"].is_array()) return nullptr;
  for (const auto& iface : type["interfaces"]) {
    if (!iface.is_string()) continue;
    for (const auto& b : a.behaviors[iface.get<std::string>()]) {
      if (Text(b, "id") == behavior_id) return &b;
    }
  }
  return nullptr;
}

// The schema problems of an entity's payload, or a note that its type is gone.
std::vector<std::string> SchemaProblems(RdeArea& a, const Json& record) {
  const Json* type = FindType(a, Text(record, "entityType"));
  if (type == nullptr) return {"entity type " + Text(record, "entityType") + " does not exist"};
  return ValidateJsonSchema((*type)["schema"], record["entity"]);
}

// Removes from `value` what `schema` marks "x-tarvex-restricted", at any depth of "properties".
void StripRestricted(const Json& schema, Json& value) {
  if (!schema.is_object() || !value.is_object() || !schema.contains("properties") ||
      !schema["properties"].is_object()) {
    return;
  }
  for (const auto& [member, sub] : schema["properties"].items()) {
    if (!value.contains(member)) continue;
    const Json* marks = sub.is_object() && sub.contains("x-tarvex-restricted")
                            ? &sub["x-tarvex-restricted"]
                            : nullptr;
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
  Json out = record;
  const Json* type = FindType(a, Text(record, "entityType"));
  if (type != nullptr && out.contains("entity")) StripRestricted((*type)["schema"], out["entity"]);
  return out;
}

std::string JoinProblems(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) out += (out.empty() ? "" : "; ") + p;
  return out;
}

bool Failed(const std::vector<TaskStep>& script) {
  const std::string& s = script.back().status;
  return s == "error" || s == "aborted";
}

// The first rule for the operation on the entity (and behaviour), used up by one match.
std::optional<TaskRule> TakeRule(RdeArea& a, const std::string& operation, const Json& record,
                                 const Json* behavior) {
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
    TaskRule rule = *it;
    if (it->count > 0 && --it->count == 0) a.rules.erase(it);
    return rule;
  }
  return std::nullopt;
}

std::vector<TaskStep> ReadScript(const Json& j) {
  std::vector<TaskStep> script;
  if (!j.is_array()) return script;
  for (const auto& step : j) {
    if (step.is_string()) {
      script.push_back(TaskStep{step.get<std::string>(), 0, ""});
    } else if (step.is_object()) {
      script.push_back(TaskStep{step.value("status", "running"), step.value("progress", 0),
                                Text(step, "error")});
    }
  }
  return script;
}

const std::vector<TaskStep> kSucceeded = {TaskStep{"success", 100, ""}};

std::string EntityOrg(const Json& record);

// The task belongs to the entity's organization.
Task& NewEntityTask(Call& call, const std::string& operation, const std::string& operation_name,
                    const Json& record, const std::vector<TaskStep>& script) {
  return call.state.NewTask(operation, script.empty() ? kSucceeded : script, operation_name,
                            Text(record, "id"), EntityOrg(record));
}

// --- Who may do what with an entity ---

// What an operation on an entity needs: the type's "View", "Edit" or "Full Control" right, or an
// access control of at least that level, or the ownership of the entity.
enum class Need { kView = 1, kEdit = 2, kFull = 3 };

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
  if (!MayAccess(call, Area(call), e, need)) {
    Forbidden(Text(e.record, "entityType") + ": " + NeedName(need));
  }
  return e;
}

// --- Entity types ---

void CreateType(Call& call) {
  Json body = ObjectBody(call);
  std::string vendor = Text(body, "vendor"), nss = Text(body, "nss");
  std::string version = Text(body, "version"), name = Text(body, "name");
  if (vendor.empty() || nss.empty() || version.empty() || name.empty()) {
    Fail(400, "vendor, nss, version and name are required");
  }
  if (!IsStrictVersion(version)) Fail(400, "version " + version + " is no semantic version");
  std::string id = "urn:tarvex:type:" + vendor + ":" + nss + ":" + version;
  if (!Text(body, "id").empty() && Text(body, "id") != id) {
    Fail(400, "the id " + Text(body, "id") + " does not match vendor, nss and version");
  }
  if (!body.contains("schema") || !body["schema"].is_object()) {
    Fail(400, "the schema must be a JSON object");
  }
  RdeArea& a = Area(call);
  if (FindType(a, id) != nullptr) Fail(400, "entity type " + id + " already exists", "DUPLICATE");
  Json interfaces = body.contains("interfaces") && body["interfaces"].is_array()
                        ? body["interfaces"]
                        : Json::array();
  for (const auto& i : interfaces) {
    if (!i.is_string() || FindInterface(a, i.get<std::string>()) == nullptr) {
      Fail(400, "interface " + i.dump() + " does not exist");
    }
  }
  Json hooks = body.value("hooks", Json(nullptr));
  if (!hooks.is_null() && !hooks.is_object()) Fail(400, "hooks must be a JSON object");
  Json type = {{"id", id},
               {"name", name},
               {"description", Text(body, "description")},
               {"nss", nss},
               {"vendor", vendor},
               {"version", version},
               {"inheritedVersion", body.value("inheritedVersion", Json(nullptr))},
               {"externalId", body.value("externalId", Json(nullptr))},
               {"schema", body["schema"]},
               {"interfaces", interfaces},
               {"hooks", hooks},
               {"readonly", body.value("readonly", false)}};
  if (!Text(body, "maxImplicitRight").empty()) {
    type["maxImplicitRight"] = Text(body, "maxImplicitRight");
  }
  // A hook runs a behaviour the type has through its interfaces.
  if (hooks.is_object()) {
    for (const auto& [hook, behavior] : hooks.items()) {
      if (!behavior.is_string() ||
          FindTypeBehavior(a, type, behavior.get<std::string>()) == nullptr) {
        Fail(400, "hook " + hook + ": behavior " + behavior.dump() +
                      " is not defined by the interfaces of entity type " + id);
      }
    }
  }
  a.types.push_back(type);
  CreateEntityTypeRights(call.state, vendor, nss, name);
  call.Reply(201, type);
}

void DeleteType(Call& call) {
  RdeArea& a = Area(call);
  std::string id = call.Param(1);
  Json type = RequireType(call, id);
  for (const auto& e : a.entities) {
    if (Text(e.record, "entityType") == id) {
      Fail(400, "entity type " + id + " still has entities", "BAD_REQUEST");
    }
  }
  std::erase_if(a.types, [&](const Json& t) { return Text(t, "id") == id; });
  a.access_controls.erase(id);
  bool last_version = std::none_of(a.types.begin(), a.types.end(), [&](const Json& t) {
    return Text(t, "vendor") == Text(type, "vendor") && Text(t, "nss") == Text(type, "nss");
  });
  if (last_version) DeleteEntityTypeRights(call.state, Text(type, "vendor"), Text(type, "nss"));
  call.ReplyEmpty(204);
}

void CreateTypeAccessControl(Call& call) {
  Json body = ObjectBody(call);
  std::string behavior_id = Text(body, "behaviorId"), level = Text(body, "accessLevelId");
  if (behavior_id.empty() || level.empty()) Fail(400, "behaviorId and accessLevelId are required");
  RdeArea& a = Area(call);
  std::string type_id = call.Param(1);
  Json& type = RequireType(call, type_id);
  if (FindTypeBehavior(a, type, behavior_id) == nullptr) {
    Fail(400, "behavior " + behavior_id + " is not defined for entity type " + type_id);
  }
  Json control = {{"behaviorId", behavior_id}, {"accessLevelId", level}};
  auto& list = a.access_controls[type_id];
  std::erase_if(list, [&](const Json& c) { return Text(c, "behaviorId") == behavior_id; });
  list.push_back(control);
  call.Reply(200, control);
}

// --- Interfaces ---

void CreateInterface(Call& call) {
  Json body = ObjectBody(call);
  std::string vendor = Text(body, "vendor"), nss = Text(body, "nss");
  std::string version = Text(body, "version"), name = Text(body, "name");
  if (vendor.empty() || nss.empty() || version.empty() || name.empty()) {
    Fail(400, "vendor, nss, version and name are required");
  }
  if (!IsStrictVersion(version)) Fail(400, "version " + version + " is no semantic version");
  std::string id = "urn:tarvex:interface:" + vendor + ":" + nss + ":" + version;
  if (!Text(body, "id").empty() && Text(body, "id") != id) {
    Fail(400, "the id " + Text(body, "id") + " does not match vendor, nss and version");
  }
  RdeArea& a = Area(call);
  if (FindInterface(a, id) != nullptr) {
    Fail(400, "interface " + id + " already exists", "DUPLICATE");
  }
  Json iface = {{"id", id},         {"name", name}, {"version", version},
                {"vendor", vendor}, {"nss", nss},   {"readonly", body.value("readonly", false)}};
  a.interfaces.push_back(iface);
  call.Reply(201, iface);
}

void DeleteInterface(Call& call) {
  RdeArea& a = Area(call);
  std::string id = call.Param(1);
  RequireInterface(call, id);
  for (const auto& t : a.types) {
    for (const auto& i : t.value("interfaces", Json::array())) {
      if (i == id) Fail(400, "interface " + id + " is used by entity type " + Text(t, "id"));
    }
  }
  std::erase_if(a.interfaces, [&](const Json& i) { return Text(i, "id") == id; });
  a.behaviors.erase(id);
  call.ReplyEmpty(204);
}

void CreateBehavior(Call& call) {
  Json body = ObjectBody(call);
  std::string name = Text(body, "name");
  if (name.empty()) Fail(400, "name is required");
  if (!body.contains("execution") || !body["execution"].is_object() ||
      Text(body["execution"], "type").empty()) {
    Fail(400, "execution with a type is required");
  }
  RdeArea& a = Area(call);
  std::string interface_id = call.Param(1);
  Json iface = RequireInterface(call, interface_id);
  std::string id = "urn:tarvex:behavior-interface:" + name + ":" + Text(iface, "vendor") + ":" +
                   Text(iface, "nss") + ":" + Text(iface, "version");
  Json behavior = {{"id", id}, {"ref", id}, {"name", name}};
  if (!Text(body, "description").empty()) behavior["description"] = Text(body, "description");
  behavior["execution"] = body["execution"];
  auto& list = a.behaviors[interface_id];
  std::erase_if(list, [&](const Json& b) { return Text(b, "name") == name; });
  list.push_back(behavior);
  call.Reply(200, behavior);
}

// --- Entities ---

// The caller as owner, and the organization acted in (a provider's tenant context makes the
// entity that organization's).
Json EntityOwner(Call& call) {
  const Session& s = call.RequireSession();
  User* u = call.state.FindUser(s.user, s.org);
  Organization& o = ContextOrg(call);
  return Json{{"owner", {{"name", s.user}, {"id", u != nullptr ? u->Urn() : ""}}},
              {"org", {{"name", o.name}, {"id", o.Urn()}}}};
}

// The network manager's own types: their entities must name a manager the server has.
bool IsNetworkManagerType(const Json& type) {
  return Text(type, "vendor") == "quorix" &&
         (Text(type, "nss") == "network_policy" || Text(type, "nss") == "service");
}

void CreateEntity(Call& call) {
  Json body = ObjectBody(call);
  std::string name = Text(body, "name");
  if (name.empty()) Fail(400, "name is required");
  if (!body.contains("entity") || !body["entity"].is_object()) {
    Fail(400, "entity must be a JSON object");
  }
  RdeArea& a = Area(call);
  std::string type_id = call.Param(1);
  Json type = RequireType(call, type_id);
  if (!IsProviderSession(call.RequireSession()) &&
      !HoldsTypeRight(call.state, call.RequireSession(), type, Need::kEdit)) {
    Forbidden(Text(type, "name") + ": Edit");
  }
  if (!Text(body, "entityType").empty() && Text(body, "entityType") != type_id) {
    Fail(400, "entityType " + Text(body, "entityType") + " does not match " + type_id);
  }
  if (IsNetworkManagerType(type)) {
    std::string manager = Text(body["entity"], "networkManagerId");
    if (Landing(call.state).network_managers.count(manager) == 0) {
      Fail(400, "network manager " + manager + " is no manager of a landing-zone data centre");
    }
  }
  Json who = EntityOwner(call);
  StoredEntity e;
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
  auto rule = TakeRule(a, "create", e.record, nullptr);
  // The "PostCreate" hook runs before the creation task ends.
  bool post_create = type["hooks"].is_object() && type["hooks"].contains("PostCreate");
  const std::vector<TaskStep> hooked = {TaskStep{"running", 50, ""}, TaskStep{"success", 100, ""}};
  Task& t = NewEntityTask(call, "Create entity " + name, "createDefinedEntity", e.record,
                          rule          ? rule->script
                          : post_create ? hooked
                                        : kSucceeded);
  call.SetHeader("etag", e.etag);
  a.entities.push_back(std::move(e));
  call.ReplyTask(t);
}

void GetEntity(Call& call) {
  // A scripted run may change (or remove) the entity the client looks at.
  AdvanceScriptedRuns(call.state, call.Param(1));
  StoredEntity& e = RequireEntityAccess(call, call.Param(1), Need::kView);
  if (!e.reads.empty()) {
    e.record.merge_patch(e.reads[e.read_position]);
    if (e.read_position + 1 < e.reads.size()) ++e.read_position;
  }
  call.SetHeader("etag", e.etag);
  call.Reply(200, Shown(Area(call), e.record));
}

void ListEntities(Call& call) {
  RdeArea& a = Area(call);
  std::string vendor = call.Param(1), nss = call.Param(2), version = call.Param(3);
  AdvanceScriptedRuns(call.state, nss);
  ContextOrg(call);  // 403 for a tenant context naming no organization (or another one)
  std::vector<Json> records;
  for (const auto& e : a.entities) {
    const Json* type = FindType(a, Text(e.record, "entityType"));
    if (type == nullptr || Text(*type, "vendor") != vendor || Text(*type, "nss") != nss) continue;
    if (!version.empty() && Text(*type, "version") != version) continue;
    if (!MayAccess(call, a, e, Need::kView)) continue;
    records.push_back(Shown(a, e.record));
  }
  ReplyPage(call, records, kEntityKeys);
}

void UpdateEntity(Call& call) {
  Json body = ObjectBody(call);
  if (!body.contains("entity") || !body["entity"].is_object()) {
    Fail(400, "entity must be a JSON object");
  }
  RdeArea& a = Area(call);
  StoredEntity& e = RequireEntityAccess(call, call.Param(1), Need::kEdit);
  call.RequireIfMatch(e.etag, call.state.settings.if_match_required);
  Json record = e.record;
  std::string type_id = Text(body, "entityType");
  if (!type_id.empty() && type_id != Text(record, "entityType")) {
    // Moving an entity to another version of its type.
    const Json* from = FindType(a, Text(record, "entityType"));
    const Json* to = FindType(a, type_id);
    if (to == nullptr || from == nullptr || Text(*to, "vendor") != Text(*from, "vendor") ||
        Text(*to, "nss") != Text(*from, "nss")) {
      Fail(400, "entity cannot be moved to entity type " + type_id);
    }
    record["entityType"] = type_id;
  }
  if (!Text(body, "name").empty()) record["name"] = Text(body, "name");
  if (body.contains("externalId")) record["externalId"] = body["externalId"];
  record["entity"] = body["entity"];
  if (record["state"] == "RESOLVED") {
    // A resolved entity stays valid.
    auto problems = SchemaProblems(a, record);
    if (!problems.empty()) Fail(400, "entity does not match its schema: " + JoinProblems(problems));
  } else if (record["state"] == "RESOLUTION_ERROR") {
    record["state"] = "PRE_CREATED";
  }
  e.record = record;
  e.etag = NewEtag(a);
  call.SetHeader("etag", e.etag);
  if (auto rule = TakeRule(a, "update", e.record, nullptr)) {
    Task& t = NewEntityTask(call, "Update entity " + Text(record, "name"), "updateDefinedEntity",
                            record, rule->script);
    call.SetHeader("Location", call.state.TaskHref(t.id));
  }
  call.Reply(200, Shown(a, e.record));
}

void DeleteEntity(Call& call) {
  RdeArea& a = Area(call);
  std::string id = call.Param(1);
  StoredEntity& e = RequireEntityAccess(call, id, Need::kEdit);
  call.RequireIfMatch(e.etag, call.state.settings.if_match_required);
  if (e.record["state"] == "PRE_CREATED") {
    Fail(400, "entity " + id + " is not resolved; resolve it before deleting it");
  }
  bool hooks = call.Query("invokeHooks") == "true";
  const Json* type = FindType(a, Text(e.record, "entityType"));
  bool has_hook =
      type != nullptr && (*type)["hooks"].is_object() && (*type)["hooks"].contains("PreDelete");
  auto rule = TakeRule(a, "delete", e.record, nullptr);
  if (!rule && !(hooks && has_hook)) {
    std::erase_if(a.entities, [&](const StoredEntity& s) { return Text(s.record, "id") == id; });
    call.ReplyEmpty(204);
    return;
  }
  std::vector<TaskStep> script = rule ? rule->script : kSucceeded;
  if (script.empty()) script = kSucceeded;
  Task& t = NewEntityTask(call, "Delete entity " + Text(e.record, "name"), "deleteDefinedEntity",
                          e.record, script);
  // A failing hook keeps the entity.
  if (!Failed(script)) {
    std::erase_if(a.entities, [&](const StoredEntity& s) { return Text(s.record, "id") == id; });
  }
  call.ReplyTask(t);
}

void ResolveEntity(Call& call) {
  RdeArea& a = Area(call);
  StoredEntity& e = RequireEntityAccess(call, call.Param(1), Need::kEdit);
  std::string message;
  if (e.record["state"] != "RESOLVED") {
    auto problems = SchemaProblems(a, e.record);
    e.record["state"] = problems.empty() ? "RESOLVED" : "RESOLUTION_ERROR";
    message = JoinProblems(problems);
  }
  Json out = Shown(a, e.record);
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
  if (std::find(kLevels.begin(), kLevels.end(), Text(body, "accessLevelId")) == kLevels.end()) {
    Fail(400, "unknown access level " + Text(body, "accessLevelId"));
  }
  StoredEntity& e = RequireEntityAccess(call, call.Param(1), Need::kEdit);
  // The member is a user or a role the server knows.
  const std::string member = Text(body, "memberId");
  bool known = FindRole(call.state, member) != nullptr;
  for (const auto& [key, user] : call.state.users) known = known || user.Urn() == member;
  if (!known) Fail(400, "member " + member + " is no user or role", "BAD_REQUEST");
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

void InvokeBehavior(Call& call) {
  Json body = call.json().is_null() ? Json::object() : call.json();
  if (!body.is_object()) Fail(400, "the request body must be a JSON object");
  for (const char* key : {"arguments", "metadata"}) {
    if (body.contains(key) && !body[key].is_object())
      Fail(400, std::string(key) + " must be an object");
  }
  RdeArea& a = Area(call);
  StoredEntity& e = RequireEntity(call, call.Param(1));
  if (!MayAccess(call, a, e, Need::kView)) Forbidden(Text(e.record, "entityType") + ": View");
  std::string behavior_id = call.Param(2);
  const Json* type = FindType(a, Text(e.record, "entityType"));
  const Json* behavior = type != nullptr ? FindTypeBehavior(a, *type, behavior_id) : nullptr;
  if (behavior == nullptr) {
    Fail(400, "behavior " + behavior_id + " is not defined for entity type " +
                  Text(e.record, "entityType"));
  }
  const auto& controls = a.access_controls[Text(*type, "id")];
  auto control = std::find_if(controls.begin(), controls.end(),
                              [&](const Json& c) { return Text(c, "behaviorId") == behavior_id; });
  if (control == controls.end()) {
    Fail(403, "no access to behavior " + behavior_id, "ACCESS_TO_RESOURCE_IS_FORBIDDEN");
  }
  // The behaviour's access level says what the caller needs on the entity.
  Need need = LevelOf(Text(*control, "accessLevelId"));
  if (!MayAccess(call, a, e, need)) Forbidden(Text(*type, "name") + ": " + NeedName(need));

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
  if (!rule) StartScriptedRun(call.state, e.record, Text(*behavior, "name"), inv.id, t.id);
  call.ReplyTask(t);
}

void GetInvocationLog(Call& call) {
  RdeArea& a = Area(call);
  RequireEntityAccess(call, call.Param(1), Need::kView);
  for (const auto& inv : a.invocations) {
    if (inv.entity_id == call.Param(1) && inv.behavior_id == call.Param(2) &&
        inv.id == call.Param(3)) {
      call.res.status = 200;
      call.res.set_content(inv.log, "text/plain;charset=UTF-8");
      return;
    }
  }
  Fail(404, "invocation " + call.Param(3) + " does not exist", "NOT_FOUND");
}

// --- Control ---

void RegisterControl(Router& r) {
  const RouteOptions c = kControlRoute;
  r.Delete(
      "/__sim/rde",
      [](Call& call) {
        Area(call) = RdeArea{};
        call.ReplyEmpty(204);
      },
      c);
  // A type record as given (no checks), for versions the API would refuse.
  r.Post(
      "/__sim/rde/types",
      [](Call& call) {
        Json body = call.ControlBody();
        if (Text(body, "id").empty()) {
          body["id"] = "urn:tarvex:type:" + Text(body, "vendor") + ":" + Text(body, "nss") + ":" +
                       Text(body, "version");
        }
        Area(call).types.push_back(body);
        call.Reply(201, body);
      },
      c);
  // An interface record as given (what an earlier installation left); id made when absent.
  r.Post(
      "/__sim/rde/interfaces",
      [](Call& call) {
        Json body = call.ControlBody();
        if (Text(body, "id").empty()) {
          body["id"] = "urn:tarvex:interface:" + Text(body, "vendor") + ":" + Text(body, "nss") +
                       ":" + Text(body, "version");
        }
        if (FindInterface(Area(call), Text(body, "id")) == nullptr) {
          Area(call).interfaces.push_back(body);
        }
        call.Reply(201, body);
      },
      c);
  // An entity as given: {"entityType", "name", "entity", "state" = "PRE_CREATED", "id"?}.
  r.Post(
      "/__sim/rde/entities",
      [](Call& call) {
        Json body = call.ControlBody();
        call.Reply(201, SeedEntity(call.state, body));
      },
      c);
  r.Get(
      "/__sim/rde/entities/" + kSeg,
      [](Call& call) {
        StoredEntity& e = RequireEntity(call, call.Param(1));
        call.Reply(200, Json{{"record", e.record},
                             {"etag", e.etag},
                             {"access_controls", e.access_controls},
                             {"reads", e.reads},
                             {"read_position", e.read_position}});
      },
      c);
  // Removes the entity now, as another writer would.
  r.Delete(
      "/__sim/rde/entities/" + kSeg,
      [](Call& call) {
        if (!RemoveEntity(call.state, call.Param(1))) Fail(404, "no entity " + call.Param(1));
        call.ReplyEmpty(204);
      },
      c);
  // {"patch": a merge patch applied now, as another writer would (a new entity tag)} and/or
  // {"reads": [merge patches, one applied at each read, the last one staying]}.
  r.Post(
      "/__sim/rde/entities/" + kSeg,
      [](Call& call) {
        Json body = call.ControlBody();
        RdeArea& a = Area(call);
        StoredEntity& e = RequireEntity(call, call.Param(1));
        if (body.contains("patch")) {
          e.record.merge_patch(body["patch"]);
          e.etag = NewEtag(a);
        }
        if (body.contains("reads")) {
          e.reads = body["reads"].get<std::vector<Json>>();
          e.read_position = 0;
        }
        call.Reply(200, Json{{"record", e.record}, {"etag", e.etag}});
      },
      c);
  // {"operation", "entity", "behavior", "script", "log", "invocation_id", "count" = 1}.
  r.Post(
      "/__sim/rde/task-rules",
      [](Call& call) {
        Json body = call.ControlBody();
        TaskRule rule;
        rule.operation = Text(body, "operation");
        if (rule.operation != "create" && rule.operation != "update" &&
            rule.operation != "delete" && rule.operation != "invoke") {
          Fail(400, "operation must be create, update, delete or invoke");
        }
        rule.entity = Text(body, "entity");
        rule.behavior = Text(body, "behavior");
        rule.script = ReadScript(body.value("script", Json::array()));
        if (rule.script.empty()) rule.script = kSucceeded;
        rule.log = Text(body, "log");
        rule.invocation_id = Text(body, "invocation_id");
        rule.count = body.value("count", 1);
        Area(call).rules.push_back(rule);
        call.Reply(201, rule.ToJson());
      },
      c);
  r.Delete(
      "/__sim/rde/task-rules",
      [](Call& call) {
        Area(call).rules.clear();
        call.ReplyEmpty(204);
      },
      c);
  r.Get(
      "/__sim/rde/invocations",
      [](Call& call) {
        Json out = Json::array();
        for (const auto& inv : Area(call).invocations) out.push_back(inv.ToJson());
        call.Reply(200, out);
      },
      c);
  // {"entity", "behavior", "invocation_id", "log"}: the log of that invocation (made when new).
  r.Post(
      "/__sim/rde/invocations",
      [](Call& call) {
        Json body = call.ControlBody();
        RdeArea& a = Area(call);
        for (auto& inv : a.invocations) {
          if (inv.entity_id == Text(body, "entity") && inv.behavior_id == Text(body, "behavior") &&
              inv.id == Text(body, "invocation_id")) {
            inv.log = Text(body, "log");
            call.Reply(200, inv.ToJson());
            return;
          }
        }
        Invocation inv;
        inv.id = Text(body, "invocation_id").empty() ? NewUuid() : Text(body, "invocation_id");
        inv.entity_id = Text(body, "entity");
        inv.behavior_id = Text(body, "behavior");
        inv.log = Text(body, "log");
        a.invocations.push_back(inv);
        call.Reply(201, inv.ToJson());
      },
      c);
}

}  // namespace

void RegisterRdeRoutes(Router& r) {
  RegisterControl(r);
  const std::string api = kApi;

  // Entity types and their behaviour access controls.
  r.Get(
      api + "/entityTypes", [](Call& call) { ReplyPage(call, Area(call).types, kTypeKeys); },
      Accepts(Media::kCloud));
  r.Post(api + "/entityTypes", CreateType, kCloud);
  r.Get(
      api + "/entityTypes/" + kSeg,
      [](Call& call) { call.Reply(200, RequireType(call, call.Param(1))); },
      Accepts(Media::kCloud));
  r.Post(api + "/entityTypes/" + kSeg, CreateEntity, kCloud);
  r.Delete(api + "/entityTypes/" + kSeg, DeleteType, kCloud);
  r.Get(
      api + "/entityTypes/" + kSeg + "/behaviorAccessControls",
      [](Call& call) {
        RequireType(call, call.Param(1));
        ReplyPage(call, Area(call).access_controls[call.Param(1)], kTypeControlKeys);
      },
      Accepts(Media::kCloud));
  r.Post(api + "/entityTypes/" + kSeg + "/behaviorAccessControls", CreateTypeAccessControl, kCloud);

  // Interfaces and behaviours.
  r.Get(
      api + "/interfaces",
      [](Call& call) { ReplyPage(call, Area(call).interfaces, kInterfaceKeys); },
      Accepts(Media::kCloud));
  r.Post(api + "/interfaces", CreateInterface, kCloud);
  r.Get(
      api + "/interfaces/" + kSeg,
      [](Call& call) { call.Reply(200, RequireInterface(call, call.Param(1))); },
      Accepts(Media::kCloud));
  r.Delete(api + "/interfaces/" + kSeg, DeleteInterface, kCloud);
  r.Get(
      api + "/interfaces/" + kSeg + "/behaviors",
      [](Call& call) {
        RequireInterface(call, call.Param(1));
        ReplyPage(call, Area(call).behaviors[call.Param(1)], kBehaviorKeys);
      },
      Accepts(Media::kCloud));
  r.Post(api + "/interfaces/" + kSeg + "/behaviors", CreateBehavior, kCloud);

  // Entities. The type listings come first: their paths would not match a single id anyway,
  // but the order keeps the intent plain.
  r.Get(api + "/entities/types/" + kSeg + "/" + kSeg + "/" + kSeg, ListEntities, kCloud);
  r.Get(api + "/entities/types/" + kSeg + "/" + kSeg, ListEntities, kCloud);
  r.Get(api + "/entities/" + kSeg, GetEntity, kCloud);
  r.Put(api + "/entities/" + kSeg, UpdateEntity, kCloud);
  r.Delete(api + "/entities/" + kSeg, DeleteEntity, kCloud);
  r.Post(api + "/entities/" + kSeg + "/resolve", ResolveEntity, kCloud);
  r.Get(
      api + "/entities/" + kSeg + "/accessControls",
      [](Call& call) {
        ReplyPage(call, RequireEntityAccess(call, call.Param(1), Need::kView).access_controls,
                  kEntityControlKeys);
      },
      Accepts(Media::kCloud));
  r.Post(api + "/entities/" + kSeg + "/accessControls", CreateEntityAccessControl, kCloud);
  r.Post(api + "/entities/" + kSeg + "/behaviors/" + kSeg + "/invocations", InvokeBehavior,
         Accepts(Media::kCloud).JsonBody());
  r.Get(api + "/entities/" + kSeg + "/behaviors/" + kSeg + "/invocations/" + kSeg + "/log",
        GetInvocationLog, Accepts(Media::kText));
}

Json SeedEntityType(State& state, const Json& type) {
  RdeArea& a = state.Area<RdeArea>();
  if (Json* existing = FindType(a, Text(type, "id"))) return *existing;
  a.types.push_back(type);
  return type;
}

Json SeedEntity(State& state, const Json& body) {
  RdeArea& a = state.Area<RdeArea>();
  StoredEntity e;
  e.record = {
      {"id", Text(body, "id").empty() ? "urn:tarvex:entity:" + NewUuid() : Text(body, "id")},
      {"entityType", Text(body, "entityType")},
      {"name", Text(body, "name")},
      {"externalId", body.value("externalId", Json(nullptr))},
      {"entity", body.value("entity", Json::object())},
      {"state", body.value("state", "PRE_CREATED")}};
  // The organization (System unless named) and, when given, the owner {"name", "id"}.
  Organization& org = state.EnsureOrg(Text(body, "org", "System"));
  e.record["org"] = Json{{"name", org.name}, {"id", org.Urn()}};
  if (body.contains("owner") && body["owner"].is_object()) e.record["owner"] = body["owner"];
  e.etag = NewEtag(a);
  a.entities.push_back(e);
  return Json{{"record", e.record}, {"etag", e.etag}};
}

size_t RemoveEntitiesOfType(State& state, const std::string& type_id) {
  return std::erase_if(state.Area<RdeArea>().entities, [&](const StoredEntity& e) {
    return Text(e.record, "entityType") == type_id;
  });
}

bool HasEntityType(State& state, const std::string& type_id) {
  return FindType(state.Area<RdeArea>(), type_id) != nullptr;
}

bool PatchEntity(State& state, const std::string& id, const Json& patch) {
  RdeArea& a = state.Area<RdeArea>();
  StoredEntity* e = FindEntity(a, id);
  if (e == nullptr) return false;
  e->record.merge_patch(patch);
  e->etag = NewEtag(a);
  return true;
}

bool RemoveEntity(State& state, const std::string& id) {
  size_t removed = std::erase_if(state.Area<RdeArea>().entities,
                                 [&](const StoredEntity& e) { return Text(e.record, "id") == id; });
  return removed > 0;
}

Json EntityRecord(State& state, const std::string& id) {
  StoredEntity* e = FindEntity(state.Area<RdeArea>(), id);
  return e == nullptr ? Json(nullptr) : e->record;
}

std::string FindEntityIdByName(State& state, const std::string& type_id, const std::string& name) {
  for (const auto& e : state.Area<RdeArea>().entities) {
    if (Text(e.record, "entityType") == type_id && Text(e.record, "name") == name) {
      return Text(e.record, "id");
    }
  }
  return "";
}

bool AppendInvocationLog(State& state, const std::string& invocation_id, const std::string& text) {
  for (auto& inv : state.Area<RdeArea>().invocations) {
    if (inv.id == invocation_id) {
      inv.log += text;
      return true;
    }
  }
  return false;
}

void DumpRde(State& state, Json& out) {
  RdeArea& a = state.Area<RdeArea>();
  Json entities = Json::array();
  for (const auto& e : a.entities) {
    Json item = e.record;
    item["etag"] = e.etag;
    entities.push_back(item);
  }
  Json behaviors = Json::object();
  for (const auto& [id, list] : a.behaviors) behaviors[id] = list;
  Json controls = Json::object();
  for (const auto& [id, list] : a.access_controls) controls[id] = list;
  Json rules = Json::array();
  for (const auto& rule : a.rules) rules.push_back(rule.ToJson());
  out["rde"] = Json{{"types", a.types},       {"interfaces", a.interfaces},
                    {"behaviors", behaviors}, {"type_access_controls", controls},
                    {"entities", entities},   {"invocations", a.invocations.size()},
                    {"task_rules", rules}};
  // Each network manager, its data centre and the live entities that name it.
  Json managers = Json::array();
  for (const auto& [manager, vdc] : Landing(state).network_managers) {
    Json named = Json::array();
    for (const auto& e : a.entities) {
      const Json* type = FindType(a, Text(e.record, "entityType"));
      if (type == nullptr || !IsNetworkManagerType(*type)) continue;
      if (e.record["entity"].is_object() && Text(e.record["entity"], "networkManagerId") == manager)
        named.push_back(Text(e.record, "id"));
    }
    managers.push_back(Json{{"id", manager}, {"vdc", vdc}, {"entities", named}});
  }
  out["networkManagers"] = managers;
}

}  // namespace zandrel::sim
