#include "instance/entity_spec.hpp"

#include "embedded/instance_entity_schema.hpp"
#include "json/binding.hpp"

namespace zandrel::instance {

const entity::TypeSpec<Instance>& EntitySpec() {
  // Built once and never destroyed, so that it outlives every user.
  static const auto* spec = new entity::TypeSpec<Instance>(entity::NewTypeSpec<Instance>(
      "Solution Add-On EntityInstance", "Solution Add-On instance.", "solutions_add_on_instance",
      "quorix", "1.0.0", json::Parse(embedded::instance_entity_schema()),
      {entity::RealizeActivityBehavior("invoke", 18000)}));
  return *spec;
}

}  // namespace zandrel::instance
