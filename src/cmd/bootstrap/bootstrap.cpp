/*
 * Connects the command line to the bootstrap engine. Building the command binds the connection
 * options to its flags; running it checks them, creates the client and realizes the engine's
 * context inside a reported session. Failures on that path leave the command wrapped.
 */
#include "cmd/bootstrap/bootstrap.hpp"

#include "engine/bootstrap/context.hpp"
#include "errors/errors.hpp"

namespace zandrel::cmd::bootstrap {

void Options::Validate() const {
  Errors errs = NewErrorList();
  errs.AddErrors(ValidateOsnFlags());
  errs.ThrowIfAny();
}

void Options::Run() const {
  Validate();
  // A caller who may not list the server's cells can still prepare it.
  osn::ClientPtr client = CreateOsnClientAllowCellVersionForbidden("bootstrap");
  RunReportedSession("bootstrap", *client, [&] {
    engine::bootstrap::Context{client, false, false}.Realize();
  });
}

std::shared_ptr<Command> NewCommand() {
  auto options = std::make_shared<Options>();
  auto command =
      std::make_shared<Command>("bootstrap", "Bootstrap Ostrane with Solutions Add-On platform");
  options->BindOsnFlags(command->Flags());
  // The captured pointer keeps the options alive as long as the command, because the flags write
  // into them during parsing.
  command->SetRun([options](Command&, const Args&) {
    try {
      options->Run();
    } catch (const std::exception& e) {
      throw errors::Wrap(e);
    }
  });
  return command;
}

}  // namespace zandrel::cmd::bootstrap
