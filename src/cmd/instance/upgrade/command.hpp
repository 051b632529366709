// `upgrade instance`: moves an instance of the local add-on to the local add-on's version.
#pragma once

#include <memory>
#include <string>

#include "cmd/command.hpp"
#include "cmd/instance/operation.hpp"

namespace zandrel::cmd::instance::upgrade {

struct RealizeOptions : InstanceOptions {
  std::string iso_path;

  void BindFlags(FlagSet& flags);
  // Replaces the bound inputs by the parsed ones; which are required is decided later.
  void Validate();
  void Run();
};

std::shared_ptr<Command> NewUpgradeCommand();

}  // namespace zandrel::cmd::instance::upgrade
