/*
 * Builds the "retry" group command and adds the instance retry command as its child.
 */
#include "cmd/retry/retry.hpp"

#include "cmd/instance/retry/retry.hpp"

namespace zandrel::cmd::retry {

std::shared_ptr<Command> NewCommand() {
  auto group = std::make_shared<Command>("retry", "Retry operation.");
  group->AddCommand(cmd::instance::retry::NewRetryCommand());
  return group;
}

}  // namespace zandrel::cmd::retry
