#include "cmd/cancel/cancel.hpp"

namespace zandrel::cmd::cancel {

std::shared_ptr<Command> NewCommand() {
  auto group = std::make_shared<Command>("cancel", "Cancel resources.");
  return group;
}

}  // namespace zandrel::cmd::cancel
