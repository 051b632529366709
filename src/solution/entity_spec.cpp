#include "solution/entity_spec.hpp"

#include "embedded/solution_entity_schema.hpp"
#include "json/binding.hpp"

namespace zandrel::solution {

const entity::TypeSpec<Solution>& EntitySpec() {
  // Built once and never destroyed, so that it outlives every user.
  static const auto* spec = new entity::TypeSpec<Solution>(entity::NewTypeSpec<Solution>(
      "Solution Add-On", "Solution Add-On configuration state.", "solutions_add_on", "quorix",
      "1.0.0", json::Parse(embedded::solution_entity_schema()),
      {entity::RealizeActivityBehavior("realize", 3600),
       entity::RealizeActivityBehavior("createInstance", 18000)}));
  return *spec;
}

}  // namespace zandrel::solution
