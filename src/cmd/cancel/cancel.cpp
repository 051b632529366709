/*
 * Builds the cancel group around a single leaf, which the instance command's own module supplies.
 */
#include "cmd/cancel/cancel.hpp"

#include "cmd/instance/cancel/cancel.hpp"

namespace zandrel::cmd::cancel {

std::shared_ptr<Command> NewCommand() {
  auto group = std::make_shared<Command>("cancel", "Cancel resources.");
  group->AddCommand(cmd::instance::cancel::NewCancelCommand());
  return group;
}

}  // namespace zandrel::cmd::cancel
