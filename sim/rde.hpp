// The entity store, as other areas seed it. Everything here runs with the state lock held.
#pragma once

#include <cstddef>
#include <string>

#include "state.hpp"

namespace zandrel::sim {

// Stores the type record (its "id" given) unless a type of that id exists; answers the stored
// type.
Json SeedEntityType(State& state, const Json& type);
// Stores an entity as given: {"entityType", "name", "entity", "state" = "PRE_CREATED", "id"?,
// "externalId"?}; answers {"record", "etag"}.
Json SeedEntity(State& state, const Json& body);
// Removes every entity of that type id; answers how many.
size_t RemoveEntitiesOfType(State& state, const std::string& type_id);
// True when a type of that id is stored.
bool HasEntityType(State& state, const std::string& type_id);
// Applies a JSON merge patch to a stored entity record, as another writer would (a new entity
// tag); false when there is no such entity.
bool PatchEntity(State& state, const std::string& id, const Json& patch);
// Removes one entity; false when there is none.
bool RemoveEntity(State& state, const std::string& id);
// The stored record of an entity ({"id", "entityType", "name", "entity", "state", ...}), or null.
Json EntityRecord(State& state, const std::string& id);
// The id of the first entity of that type id and name, or "".
std::string FindEntityIdByName(State& state, const std::string& type_id, const std::string& name);
// Appends text to the log of the invocation with that id; false when there is none.
bool AppendInvocationLog(State& state, const std::string& invocation_id, const std::string& text);

}  // namespace zandrel::sim
