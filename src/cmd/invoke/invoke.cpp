/*
 * Builds a command tree from the local manifest: NewCommand adds one child per manifest operation
 * through NewOperationInstance, which hangs the instance command beneath it, so a manifest without
 * operations gives a group with no children.
 */
#include "cmd/invoke/invoke.hpp"

#include "cmd/instance/invoke/invoke.hpp"

namespace zandrel::cmd::invoke {

std::shared_ptr<Command> NewOperationInstance(const solution::Operation& operation) {
  auto command = std::make_shared<Command>(operation.name, operation.description);
  command->AddCommand(cmd::instance::invoke::NewInstanceCommand(operation));
  return command;
}

std::shared_ptr<Command> NewCommand() {
  const solution::Manifest& manifest = solution::GetLocalManifest();
  auto group = std::make_shared<Command>("invoke", "Invoke add-on operation.");
  for (const auto& operation : manifest.operations) {
    group->AddCommand(NewOperationInstance(operation));
  }
  return group;
}

}  // namespace zandrel::cmd::invoke
