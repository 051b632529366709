/*
 * Binds the element's create, remove, clean and upgrade functions to the SpecIvra type, gathering
 * them in one handler set that is moved into the registration.
 */
#include "elements/element/type.hpp"
#include "elements/ivra/common.hpp"

namespace zandrel::elements::ivra {

void Register(const element::TypeRegistration& registration) {
  element::Handlers<SpecIvra> handlers;
  handlers.create = Create;
  handlers.remove = Remove;
  handlers.clean = Clean;
  handlers.upgrade = Upgrade;
  handlers.commit_upgrade = CommitUpgrade;
  handlers.rollback_upgrade = RollbackUpgrade;
  registration.Register<SpecIvra>(std::move(handlers));
}

}  // namespace zandrel::elements::ivra
