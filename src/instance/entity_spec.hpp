// The entity type that holds one instance of an add-on.
#pragma once

#include "entity/type_spec.hpp"

namespace zandrel::instance {

// The record of the entity's payload.
struct Instance;

// "Solution Add-On EntityInstance": vendor "quorix", namespace "solutions_add_on_instance", version
// "1.0.0".
const entity::TypeSpec<Instance>& EntitySpec();

}  // namespace zandrel::instance
