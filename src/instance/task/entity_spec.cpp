#include "instance/task/entity_spec.hpp"

#include "embedded/instance_task_entity_schema.hpp"
#include "json/binding.hpp"

namespace zandrel::instance::task {

const entity::TypeSpec<Model>& EntitySpec() {
  // Built once and never destroyed, so that it outlives every user.
  static const auto* spec = new entity::TypeSpec<Model>(entity::NewTypeSpec<Model>(
      "Solution Add-On Task", "Solution Add-On task.", "solutions_add_on_task", "quorix", "1.0.0",
      json::Parse(embedded::instance_task_entity_schema())));
  return *spec;
}

}  // namespace zandrel::instance::task
