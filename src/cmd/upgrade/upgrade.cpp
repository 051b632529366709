#include "cmd/upgrade/upgrade.hpp"

#include "cmd/instance/upgrade/command.hpp"
#include "solution/manifest.hpp"
namespace zandrel::cmd::upgrade {

std::shared_ptr<Command> NewCommand() {
  auto group = std::make_shared<Command>("upgrade", "Upgrade resources.");
  // The "instance" leaf binds one option per input of the local add-on, so the group cannot be
  // built without a readable manifest; its error ends the construction of the command tree.
  zandrel::solution::GetLocalManifest();
  group->AddCommand(cmd::instance::upgrade::NewUpgradeCommand());
  return group;
}

}  // namespace zandrel::cmd::upgrade
