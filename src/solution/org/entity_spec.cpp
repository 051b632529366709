#include "solution/org/entity_spec.hpp"

namespace zandrel::solution::org {

const entity::TypeSpec<Organization>& EntitySpec() {
  // Built once and never destroyed, so that it outlives every user.
  static const auto* spec = new entity::TypeSpec<Organization>(
      entity::NewTypeSpec<Organization>("Solutions Organization", "Solutions Organization.",
                                        "solutions_organization", "quorix", "", std::nullopt));
  return *spec;
}

}  // namespace zandrel::solution::org
