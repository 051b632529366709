// The entity type that records one entry of an instance's transaction log.
#pragma once

#include "entity/type_spec.hpp"

namespace zandrel::instance::saga {

// The record of the entity's payload.
struct Model;

// "Solution Add-On Transaction": vendor "quorix", namespace "solutions_add_on_saga", version
// "1.0.0".
const entity::TypeSpec<Model>& EntitySpec();

}  // namespace zandrel::instance::saga
