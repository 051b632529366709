// The entity type that records one operation run on an instance.
#pragma once

#include "entity/type_spec.hpp"

namespace zandrel::instance::request {

// The record of the entity's payload.
struct Model;

// "Solution Add-On Request": vendor "quorix", namespace "solutions_add_on_request", version
// "1.0.0".
const entity::TypeSpec<Model>& EntitySpec();

}  // namespace zandrel::instance::request
