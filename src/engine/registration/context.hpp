// The solution context: what registration (`create solution`) and removal (`delete solution`) of
// the local add-on version share, and what the instance commands take over from a registration:
// the server's solution types, the solution entity of the add-on version, the local manifest and
// the solutions organization (the landing zone).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "engine/bootstrap/context.hpp"
#include "entity/entity.hpp"
#include "osn/client.hpp"
#include "solution/manifest.hpp"
#include "solution/org/org.hpp"
#include "solution/solution.hpp"

namespace zandrel::engine::registration {

// "<vendor>.<name>-<version>": names the solution entity and the catalog item of the ISO.
std::string AddonIdentifier(const solution::Manifest& manifest);

struct Context {
  explicit Context(osn::ClientPtr client);
  virtual ~Context() = default;

  // The logged-in client.
  osn::ClientPtr client;
  // Every server version of the solution type, newest first.
  entity::TypeList<solution::Solution> solution_types;
  // The solution entity of the add-on version and its payload, when found or created.
  std::optional<entity::Entity<solution::Solution>> solution_entity;
  std::optional<solution::Solution> solution;
  // The local manifest.
  solution::Manifest manifest;
  // The landing zone; both absent when the server has none.
  std::optional<solution::org::Organization> organization;
  std::optional<entity::Entity<solution::org::Organization>> organization_entity;

  // Finds the solution entity named by the add-on identifier among every version of the solution
  // type (the first one found); clears the entity and record when there is none.
  void LoadRemoteSolution();
  // Loads the landing zone unless it is held already (granting the rights of its type first,
  // unless `entitled`: this run granted them already); answers whether there is one.
  bool LoadSolutionsOrganization(bool entitled = false);
  // The catalog of the landing zone that uploads go to: the first one, in the record's order,
  // that carries every capability of the manifest. Fails with "solutions Organization does not
  // have catalogs" or "solutions Organization does not have catalog matching capabilities".
  solution::org::ResourceEntity FindOrganizationCatalog() const;
};

}  // namespace zandrel::engine::registration
