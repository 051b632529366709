/*
 * Prepares a server for add-ons by realizing the entity types and then granting rights to the
 * current user's role. Realize runs the whole sequence, while RealizeSolution covers the integrity
 * check and four of the types and returns the solution type. The client and the token flag held by
 * the context are shared by the grant steps.
 */
#include "cmd/bootstrap/context.hpp"

#include "errors/errors.hpp"
#include "instance/entity_spec.hpp"
#include "instance/request/entity_spec.hpp"
#include "instance/saga/entity_spec.hpp"
#include "instance/task/entity_spec.hpp"
#include "osn/role/role.hpp"
#include "solution/base_rights.hpp"
#include "solution/integrity.hpp"
#include "solution/org/entity_spec.hpp"

namespace zandrel::cmd::bootstrap {

void Context::Realize() const {
  // Spans all the steps below. RealizeSolution takes a hold of its own on the same client, so the
  // two overlap here.
  osn::Client::RenewalHold hold(*client);
  try {
    RealizeSolution();
    RealizeEntityType(*this, instance::EntitySpec());
    EntitleSolutionOrganization();
    AssignAdditionalRights();
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  } catch (...) {
    // Covers exceptions not derived from std::exception, so that these leave wrapped as well.
    throw errors::WrapCurrent();
  }
}

std::optional<entity::Type<solution::Solution>> Context::RealizeSolution() const {
  osn::Client::RenewalHold hold(*client);
  // Comes before the first type is realized, so a failed check stops the call before it has
  // changed the server.
  solution::ValidateIntegrityAndSignatureManifestOnlyOperation();
  std::optional<entity::Type<solution::Solution>> solution_type =
      RealizeEntityType(*this, solution::EntitySpec());
  RealizeEntityType(*this, instance::request::EntitySpec());
  RealizeEntityType(*this, instance::task::EntitySpec());
  RealizeEntityType(*this, instance::saga::EntitySpec());
  return solution_type;
}

void Context::EntitleSolutionOrganization() const {
  logging::Trace("Looking for Solutions Organization");
  GrantNamespaceRights(solution::org::EntitySpec());
}

void Context::AssignAdditionalRights() const {
  logging::Trace("Granting additional permissions to the operational user");
  osn::role::AssignRightsByFilterToCurrentUserRole(
      *client, solution::SolutionsServiceAccountBaseRights(), invalidate_access_token);
}

void Context::GrantNamespaceRights(const entity::TypeSpecBase& spec) const {
  osn::role::AssignRightsByNamespaceToCurrentUserRole(*client, spec.GetTypeNamespace(),
                                                      invalidate_access_token);
}

}  // namespace zandrel::cmd::bootstrap
