/*
 * Implements the command that registers the local solution. The options are validated before a
 * client is created, and the registration engine then does the work inside a reported session.
 */
#include "cmd/solution/create.hpp"

#include "config/registry.hpp"
#include "engine/registration/create.hpp"
#include "errors/errors.hpp"

namespace zandrel::cmd::solution {

// --- Options ---

void CreateOptions::BindFlags(FlagSet& flags) {
  BindOsnFlags(flags);
  flags.String(&iso_path, "iso", config::GetString("iso"), "Path to the Solution ISO file");
}

void CreateOptions::Validate() const {
  Errors errs = NewErrorList();
  errs.AddErrors(ValidateOsnFlags());
  errs.ThrowIfAny();
}

void CreateOptions::Run() const {
  Validate();
  osn::ClientPtr client = CreateOsnClient("create-solution");
  RunReportedSession("solution.create", *client, [&] {
    engine::registration::CreateContext(client, {iso_path, owner}).Realize();
  });
}

// The callbacks share ownership of the options that the flags write into.
std::shared_ptr<Command> NewCreateCommand() {
  auto options = std::make_shared<CreateOptions>();
  auto command = std::make_shared<Command>("solution", "Create solution Add-On in Ostrane");
  options->BindFlags(command->Flags());
  // Binding happens before Run because the registration takes the owner from the options along
  // with the ISO path.
  command->SetPreRun([options](Command& owner, Command& executed, const Args& args) {
    TearDownPersistentPreRunE(owner, executed, args);
    options->BindExecutionContext();
  });
  command->SetRun([options](Command&, const Args&) { options->Run(); });
  return command;
}

}  // namespace zandrel::cmd::solution
