// The verb group "get".
#pragma once

#include <memory>

#include "cmd/command.hpp"

namespace zandrel::cmd::get {

// The group command with its leaves "instances" (alias "instance") and "certificates" (alias
// "certificate").
std::shared_ptr<Command> NewCommand();

}  // namespace zandrel::cmd::get
