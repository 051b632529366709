#include "instance/request/entity_spec.hpp"

#include "embedded/instance_request_entity_schema.hpp"
#include "json/binding.hpp"

namespace zandrel::instance::request {

const entity::TypeSpec<Model>& EntitySpec() {
  // Built once and never destroyed, so that it outlives every user.
  static const auto* spec = new entity::TypeSpec<Model>(entity::NewTypeSpec<Model>(
      "Solution Add-On Request", "Solution Add-On request.", "solutions_add_on_request", "quorix",
      "1.0.0", json::Parse(embedded::instance_request_entity_schema())));
  return *spec;
}

}  // namespace zandrel::instance::request
