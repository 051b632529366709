/*
 * Binds the handlers of the rights-bundle kind to the operations of the element dispatch; clean
 * runs the same Remove as a removal, so both delete the recorded bundles.
 */
#include "elements/right/right.hpp"

namespace zandrel::elements::right {

void Register(const element::TypeRegistration& registration) {
  element::Handlers<SpecRightsBundle> handlers;
  handlers.create = Create;
  handlers.remove = Remove;
  handlers.clean = Remove;
  handlers.upgrade = Upgrade;
  handlers.commit_upgrade = CommitUpgrade;
  handlers.rollback_upgrade = RollbackUpgrade;
  handlers.publish_to_tenants = PublishToTenants;
  registration.Register<SpecRightsBundle>(std::move(handlers));
}

}  // namespace zandrel::elements::right
