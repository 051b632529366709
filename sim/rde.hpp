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

}  // namespace zandrel::sim
