// Defined entities: the entity record shared by every user of the server's entity store, and
// the REST operations on single entities and entity lists (read, find, create, update under the
// entity tag, delete, resolve, access control, behaviour invocation and invocation logs).
//
// Create, update, delete and invoke answer with a "location" header naming the server task
// doing the work; the task is read once and handed back, never awaited here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "errors/errors.hpp"
#include "json/binding.hpp"
#include "osn/client.hpp"
#include "osn/paging.hpp"
#include "osn/request.hpp"
#include "osn/task/task.hpp"

namespace zandrel::osn::rde {

// The resolution state the server reports for an entity.
using EntityState = std::string;
inline constexpr const char* kStatePreCreated = "PRE_CREATED";
inline constexpr const char* kStateResolved = "RESOLVED";
inline constexpr const char* kStateResolutionError = "RESOLUTION_ERROR";

struct EntityOwner {
  std::string name;
  std::string id;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &EntityOwner::name), json::F("id", &EntityOwner::id));
  }
};

struct EntityOrg {
  std::string name;
  std::string id;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &EntityOrg::name), json::F("id", &EntityOrg::id));
  }
};

// A defined entity with a payload of type T (json::Json for untyped users). The entity tag is
// never serialised; it comes from the "etag" answer header.
template <typename T>
struct Entity : public ETagType {
  std::string name;
  std::string id;           // empty until created
  std::string entity_type;  // the type URN
  json::Json external_id;   // passed through
  EntityState state;
  std::optional<EntityOwner> owner;
  std::optional<EntityOrg> org;
  T entity{};

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("name", &Entity::name), json::F("id", &Entity::id, json::kOmitEmpty),
        json::F("entityType", &Entity::entity_type, json::kOmitEmpty),
        json::F("externalId", &Entity::external_id, json::kOmitEmpty),
        json::F("state", &Entity::state, json::kOmitEmpty),
        json::F("owner", &Entity::owner, json::kOmitEmpty),
        json::F("org", &Entity::org, json::kOmitEmpty), json::F("entity", &Entity::entity));
  }
};

// The outcome of a resolve.
struct EntityResolveResult {
  EntityState state;
  std::string message;
};

struct EntityAccessControl {
  std::string grant_type;
  std::string access_level_id;
  std::string member_id;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("grantType", &EntityAccessControl::grant_type),
                           json::F("accessLevelId", &EntityAccessControl::access_level_id),
                           json::F("memberId", &EntityAccessControl::member_id));
  }
};

using Arguments = std::map<std::string, json::Json>;

namespace detail {
// "/cloudapi/1.0.0/entities/<id>", the id kept one path segment.
std::string EntityPath(const std::string& id);
Response GetEntityResponse(Client& client, const std::string& id);
std::string FindEntitiesUrl(const std::string& vendor, const std::string& nss,
                            const std::string& version);
std::vector<Query> FilterQueries(const std::string& filter);
// The task the answer's "location" header names, read once; none without the header. A task
// that reports an error message fails with exactly that message.
std::optional<task::Task> FollowLocation(Client& client, const Response& response);
// POSTs the record to its type and reads the creation task (an answer without one fails).
task::Task PostEntity(Client& client, const std::string& entity_type, const std::string& name,
                      json::Json body, Response& response);
// PUTs the record under `etag`, or, when that is empty, unconditionally (see UpdateEntity); 412
// becomes "entity was modified by another process: <id>". The answer's tag is remembered as this
// process's last write of the entity.
Response PutEntity(Client& client, const std::string& id, const std::string& etag, json::Json body);
template <typename T>
void DecodeInto(const std::string& body, T& out) {
  try {
    json::Unmarshal(body, out);
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  }
}
}  // namespace detail

// Whether a write failed because the entity changed since it was read (412 on its tag).
bool IsModifiedByAnotherProcess(const std::exception& e);

// GET "/cloudapi/1.0.0/entities/<id>" (200 or 202); the entity tag is the "etag" header.
template <typename T>
Entity<T> GetEntity(Client& client, const std::string& id) {
  Response response = detail::GetEntityResponse(client, id);
  Entity<T> out;
  detail::DecodeInto(response.body, out);
  out.UpdateEntityTag(response);
  return out;
}

// Every entity of the type version (all versions when `version` is empty) matching `filter`
// (none when empty), over all pages. Entity tags stay empty.
template <typename T>
std::vector<Entity<T>> FindEntities(Client& client, const std::string& vendor,
                                    const std::string& nss, const std::string& version,
                                    const std::string& filter) {
  return GetAllPages<Entity<T>>(client, "", detail::FindEntitiesUrl(vendor, nss, version),
                                detail::FilterQueries(filter))
      .values;
}

// Creates the entity of the type its `entity_type` names. Answers the creation task; the
// record's id becomes the task owner's id (the new entity) and its tag the answer's "etag",
// which is remembered as this process's last write of the entity.
template <typename T>
task::Task CreateEntity(Client& client, Entity<T>& entity) {
  Response response;
  task::Task t =
      detail::PostEntity(client, entity.entity_type, entity.name, json::ToJson(entity), response);
  entity.id = t.owner.id;
  entity.UpdateEntityTag(response);
  client.Cache().RememberEntityTag(entity.id, entity.GetEntityTag());
  return t;
}

// PUTs the record under its entity tag (If-Match). The record's tag becomes the answer's. A
// stale tag (412) fails with "entity was modified by another process: <id>". A record without a
// tag (read from a list) is written unconditionally: a server may insist on If-Match, so it goes
// under the tag of this process's own last write of the entity, and when there is none, or that
// one is refused as stale, under the current tag read just before.
template <typename T>
std::optional<task::Task> UpdateEntity(Client& client, Entity<T>& entity) {
  Response response =
      detail::PutEntity(client, entity.id, entity.GetEntityTag(), json::ToJson(entity));
  entity.UpdateEntityTag(response);
  return detail::FollowLocation(client, response);
}

// DELETE, with the type's deletion hooks when `invoke_hooks` is set. The deletion is
// unconditional, but a server may insist on If-Match: it goes under the tag of this process's own
// last write of the entity, and when there is none, or that one is refused as stale, under the
// current tag read just before. 412 as for updates.
std::optional<task::Task> DeleteEntity(Client& client, const std::string& id, bool invoke_hooks);

// POST "/cloudapi/1.0.0/entities/<id>/resolve".
EntityResolveResult ResolveEntity(Client& client, const std::string& id);

// POST "/cloudapi/1.0.0/entities/<id>/accessControls" (201).
void CreateEntityAccessControl(Client& client, const std::string& id,
                               const EntityAccessControl& access_control);

// GET "/cloudapi/1.0.0/entities/<id>/accessControls", over all pages.
std::vector<EntityAccessControl> GetEntityAccessControls(Client& client, const std::string& id);

// Invokes a behaviour (its URN) on the entity. With a manifest the invocation carries
// {"invocation": {"manifest": ...}} as metadata. Answers the invocation task, or none.
std::optional<task::Task> InvokeEntityBehavior(Client& client, const std::string& entity_id,
                                               const std::string& behavior_id,
                                               const Arguments& arguments,
                                               const std::optional<Arguments>& manifest);

// The text log of one invocation; empty when the answer has no body.
std::string GetEntityBehaviorInvocationLogs(Client& client, const std::string& entity_id,
                                            const std::string& behavior_id,
                                            const std::string& invocation_id);

}  // namespace zandrel::osn::rde
