/*
 * Starts a rollback by checking the add-on's integrity and then handing the engine context,
 * wrapped in an upgrade context, to the upgrade code's rollback.
 */
#include "cmd/instance/rollback/rollback.hpp"

#include "cmd/instance/upgrade/upgrade.hpp"
#include "cmd/next_steps.hpp"
#include "solution/integrity.hpp"
#include "solution/manifest.hpp"

namespace zandrel::cmd::instance::rollback {

void Options::BindFlags(FlagSet& flags) { BindNameAndKeyFlags(flags); }

void Options::Validate() {
  ValidateLocalTriggers();
  ValidateNameFlags().ThrowIfAny();
}

void Options::Run() {
  Validate();
  RunInstanceOperation("rollback-instance", [&](engine::Context& context) {
    NoteWayOutOnFailure(context, [&] { RealizeContext(context).Realize(); });
  });
}

void RealizeContext::Realize() {
  ::zandrel::solution::ValidateIntegrityAndSignature();
  // The variable may share the namespace's name: before "::" just namespaces and types are looked
  // up.
  upgrade::Context upgrade(context);
  upgrade::RollbackContext(upgrade).Realize();
}

std::shared_ptr<Command> NewRealizeCommand() {
  return NewInstanceCommand<Options>("Rollback existing solution instance operation");
}

}  // namespace zandrel::cmd::instance::rollback
