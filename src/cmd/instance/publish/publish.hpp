// `publish instance`: makes the scoped parts of an instance (the elements whose kind has a scope)
// available to the tenants of the instance's new scope. With an encryption key the tool runs it
// itself as a logged list of activities framed by the add-on's PreScope and PostScope triggers,
// so a rerun after a failure skips the steps done; without one the server runs it.
#pragma once

#include <memory>
#include <string>

#include "cmd/command.hpp"
#include "cmd/instance/operation.hpp"
#include "engine/activity.hpp"
#include "engine/context.hpp"

namespace zandrel::cmd::instance::publish {

struct Options : InstanceOptions {
  std::string scope;
  bool scope_all = false;

  void BindFlags(FlagSet& flags);
  void Validate();
  void Run();
};

class PublishContext {
 public:
  PublishContext(engine::Context& context, std::string scope, bool scope_all)
      : context(context), scope(std::move(scope)), scope_all(scope_all) {}

  void Realize();
  void ValidateInstanceInvocation();
  void InvokePublishInstance();
  void ValidateInstance();
  void PublishInstance();
  engine::ActivityList BuildActivities();

  engine::Context& context;
  std::string scope;
  bool scope_all = false;

 private:
  // Publish refuses, on both roads, what it would damage: an instance under upgrade, or one
  // whose creation has not ended READY.
  void ValidatePublishable();
};

std::shared_ptr<Command> NewPublishCommand();

}  // namespace zandrel::cmd::instance::publish
