// The entity store as its files share it (rde_store.hpp) and as other areas see it (rde.hpp),
// and its part of the state dump.
#include "rde_store.hpp"
#include "landing.hpp"
#include "rde.hpp"

namespace zandrel::sim {

// Keeps entities, their types and their interfaces as JSON records in one RdeArea. The Find
// functions return a pointer into the area or null, the Require functions turn that null into a
// 404 for the current request, and the functions taking a State let other areas seed, patch, look
// up and remove records without a request. Seeding and patching an entity both draw a new etag
// from one shared counter. Pointers and references lead straight into the area's vectors, so none
// may be kept across an insert or removal in the same list.
const std::vector<TaskStep> kSucceeded = {TaskStep{"success", 100, ""}};

Json* FindType(RdeArea& a, const std::string& id) { return FindById(a.types, id); }
Json* FindInterface(RdeArea& a, const std::string& id) { return FindById(a.interfaces, id); }

StoredEntity* FindEntity(RdeArea& a, const std::string& id) {
  for (auto& e : a.entities) {
    if (Text(e.record, "id") == id) return &e;
  }
  return nullptr;
}

// The quotes are part of the value: with next_etag at 1 the result is "rde-1", quotes included,
// and the counter moves to 2. One counter serves all entities, so two of them never get the same
// etag.
std::string NewEtag(RdeArea& a) { return "\"rde-" + std::to_string(a.next_etag++) + "\""; }

Json& RequireType(Call& call, const std::string& id) {
  return FindOr404(FindType(Rde(call), id), "entity type " + id + " does not exist");
}

Json& RequireInterface(Call& call, const std::string& id) {
  return FindOr404(FindInterface(Rde(call), id), "interface " + id + " does not exist");
}

StoredEntity& RequireEntity(Call& call, const std::string& id) {
  return FindOr404(FindEntity(Rde(call), id), "entity " + id + " does not exist");
}

Json ObjectBody(const Call& call) {
  Json body = call.JsonBody();
  if (!body.is_object()) Fail(400, "the request body must be a JSON object");
  return body;
}

// Filtering comes before paging, so the page is cut from the matching items and not from the whole
// list.
void ReplyPage(Call& call, const std::vector<Json>& all, const FilterKeys& keys) {
  PageRequest page = ReadPaging(call);
  call.Reply(200, CloudPage(FilterList(all, call.Query("filter"), keys), page));
}

// The behaviours of the interfaces a type implements.
const Json* FindTypeBehavior(RdeArea& a, const Json& type, const std::string& behavior_id) {
  if (!type.contains("interfaces") || !type["interfaces"].is_array()) return nullptr;
  for (const auto& iface : type["interfaces"]) {
    if (!iface.is_string()) continue;
    // operator[] gives an interface without behaviours an empty list, so the inner loop runs zero
    // times and DumpRde then shows that id with an empty array. If two interfaces hold the same
    // behaviour id, the one the type names first wins.
    for (const auto& b : a.behaviors[iface.get<std::string>()]) {
      if (Text(b, "id") == behavior_id) return &b;
    }
  }
  return nullptr;
}

// A bare string is a step with progress 0 and no error; an object without a status counts as
// running. So ["queued", {"progress": 50}] gives queued at 0, then running at 50. Elements of
// other kinds are skipped, and anything but an array gives an empty script.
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

bool IsNetworkManagerType(const Json& type) {
  return Text(type, "vendor") == "quorix" &&
         (Text(type, "nss") == "network_policy" || Text(type, "nss") == "service");
}

// The first type stored under an id wins: seeding it again changes nothing and returns the stored
// record, not the one passed in.
Json SeedEntityType(State& state, const Json& type) {
  RdeArea& a = state.Area<RdeArea>();
  if (Json* existing = FindType(a, Text(type, "id"))) return *existing;
  a.types.push_back(type);
  return type;
}

Json SeedEntity(State& state, const Json& body) {
  RdeArea& a = state.Area<RdeArea>();
  StoredEntity e;
  // Absent members are filled in here, so later readers find an entity object and a state in a
  // seeded record. The id is not looked up first: the caller has to pick one that is not in use.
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
  // A merge patch merges nested objects, replaces arrays whole and deletes a member whose new
  // value is null. The etag changes even when the patch leaves the record as it was.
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
    // The etag is kept beside the record, so it is added to this copy and the stored record stays
    // without it.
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
      // The vendor and nss stand in the type and not in the entity, hence this lookup. An entity
      // whose type is no longer stored is left out.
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
