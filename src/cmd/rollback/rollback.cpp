/*
 * Builds the "rollback" group command and attaches the instance rollback command as its single
 * leaf.
 */
#include "cmd/rollback/rollback.hpp"

#include "cmd/instance/rollback/rollback.hpp"

namespace zandrel::cmd::rollback {

std::shared_ptr<Command> NewCommand() {
  auto group = std::make_shared<Command>("rollback", "Rollback last failed operation.");
  group->AddCommand(cmd::instance::rollback::NewRealizeCommand());
  return group;
}

}  // namespace zandrel::cmd::rollback
