/*
 * Binds the role handlers to the element operations and registers them for SpecRole; remove and
 * clean share one handler, so a change to Remove affects both.
 */
#include "elements/role/role.hpp"

namespace zandrel::elements::role {

void Register(const element::TypeRegistration& registration) {
  element::Handlers<SpecRole> handlers;
  handlers.create = Create;
  handlers.remove = Remove;
  handlers.clean = Remove;  // the same for roles
  handlers.upgrade = Upgrade;
  handlers.commit_upgrade = CommitUpgrade;
  handlers.rollback_upgrade = RollbackUpgrade;
  handlers.publish_to_tenants = PublishToTenants;
  registration.Register<SpecRole>(std::move(handlers));
}

}  // namespace zandrel::elements::role
