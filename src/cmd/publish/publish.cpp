#include "cmd/publish/publish.hpp"

namespace zandrel::cmd::publish {

std::shared_ptr<Command> NewCommand() {
  auto group = std::make_shared<Command>("publish", "Publish operation.");
  return group;
}

}  // namespace zandrel::cmd::publish
