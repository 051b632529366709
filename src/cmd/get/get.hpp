// The verb group "get".
#pragma once

#include <memory>

#include "cmd/command.hpp"

namespace zandrel::cmd::get {

// The group command; its leaves ("instances", alias "instance"; "certificates", alias
// "certificate") are added by the commands that list instances and fetch certificates.
std::shared_ptr<Command> NewCommand();

}  // namespace zandrel::cmd::get
