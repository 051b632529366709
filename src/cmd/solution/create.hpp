// `create solution`: registers the local add-on version on the server through the engine's
// registration (engine/registration/create.hpp).
#pragma once

#include <memory>
#include <string>

#include "cmd/command.hpp"
#include "cmd/execution_context.hpp"
#include "cmd/osn_client_options.hpp"

namespace zandrel::cmd::solution {

struct CreateOptions : OsnClientOptions, ExecutionContext {
  // The --iso option; empty: no upload.
  std::string iso_path;

  // The connection options, then --iso.
  void BindFlags(FlagSet& flags);
  // The connection option messages, together; the ISO path is checked by the upload.
  void Validate() const;
  void Run() const;
};

// The leaf "solution" of `create`.
std::shared_ptr<Command> NewCreateCommand();

}  // namespace zandrel::cmd::solution
