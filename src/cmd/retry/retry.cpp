#include "cmd/retry/retry.hpp"

namespace zandrel::cmd::retry {

std::shared_ptr<Command> NewCommand() {
  auto group = std::make_shared<Command>("retry", "Retry operation.");
  return group;
}

}  // namespace zandrel::cmd::retry
