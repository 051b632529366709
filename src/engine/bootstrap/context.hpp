// Preparing a server for add-ons: the tool's own entity types exist on the server, and the role
// of the calling user holds the rights the tool's work needs. The `bootstrap` command does all of
// it; the solution and instance commands build a Context with flags of their own and call the
// step they need before they read or write the tool's entities, so that they also work on a
// server that was never bootstrapped.
//
//   engine::bootstrap::Context context{client, /*invalidate_access_token=*/true,
//                                      /*skip_create_types=*/false};
//   std::optional<entity::Type<solution::Solution>> type = context.RealizeSolution();
#pragma once

#include <optional>

#include "entity/entity.hpp"
#include "entity/type_spec.hpp"
#include "logging/logging.hpp"
#include "osn/client.hpp"
#include "solution/entity_spec.hpp"

namespace zandrel::engine::bootstrap {

// Built by value for one call, never stored.
struct Context {
  // The logged-in server client.
  osn::ClientPtr client;
  // When a grant added rights to the user's role, the client logs out and in again, so that the
  // new rights take effect in the same run (once for the grants of one call, before the client's
  // next request after it).
  bool invalidate_access_token = false;
  // Only look types up: a type missing on the server is not created and yields no type.
  bool skip_create_types = false;

  // The whole preparation: RealizeSolution, the instance type, EntitleSolutionOrganization,
  // AssignAdditionalRights; the first failure is thrown (anything not of the error model
  // wrapped into it).
  void Realize() const;
  // Checks the local package (manifest-only, once per process), then makes sure of the solution,
  // request, task and transaction-log types in that order; answers the solution type (none when
  // skip_create_types is set and it is missing).
  std::optional<entity::Type<solution::Solution>> RealizeSolution() const;
  // Lists the versions of all the tool's own types in one request, for the look-ups that follow.
  void KnowToolTypes() const;
  // Grants the rights of the solutions organization's type namespace; the type itself is never
  // looked up or created.
  void EntitleSolutionOrganization() const;
  // Grants the base rights of the solutions service account that the role lacks.
  void AssignAdditionalRights() const;

  // Grants the rights of a type namespace ("urn:tarvex:type:<vendor>:<nss>").
  void GrantNamespaceRights(const entity::TypeSpecBase& spec) const;
};

// Makes sure the server has the type spec's own version of the type, with the namespace's
// rights granted before the lookup and again after a creation. Answers the server type, or none
// when skip_create_types is set and the version is missing. Other versions of the type are left
// alone.
template <typename T>
std::optional<entity::Type<T>> RealizeEntityType(const Context& context,
                                                 const entity::TypeSpec<T>& spec) {
  // The namespace grants and the type definitions in between do not use the granted rights:
  // one renewal of the token serves them all, before the client's next other request.
  osn::Client::RenewalHold hold(*context.client);
  logging::Tracef("Looking for {} type", spec.GetName());
  context.GrantNamespaceRights(spec);
  entity::TypeList<T> remote = spec.GetRemoteTypes(context.client);
  entity::Type<T> local = spec.GetLocalType(context.client);
  std::optional<entity::Type<T>> found = remote.FindByVersion(local.Version());
  if (found) {
    logging::WithFields({{"version", found->VersionText()}})
        .Debugf("Found existing {} type", spec.GetName());
    return found;
  }
  if (context.skip_create_types) return std::nullopt;
  logging::WithFields({{"version", local.VersionText()}}).Infof("Creating {} type", spec.GetName());
  local.Realize();
  // The type's rights exist only now that the type does.
  context.GrantNamespaceRights(spec);
  return local;
}

}  // namespace zandrel::engine::bootstrap
