/*
 * Builds the verb group by attaching one leaf command from the instance package and one from the
 * certificate package.
 */
#include "cmd/get/get.hpp"

#include "cmd/certificate/certificate.hpp"
#include "cmd/instance/get/get.hpp"

namespace zandrel::cmd::get {

std::shared_ptr<Command> NewCommand() {
  auto group = std::make_shared<Command>("get", "Display one or many resources.");
  group->AddCommand(instance::get::NewGetCommand());
  group->AddCommand(certificate::NewGetCommand());
  return group;
}

}  // namespace zandrel::cmd::get
