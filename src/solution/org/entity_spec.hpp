// The entity type that describes the solutions organization (the landing zone), which the tool only
// reads.
#pragma once

#include "entity/type_spec.hpp"

namespace zandrel::solution::org {

// The record of the entity's payload.
struct Organization;

// "Solutions Organization": vendor "quorix", namespace "solutions_organization", no version (the
// tool does not own the type).
const entity::TypeSpec<Organization>& EntitySpec();

}  // namespace zandrel::solution::org
