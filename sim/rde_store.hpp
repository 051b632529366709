// The entity store's data and what its files share (rde.cpp: types, interfaces and behaviours;
// rde_entities.cpp: entities; rde_access.cpp: who may do what with an entity; rde_control.cpp:
// the control API; rde_store.cpp: the store as other areas see it, rde.hpp). Everything here
// runs with the state lock held.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "filter.hpp"
#include "router.hpp"
#include "state.hpp"

namespace zandrel::sim {

constexpr const char* kRdeApi = "/cloudapi/1\\.0\\.0";
// One path segment: ids and URNs hold colons and dots but never a slash.
inline const std::string kRdeSeg = "([^/]+)";
// The store's routes answer the cloud API's media type.
inline const RouteOptions kRdeRoute = Accepts(Media::kCloud);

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

inline RdeArea& Rde(State& state) { return state.Area<RdeArea>(); }
inline RdeArea& Rde(Call& call) { return Rde(call.state); }

template <typename L>
auto FindById(L& list, const std::string& id) -> decltype(&list.front()) {
  for (auto& item : list) {
    if (Text(item, "id") == id) return &item;
  }
  return nullptr;
}

Json* FindType(RdeArea& a, const std::string& id);
Json* FindInterface(RdeArea& a, const std::string& id);
StoredEntity* FindEntity(RdeArea& a, const std::string& id);
std::string NewEtag(RdeArea& a);
// The type, interface or entity of that id, or 404.
Json& RequireType(Call& call, const std::string& id);
Json& RequireInterface(Call& call, const std::string& id);
StoredEntity& RequireEntity(Call& call, const std::string& id);

// The body as a JSON object (400 otherwise).
Json ObjectBody(const Call& call);
// A page of the items that match the "filter" query parameter, whose keys must be among `keys`.
void ReplyPage(Call& call, const std::vector<Json>& all, const FilterKeys& keys);
// The behaviour `behavior_id` of the interfaces a type implements, or null.
const Json* FindTypeBehavior(RdeArea& a, const Json& type, const std::string& behavior_id);
// The steps of a task script: ["status", ...] or [{"status", "progress", "error"}, ...].
std::vector<TaskStep> ReadScript(const Json& j);
extern const std::vector<TaskStep> kSucceeded;
// The network manager's own types: their entities must name a manager the server has.
bool IsNetworkManagerType(const Json& type);

// --- Who may do what with an entity (rde_access.cpp) ---

// What an operation on an entity needs: the type's "View", "Edit" or "Full Control" right, or an
// access control of at least that level, or the ownership of the entity.
enum class Need { kView = 1, kEdit = 2, kFull = 3 };

Need LevelOf(const std::string& access_level_id);
const char* NeedName(Need need);
// Whether the session holds the type's right of that level (or its administrator right).
bool HoldsTypeRight(State& state, const Session& s, const Json& type, Need need);
// The organization an entity belongs to (seeded ones without an organization: System).
std::string EntityOrg(const Json& record);
// Whether the caller may do what `need` says with the entity.
bool MayAccess(Call& call, RdeArea& a, const StoredEntity& e, Need need);
// 403 with the server's message naming the rights needed.
[[noreturn]] void Forbidden(const std::string& what);
// The entity, when the caller may do what `need` says with it: 404 when unknown, 403 when it
// belongs to another organization or the caller lacks the right.
StoredEntity& RequireEntityAccess(Call& call, const std::string& id, Need need);

}  // namespace zandrel::sim
