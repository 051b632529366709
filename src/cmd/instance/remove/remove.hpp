// `delete instance`: removes an instance of the local add-on. With an encryption key the tool
// removes the elements itself, last first, between their delete triggers, and then the instance
// entity with its requests, tasks and log; without one the server does it and the tool follows.
// No transaction log is kept: a rerun walks the whole list, and removed elements have no state.
#pragma once

#include <memory>
#include <string>

#include "cmd/command.hpp"
#include "cmd/instance/operation.hpp"
#include "engine/activity.hpp"
#include "engine/context.hpp"

// "delete" is a keyword; the command's folder and namespace carry the verb group's name.
namespace zandrel::cmd::instance::remove {

struct Options : InstanceOptions {
  void BindFlags(FlagSet& flags);
  // Replaces the bound inputs by the parsed ones.
  void Validate();
  void Run();
};

class RealizeContext {
 public:
  explicit RealizeContext(engine::Context& context) : context(context) {}

  void Realize();
  void ValidateInstance();
  void ValidateInstanceFromCli();
  void ValidateInstanceFromAgent();
  void ValidateInstanceInvocation();
  void InvokeDeleteInstance();
  void DeleteInstance();
  void LoadDeleteInputs();
  engine::ActivityList BuildActivities();

  engine::Context& context;
};

std::shared_ptr<Command> NewDeleteCommand();

}  // namespace zandrel::cmd::instance::remove
