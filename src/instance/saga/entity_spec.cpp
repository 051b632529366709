#include "instance/saga/entity_spec.hpp"

#include "embedded/instance_saga_entity_schema.hpp"
#include "json/binding.hpp"

namespace zandrel::instance::saga {

const entity::TypeSpec<Model>& EntitySpec() {
  // Built once and never destroyed, so that it outlives every user.
  static const auto* spec = new entity::TypeSpec<Model>(entity::NewTypeSpec<Model>(
      "Solution Add-On Transaction", "Solution Add-On transaction.", "solutions_add_on_saga",
      "quorix", "1.0.0", json::Parse(embedded::instance_saga_entity_schema())));
  return *spec;
}

}  // namespace zandrel::instance::saga
