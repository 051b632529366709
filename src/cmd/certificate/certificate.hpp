// `get certificates`: prints the certificate chain a server presents on its TLS port, without
// logging in and without verifying it, so that a user can inspect it and hand it back to the
// tool as trusted certificates (--certificate, --certificate-file).
#pragma once

#include <memory>
#include <string>

#include "cmd/command.hpp"

namespace zandrel::cmd::certificate {

struct GetOptions {
  std::string host;
  int port = 443;
  // A file that receives the same PEM text; empty for none.
  std::string output;

  // --host, --port (443 when the configured one reads as 0) and --output/-o, defaults from the
  // configuration keys of the same names.
  void BindFlags(FlagSet& flags);
  // "Flag host is required." and "Flag port must be between 1 and 65535.", together.
  void Validate() const;
  void Run() const;
};

std::shared_ptr<Command> NewGetCommand();

}  // namespace zandrel::cmd::certificate
