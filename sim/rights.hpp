// The simulator's rights catalogue, as other areas change it.
//
// Creating an entity type makes its rights on the server: the type's own rights in the service
// namespace "urn:tarvex:type:<vendor>:<nss>" and the administrator rights in
// "urn:tarvex:type:<vendor>:<nss>:admin". The entity-type area calls these with the state lock
// held.
#pragma once

#include <string>

#include "state.hpp"

namespace zandrel::sim {

// Creates the rights of the entity type <vendor>:<nss> (named after `type_name` in the right
// names). Nothing happens when the type's rights already exist (another version of the type).
// The lock is held by the caller.
void CreateEntityTypeRights(State& state, const std::string& vendor, const std::string& nss,
                            const std::string& type_name);

// Removes the rights of the entity type <vendor>:<nss> from the catalogue, from every role and
// from every rights bundle. The lock is held by the caller.
void DeleteEntityTypeRights(State& state, const std::string& vendor, const std::string& nss);

}  // namespace zandrel::sim
