// The "invoke" group: one command per day-2 operation of the local add-on, each with an
// "instance" command that runs the operation on an instance.
#pragma once

#include <memory>

#include "cmd/command.hpp"
#include "solution/manifest.hpp"

namespace zandrel::cmd::invoke {

// The group, built from the local manifest (whose error is thrown).
std::shared_ptr<Command> NewCommand();

// The command of one operation: named after it, the operation's description as short text,
// holding the "instance" command that runs it.
std::shared_ptr<Command> NewOperationInstance(const solution::Operation& operation);

}  // namespace zandrel::cmd::invoke
