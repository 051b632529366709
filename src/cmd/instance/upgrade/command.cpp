/*
 * Binds the command's options and starts the upgrade: Run checks the inputs against the local
 * manifest, then performs the realization inside one instance operation.
 */
#include "cmd/instance/upgrade/command.hpp"

#include "cmd/instance/upgrade/upgrade.hpp"
#include "cmd/next_steps.hpp"
#include "config/registry.hpp"
#include "solution/manifest.hpp"

namespace zandrel::cmd::instance::upgrade {

void RealizeOptions::BindFlags(FlagSet& flags) {
  BindInstanceFlags(flags, /*deleted_inputs=*/false);
  flags.String(&iso_path, "iso", config::GetString("iso"), "Path to the Solution ISO file");
}

void RealizeOptions::Validate() {
  ValidateInstanceOptions(::zandrel::solution::GetLocalManifest().inputs.FilterForNotDeleted(),
                          /*check_values=*/false);
}

void RealizeOptions::Run() {
  Validate();
  RunInstanceOperation("upgrade-instance", [&](engine::Context& context) {
    NoteWayOutOnFailure(context, [&] {
      // This wrapper must outlive RealizeContext, which works on it by reference; leaving the
      // scope, also by an exception, takes its hooks off the instance again.
      Context upgrade(context);
      RealizeContext(upgrade, iso_path).Realize();
    });
  });
}

std::shared_ptr<Command> NewUpgradeCommand() {
  return NewInstanceCommand<RealizeOptions>("Upgrade existing solution instance");
}

}  // namespace zandrel::cmd::instance::upgrade
