/*
 * Binds the kind's functions to the element operations and passes the table on under the spec
 * type; remove and clean share one function, which deletes the accounts.
 */
#include "elements/element/type.hpp"
#include "elements/serviceaccount/common.hpp"

namespace zandrel::elements::serviceaccount {

void Register(const element::TypeRegistration& registration) {
  element::Handlers<SpecServiceAccount> handlers;
  handlers.create = Create;
  handlers.remove = Remove;
  handlers.clean = Remove;
  handlers.upgrade = Upgrade;
  handlers.commit_upgrade = CommitUpgrade;
  handlers.rollback_upgrade = RollbackUpgrade;
  registration.Register<SpecServiceAccount>(std::move(handlers));
}

}  // namespace zandrel::elements::serviceaccount
