// The `bootstrap` command: prepares an Ostrane server for add-ons (see
// engine/bootstrap/context.hpp).
#pragma once

#include <memory>

#include "cmd/command.hpp"
#include "cmd/osn_client_options.hpp"

namespace zandrel::cmd::bootstrap {

struct Options : OsnClientOptions {
  // The connection option messages, together; nothing when they are sound.
  void Validate() const;
  void Run() const;
};

std::shared_ptr<Command> NewCommand();

}  // namespace zandrel::cmd::bootstrap
