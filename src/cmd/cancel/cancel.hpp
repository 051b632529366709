// The verb group "cancel".
#pragma once

#include <memory>

#include "cmd/command.hpp"

namespace zandrel::cmd::cancel {

// The group command with its leaf "instance".
std::shared_ptr<Command> NewCommand();

}  // namespace zandrel::cmd::cancel
