// The entity type that records one step of an instance operation.
#pragma once

#include "entity/type_spec.hpp"

namespace zandrel::instance::task {

// The record of the entity's payload.
struct Model;

// "Solution Add-On Task": vendor "quorix", namespace "solutions_add_on_task", version "1.0.0".
const entity::TypeSpec<Model>& EntitySpec();

}  // namespace zandrel::instance::task
