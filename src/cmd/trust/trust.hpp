// `trust`: makes the server trust the vendor of the local add-on by adding the package's
// signing certificate to the server's certificate library. The solution and instance commands
// refuse an add-on whose vendor the server does not trust.
#pragma once

#include <memory>

#include "cmd/command.hpp"
#include "cmd/osn_client_options.hpp"
#include "osn/client.hpp"

namespace zandrel::cmd::trust {

struct Options : OsnClientOptions {
  // The connection option messages, together; nothing when they are sound.
  void Validate() const;
  void Run() const;
};

struct Context {
  osn::ClientPtr client;

  // Reads certificate.pem, checks the package (manifest-only, once per process) and adds the
  // signing certificate unless the library already vouches for it. Anything thrown that is not
  // of the error model is wrapped into it.
  void Realize() const;
};

std::shared_ptr<Command> NewCommand();

}  // namespace zandrel::cmd::trust
