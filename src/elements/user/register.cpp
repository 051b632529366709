/*
 * Binds the user kind's lifecycle operations to their handlers; remove and clean share one
 * function, so both disable and delete the accounts on record.
 */
#include "elements/element/type.hpp"
#include "elements/user/common.hpp"

namespace zandrel::elements::user {

void Register(const element::TypeRegistration& registration) {
  element::Handlers<SpecUser> handlers;
  handlers.create = Create;
  handlers.remove = Remove;
  handlers.clean = Remove;
  handlers.upgrade = Upgrade;
  handlers.commit_upgrade = CommitUpgrade;
  handlers.rollback_upgrade = RollbackUpgrade;
  registration.Register<SpecUser>(std::move(handlers));
}

}  // namespace zandrel::elements::user
