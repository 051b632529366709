/*
 * Prepares the server by granting rights to the current user's role and making sure the tool's
 * entity types exist. Realize runs the whole sequence, while RealizeSolution is also usable alone
 * and covers the types needed before instances. Type work goes through RealizeEntityType, which
 * calls back into GrantNamespaceRights.
 */
#include "engine/bootstrap/context.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#include "errors/errors.hpp"
#include "instance/entity_spec.hpp"
#include "instance/request/entity_spec.hpp"
#include "instance/saga/entity_spec.hpp"
#include "instance/task/entity_spec.hpp"
#include "osn/rde/types.hpp"
#include "osn/role/role.hpp"
#include "solution/base_rights.hpp"
#include "solution/integrity.hpp"
#include "solution/org/entity_spec.hpp"

namespace zandrel::engine::bootstrap {

void Context::Realize() const {
  // Spans the holds taken by the nested calls, so their grants can share one token renewal.
  osn::Client::RenewalHold hold(*client);
  try {
    RealizeSolution();
    RealizeEntityType(*this, instance::EntitySpec());
    EntitleSolutionOrganization();
    AssignAdditionalRights();
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  } catch (...) {
    // Reached only by something thrown that is not a std::exception.
    throw errors::WrapCurrent();
  }
}

void Context::KnowToolTypes() const {
  std::vector<std::string> nss_list;
  const std::string& vendor = solution::EntitySpec().GetVendor();
  for (const entity::TypeSpecBase* spec : std::initializer_list<const entity::TypeSpecBase*>{
           &solution::EntitySpec(), &instance::request::EntitySpec(), &instance::task::EntitySpec(),
           &instance::saga::EntitySpec(), &instance::EntitySpec(), &solution::org::EntitySpec()}) {
    // The request below takes a single vendor for the whole list, so a spec of another vendor is
    // left out and has to be found by its own look-up.
    if (spec->GetVendor() == vendor) nss_list.push_back(spec->GetNss());
  }
  osn::rde::FindTypesOfNamespaces(*client, vendor, nss_list);
}

std::optional<entity::Type<solution::Solution>> Context::RealizeSolution() const {
  osn::Client::RenewalHold hold(*client);
  // Comes before any type is touched, so an error thrown here leaves the server as it was.
  solution::ValidateIntegrityAndSignatureManifestOnlyOperation();
  KnowToolTypes();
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

}  // namespace zandrel::engine::bootstrap
