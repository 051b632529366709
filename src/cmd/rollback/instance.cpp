/*
 * Rolls back an unfinished operation on a solution instance, using the upgrade code for the actual
 * work. Options::Run validates and lets RunInstanceOperation supply the Context; RealizeContext
 * then wraps it in an upgrade context.
 */
#include "cmd/rollback/instance.hpp"

#include "action/validate.hpp"
#include "cmd/instance/upgrade/upgrade.hpp"
#include "config/registry.hpp"
#include "solution/integrity.hpp"
#include "solution/manifest.hpp"

namespace zandrel::cmd::instance::rollback {

void Options::BindFlags(FlagSet& flags) {
  BindOsnFlags(flags);
  flags.String(&name, "name", config::GetString("name"), "Name of the instance to be created");
  flags.String(&encryption_key, "encryption-key", config::GetString("encryption-key"),
               "User defined key protecting sensitive data, the same key is also required by "
               "second day operations");
}

// A trigger failure ends validation at once, while flag messages are gathered and thrown together.
void Options::Validate() {
  const auto& manifest = ::zandrel::solution::GetLocalManifest();
  if (auto failure = action::ValidateTriggers(manifest)) throw *failure;
  Errors errs = NewErrorList();
  errs.AddErrors(ValidateOsnFlags());
  if (name.empty()) errs.Add("Flag name is required.");
  errs.ThrowIfAny();
}

void Options::Run() {
  Validate();
  RunInstanceOperation("rollback-instance",
                       [&](Context& context) { RealizeContext(context).Realize(); });
}

void RealizeContext::Realize() {
  ::zandrel::solution::ValidateIntegrityAndSignature();
  // The rollback context works on this local upgrade context, so the whole rollback must finish
  // within this call.
  upgrade::Context upgrade(context);
  upgrade::RollbackContext(upgrade).Realize();
}

std::shared_ptr<Command> NewRealizeCommand() {
  return NewInstanceCommand<Options>("Rollback existing solution instance operation");
}

}  // namespace zandrel::cmd::instance::rollback
