// The verb group "upgrade".
#pragma once

#include <memory>

#include "cmd/command.hpp"

namespace zandrel::cmd::upgrade {

// The group command; its leaves ("instance") is added by the instance commands.
std::shared_ptr<Command> NewCommand();

}  // namespace zandrel::cmd::upgrade
