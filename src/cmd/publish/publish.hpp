// The verb group "publish".
#pragma once

#include <memory>

#include "cmd/command.hpp"

namespace zandrel::cmd::publish {

// The group command; its leaves ("instance") is added by the instance commands.
std::shared_ptr<Command> NewCommand();

}  // namespace zandrel::cmd::publish
