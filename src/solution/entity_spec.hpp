// The entity type that holds one registered version of an add-on.
#pragma once

#include "entity/type_spec.hpp"

namespace zandrel::solution {

// The record of the entity's payload.
struct Solution;

// "Solution Add-On": vendor "quorix", namespace "solutions_add_on", version "1.0.0".
const entity::TypeSpec<Solution>& EntitySpec();

}  // namespace zandrel::solution
