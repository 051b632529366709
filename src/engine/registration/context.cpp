/*
 * Finds the server records that registration and removal work on and keeps each as a pair: the
 * entity handle and a separate copy of its payload. The manifest must be set before the add-on or
 * a catalog is looked up, and the organization loaded before a catalog is chosen. A missing record
 * is an ordinary result of the loads, while a missing catalog throws.
 */
#include "engine/registration/context.hpp"

#include <fmt/format.h>

#include "engine/bootstrap/context.hpp"
#include "errors/errors.hpp"
#include "logging/logging.hpp"
#include "osn/rde/filter.hpp"
#include "solution/org/entity_spec.hpp"

namespace zandrel::engine::registration {

// Creation and lookup share this format, so changing it would hide existing registrations: vendor
// "v", name "n", version "1.0" give "v.n-1.0".
std::string AddonIdentifier(const solution::Manifest& manifest) {
  return fmt::format("{}.{}-{}", manifest.vendor, manifest.name, manifest.version);
}

Context::Context(osn::ClientPtr c) : client(c), solution_types(&solution::EntitySpec(), c) {}

void Context::LoadRemoteSolution() {
  const std::string name = AddonIdentifier(manifest);
  logging::WithFields({{"name", name}}).Trace("Looking for Solution Add-On");
  // The identifier is taken literally: a "*" or "," in a vendor or add-on name must not widen
  // the lookup to other add-ons.
  auto found = solution_types.FindEntities("name==" + osn::rde::EscapeFilterValue(name));
  // Only an exact name match may count, whatever the filter let through, because the first entry
  // left is taken.
  std::erase_if(found, [&](const auto& e) { return e.Name() != name; });
  if (found.empty()) {
    logging::WithFields({{"name", name}}).Debug("Solution Add-On does not exist");
    // Clearing both drops an earlier find; RealizeSolution creates an entity when none is held.
    solution_entity.reset();
    solution.reset();
    return;
  }
  solution_entity.emplace(std::move(found.front()));
  solution = solution_entity->Object();
  logging::WithFields({{"name", name}, {"status", solution->status}})
      .Debug("Found existing Solution Add-On");
}

bool Context::LoadSolutionsOrganization(bool entitled) {
  // A held organization is not read again; an absent one is looked up on each call.
  if (organization) return true;
  if (!entitled) {
    bootstrap::Context{client, /*invalidate_access_token=*/true, /*skip_create_types=*/false}
        .EntitleSolutionOrganization();
  }
  auto types = solution::org::EntitySpec().GetRemoteTypes(client);
  if (types.empty()) return false;
  auto found = types[0].FindEntities("");
  if (found.empty()) {
    organization.reset();
    organization_entity.reset();
    logging::Debug("Solutions Organization does not exist");
    return false;
  }
  organization_entity.emplace(std::move(found.front()));
  organization = organization_entity->Object();
  logging::WithFields({{"id", organization->id}, {"name", organization->name}})
      .Debug("Found Solutions Organization");
  return true;
}

solution::org::ResourceEntity Context::FindOrganizationCatalog() const {
  if (!organization || organization->catalogs.empty()) {
    throw errors::New("solutions Organization does not have catalogs");
  }
  // With catalogs carrying {a}, {a, b} and {a, b, c} and a manifest asking for a and b, the second
  // is returned.
  auto matching =
      solution::org::FilterEntitiesWithCapabilities(organization->catalogs, manifest.capabilities);
  if (matching.empty()) {
    throw errors::New("solutions Organization does not have catalog matching capabilities");
  }
  return matching.front();
}

}  // namespace zandrel::engine::registration
