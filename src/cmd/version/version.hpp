// The "version" command: the build facts of this program.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "cmd/command.hpp"

namespace zandrel::cmd::version {

struct Options {
  bool verbose = false;

  // Writes the SDK, runtime, schema and environment lines, and with `verbose` the release notes.
  void Run(std::ostream& out) const;
};

std::shared_ptr<Command> NewCommand();

}  // namespace zandrel::cmd::version
