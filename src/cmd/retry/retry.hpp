// The verb group "retry".
#pragma once

#include <memory>

#include "cmd/command.hpp"

namespace zandrel::cmd::retry {

// The group command; its leaves ("instance" with "upgrade" and "rollback") are added by the
// instance commands.
std::shared_ptr<Command> NewCommand();

}  // namespace zandrel::cmd::retry
