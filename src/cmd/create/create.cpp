#include "cmd/create/create.hpp"

#include "cmd/instance/create/create.hpp"
#include "cmd/solution/create.hpp"
#include "solution/manifest.hpp"

namespace zandrel::cmd::create {

std::shared_ptr<Command> NewCommand() {
  auto group = std::make_shared<Command>("create", "Create resources.");
  group->AddCommand(cmd::solution::NewCreateCommand());
  // The "instance" leaf binds one option per input of the local add-on, so the group cannot be
  // built without a readable manifest; its error ends the construction of the command tree.
  zandrel::solution::GetLocalManifest();
  group->AddCommand(cmd::instance::create::NewCreateCommand());
  return group;
}

}  // namespace zandrel::cmd::create
