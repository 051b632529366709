// The verb group "retry".
#pragma once

#include <memory>

#include "cmd/command.hpp"

namespace zandrel::cmd::retry {

// The group command with its leaf "instance" (which has "upgrade" and "rollback").
std::shared_ptr<Command> NewCommand();

}  // namespace zandrel::cmd::retry
