#include "cmd/get/get.hpp"

namespace zandrel::cmd::get {

std::shared_ptr<Command> NewCommand() {
  auto group = std::make_shared<Command>("get", "Display one or many resources.");
  return group;
}

}  // namespace zandrel::cmd::get
