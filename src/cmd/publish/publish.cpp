/*
 * Builds the "publish" group command and hangs the instance publish command under it as its leaf.
 */
#include "cmd/publish/publish.hpp"

#include "cmd/instance/publish/publish.hpp"

namespace zandrel::cmd::publish {

std::shared_ptr<Command> NewCommand() {
  auto group = std::make_shared<Command>("publish", "Publish operation.");
  group->AddCommand(cmd::instance::publish::NewPublishCommand());
  return group;
}

}  // namespace zandrel::cmd::publish
