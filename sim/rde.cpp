// The entity store's definitions: entity types (creating one also creates its rights, deleting
// the last version removes them), interfaces with their behaviours, and behaviour access
// controls. Entities are in rde_entities.cpp, the control API in rde_control.cpp.
#include <algorithm>
#include <regex>

#include "modules.hpp"
#include "rde_store.hpp"
#include "rights.hpp"

namespace zandrel::sim {
namespace {

// The filter keys of each list.
const FilterKeys kTypeKeys = {"id",         "name",     "description",      "nss",
                              "vendor",     "version",  "inheritedVersion", "externalId",
                              "interfaces", "readonly", "maxImplicitRight", "hooks.*",
                              "schema.*"};
const FilterKeys kInterfaceKeys = {"id", "name", "version", "vendor", "nss", "readonly"};
const FilterKeys kBehaviorKeys = {"id", "ref", "name", "description", "execution.*"};
const FilterKeys kTypeControlKeys = {"behaviorId", "accessLevelId"};

// regex_match has to cover the whole string, so "1.0.0" and "1.2.0-beta.1+7" pass, while "1.0"
// (two parts) and "01.0.0" (leading zero) do not.
bool IsStrictVersion(const std::string& v) {
  // Static, so the expression is compiled once, on the first call, and reused for every later
  // check.
  static const std::regex kVersion(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)");
  return std::regex_match(v, kVersion);
}

// Every check runs before the record is stored, so a refused request leaves neither a type nor
// rights behind.
void CreateType(Call& call) {
  Json body = ObjectBody(call);
  std::string vendor = Text(body, "vendor"), nss = Text(body, "nss");
  std::string version = Text(body, "version"), name = Text(body, "name");
  if (vendor.empty() || nss.empty() || version.empty() || name.empty()) {
    Fail(400, "vendor, nss, version and name are required");
  }
  if (!IsStrictVersion(version)) Fail(400, "version " + version + " is no semantic version");
  // The id is derived, never chosen: vendor "acme", nss "vm" and version "1.0.0" give
  // "urn:tarvex:type:acme:vm:1.0.0". A body may repeat that id but not set another one.
  std::string id = "urn:tarvex:type:" + vendor + ":" + nss + ":" + version;
  if (!Text(body, "id").empty() && Text(body, "id") != id) {
    Fail(400, "the id " + Text(body, "id") + " does not match vendor, nss and version");
  }
  if (!body.contains("schema") || !body["schema"].is_object()) {
    Fail(400, "the schema must be a JSON object");
  }
  RdeArea& a = Rde(call);
  if (FindType(a, id) != nullptr) Fail(400, "entity type " + id + " already exists", "DUPLICATE");
  // A missing "interfaces", or one that is no array, counts as an empty list. Such a type has no
  // behaviours, so the hook check below refuses any hook it names.
  Json interfaces = body.contains("interfaces") && body["interfaces"].is_array()
                        ? body["interfaces"]
                        : Json::array();
  for (const auto& i : interfaces) {
    if (!i.is_string() || FindInterface(a, i.get<std::string>()) == nullptr) {
      Fail(400, "interface " + i.dump() + " does not exist");
    }
  }
  // Hooks may be absent or null, and both are stored as null. Readers therefore test is_object()
  // before looking for a hook.
  Json hooks = body.value("hooks", Json(nullptr));
  if (!hooks.is_null() && !hooks.is_object()) Fail(400, "hooks must be a JSON object");
  // Built before the hooks are checked, because FindTypeBehavior needs a record with its
  // interfaces. It stays local until the push_back below.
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
  // Set only when given, so a type without the limit lacks the member instead of carrying an empty
  // string.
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
  // Rights are keyed by vendor and nss without the version, so each version of a type passes the
  // same pair here. DeleteType relies on this when it decides whether the rights may go.
  CreateEntityTypeRights(call.state, vendor, nss, name);
  call.Reply(201, type);
}

void DeleteType(Call& call) {
  RdeArea& a = Rde(call);
  std::string id = call.Param(1);
  // A copy, because the stored record is erased below while its vendor and nss are still needed
  // afterwards. A reference into a.types would no longer point at this type.
  Json type = RequireType(call, id);
  for (const auto& e : a.entities) {
    if (Text(e.record, "entityType") == id) {
      Fail(400, "entity type " + id + " still has entities", "BAD_REQUEST");
    }
  }
  std::erase_if(a.types, [&](const Json& t) { return Text(t, "id") == id; });
  // Access controls are stored under the type id, apart from the type. Left behind, they would
  // apply again to a type created later with the same id.
  a.access_controls.erase(id);
  // Counted after the erase, so the deleted version does not count itself. With 1.0.0 and 1.1.0
  // stored, deleting the first keeps the rights and deleting the second removes them.
  bool last_version = std::none_of(a.types.begin(), a.types.end(), [&](const Json& t) {
    return Text(t, "vendor") == Text(type, "vendor") && Text(t, "nss") == Text(type, "nss");
  });
  if (last_version) DeleteEntityTypeRights(call.state, Text(type, "vendor"), Text(type, "nss"));
  call.ReplyEmpty(204);
}

// Sets the access level a caller needs on an entity to invoke the behaviour. InvokeBehavior
// refuses a behaviour that has no such control.
void CreateTypeAccessControl(Call& call) {
  Json body = ObjectBody(call);
  std::string behavior_id = Text(body, "behaviorId"), level = Text(body, "accessLevelId");
  if (behavior_id.empty() || level.empty()) Fail(400, "behaviorId and accessLevelId are required");
  RdeArea& a = Rde(call);
  std::string type_id = call.Param(1);
  Json& type = RequireType(call, type_id);
  // The behaviour must come from one of the type's interfaces.
  if (FindTypeBehavior(a, type, behavior_id) == nullptr) {
    Fail(400, "behavior " + behavior_id + " is not defined for entity type " + type_id);
  }
  Json control = {{"behaviorId", behavior_id}, {"accessLevelId", level}};
  auto& list = a.access_controls[type_id];
  // One control per behaviour: posting a second level for the same behaviour replaces the first
  // instead of adding to it, and the reply is 200 either way.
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
  RdeArea& a = Rde(call);
  if (FindInterface(a, id) != nullptr) {
    Fail(400, "interface " + id + " already exists", "DUPLICATE");
  }
  Json iface = {{"id", id},         {"name", name}, {"version", version},
                {"vendor", vendor}, {"nss", nss},   {"readonly", body.value("readonly", false)}};
  a.interfaces.push_back(iface);
  call.Reply(201, iface);
}

// An interface stays as long as a stored type lists it, since the type's hooks and access controls
// name behaviours that are found through it.
void DeleteInterface(Call& call) {
  RdeArea& a = Rde(call);
  std::string id = call.Param(1);
  RequireInterface(call, id);
  for (const auto& t : a.types) {
    // The empty default covers types that the control API stored as given, without an "interfaces"
    // member.
    for (const auto& i : t.value("interfaces", Json::array())) {
      if (i == id) Fail(400, "interface " + id + " is used by entity type " + Text(t, "id"));
    }
  }
  std::erase_if(a.interfaces, [&](const Json& i) { return Text(i, "id") == id; });
  // Behaviours are stored under the interface id, so an interface created again with the same id
  // would otherwise start with the old ones.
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
  RdeArea& a = Rde(call);
  std::string interface_id = call.Param(1);
  Json iface = RequireInterface(call, interface_id);
  // The id joins the behaviour's name to its interface: "start" on acme, ops, 1.0.0 becomes
  // "urn:tarvex:behavior-interface:start:acme:ops:1.0.0".
  std::string id = "urn:tarvex:behavior-interface:" + name + ":" + Text(iface, "vendor") + ":" +
                   Text(iface, "nss") + ":" + Text(iface, "version");
  Json behavior = {{"id", id}, {"ref", id}, {"name", name}};
  if (!Text(body, "description").empty()) behavior["description"] = Text(body, "description");
  behavior["execution"] = body["execution"];
  auto& list = a.behaviors[interface_id];
  // Posting a name again replaces the behaviour. The id follows from the name and the interface,
  // so it stays the same, and hooks and access controls that name it still match.
  std::erase_if(list, [&](const Json& b) { return Text(b, "name") == name; });
  list.push_back(behavior);
  call.Reply(200, behavior);
}

}  // namespace

void RegisterRdeRoutes(Router& r) {
  const std::string api = kRdeApi;

  // Entity types and their behaviour access controls.
  r.Get(
      api + "/entityTypes", [](Call& call) { ReplyPage(call, Rde(call).types, kTypeKeys); },
      kRdeRoute);
  r.Post(api + "/entityTypes", CreateType, kRdeRoute);
  r.Get(
      api + "/entityTypes/" + kRdeSeg,
      [](Call& call) { call.Reply(200, RequireType(call, call.Param(1))); }, kRdeRoute);
  r.Delete(api + "/entityTypes/" + kRdeSeg, DeleteType, kRdeRoute);
  r.Get(
      api + "/entityTypes/" + kRdeSeg + "/behaviorAccessControls",
      [](Call& call) {
        // Called for its check alone: an unknown type must fail before operator[] on the next line
        // adds an empty list under its id.
        RequireType(call, call.Param(1));
        ReplyPage(call, Rde(call).access_controls[call.Param(1)], kTypeControlKeys);
      },
      kRdeRoute);
  r.Post(api + "/entityTypes/" + kRdeSeg + "/behaviorAccessControls", CreateTypeAccessControl,
         kRdeRoute);

  // Interfaces and behaviours.
  r.Get(
      api + "/interfaces",
      [](Call& call) { ReplyPage(call, Rde(call).interfaces, kInterfaceKeys); }, kRdeRoute);
  r.Post(api + "/interfaces", CreateInterface, kRdeRoute);
  r.Get(
      api + "/interfaces/" + kRdeSeg,
      [](Call& call) { call.Reply(200, RequireInterface(call, call.Param(1))); }, kRdeRoute);
  r.Delete(api + "/interfaces/" + kRdeSeg, DeleteInterface, kRdeRoute);
  r.Get(
      api + "/interfaces/" + kRdeSeg + "/behaviors",
      [](Call& call) {
        // The same order as for the access controls: an unknown interface fails before operator[]
        // can add an entry for it.
        RequireInterface(call, call.Param(1));
        ReplyPage(call, Rde(call).behaviors[call.Param(1)], kBehaviorKeys);
      },
      kRdeRoute);
  r.Post(api + "/interfaces/" + kRdeSeg + "/behaviors", CreateBehavior, kRdeRoute);
}

}  // namespace zandrel::sim
