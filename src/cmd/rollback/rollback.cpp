#include "cmd/rollback/rollback.hpp"

namespace zandrel::cmd::rollback {

std::shared_ptr<Command> NewCommand() {
  auto group = std::make_shared<Command>("rollback", "Rollback last failed operation.");
  return group;
}

}  // namespace zandrel::cmd::rollback
