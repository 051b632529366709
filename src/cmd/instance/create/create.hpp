// `create instance`: installs an instance of the local add-on. With an encryption key the tool
// runs the creation itself as a logged list of activities, so that a rerun after a failure goes on
// where it stopped; without one it asks the server to run it and follows the invocation.
#pragma once

#include <memory>
#include <string>

#include "cmd/command.hpp"
#include "cmd/instance/operation.hpp"
#include "engine/activity.hpp"
#include "engine/context.hpp"

namespace zandrel::cmd::instance::create {

struct Options : InstanceOptions {
  std::string iso_path;
  std::string scope;
  bool scope_all = false;
  bool upgrade_if_exist = false;

  void BindFlags(FlagSet& flags);
  // Replaces the bound inputs by the parsed ones.
  void Validate();
  void Run();
};

class RealizeContext {
 public:
  RealizeContext(engine::Context& context, std::string iso_path, std::string scope, bool scope_all,
                 bool upgrade_if_exist);

  void Realize();
  void InvokeCreateInstance();
  void RealizeInstance();
  engine::ActivityList BuildActivities();
  void ValidateInstance();
  void ValidateInstanceFromCli();
  void ValidateInstanceFromAgent();
  void ValidateInstanceInvocation();
  bool ValidateInstanceExists() const;

  engine::Context& context;
  std::string iso_path;
  std::string scope;
  bool scope_all = false;
  bool upgrade_if_exist = false;

 private:
  bool IsInstanceEligibleForUpgrade() const;
  void UpgradeExistingInstance();

  // The log of a creation run again with other inputs: emptied as the plan's last change before
  // its steps (building the list changes nothing on the server).
  ::zandrel::instance::saga::TransactionPtr stale_log_;
};

std::shared_ptr<Command> NewCreateCommand();

}  // namespace zandrel::cmd::instance::create
