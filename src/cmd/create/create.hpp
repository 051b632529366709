// The verb group "create".
#pragma once

#include <memory>

#include "cmd/command.hpp"

namespace zandrel::cmd::create {

// The group command; its leaves ("solution", "instance") are added by the solution and instance
// commands.
std::shared_ptr<Command> NewCommand();

}  // namespace zandrel::cmd::create
