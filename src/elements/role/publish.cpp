// PublishToTenants: only global roles are published.
#include "elements/role/place.hpp"
#include "errors/errors.hpp"

namespace zandrel::elements::role {

void PublishToTenants(element::Context& ctx, SpecRole& spec) {
  if (!spec.global || !spec.publish) return;
  Place place = Place::Of(spec, ctx);
  // Looked up by name on the server, not through the element's records, so an instance that holds
  // no record of the role can still publish it.
  std::optional<osn::role::Role> found = place.FindByName(*ctx.client, spec.name);
  if (!found) throw errors::Newf("global role '{}' does not exist", spec.name);
  PublishRole(ctx, spec, place, found->reference.id);
}

}  // namespace zandrel::elements::role
