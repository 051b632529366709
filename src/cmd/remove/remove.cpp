#include "cmd/remove/remove.hpp"

#include "cmd/solution/delete.hpp"
// After the solution headers: their unqualified "instance::" would find cmd::instance.
#include "cmd/instance/remove/remove.hpp"
#include "solution/manifest.hpp"

namespace zandrel::cmd::remove {

std::shared_ptr<Command> NewCommand() {
  auto group = std::make_shared<Command>("delete", "Delete resources.");
  group->AddCommand(cmd::solution::NewDeleteCommand());
  // The "instance" leaf binds one option per input of the local add-on, so the group cannot be
  // built without a readable manifest; its error ends the construction of the command tree.
  zandrel::solution::GetLocalManifest();
  group->AddCommand(cmd::instance::remove::NewDeleteCommand());
  return group;
}

}  // namespace zandrel::cmd::remove
