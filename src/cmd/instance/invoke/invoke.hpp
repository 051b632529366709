// `invoke <operation> instance`: runs one of the add-on's day-2 operations on an instance. With an
// encryption key the tool runs the operation's action itself, as a one-step activity list under a
// request of its own, leaving the instance's status alone; without one the server runs it.
#pragma once

#include <memory>
#include <string>

#include "cmd/command.hpp"
#include "cmd/instance/operation.hpp"
#include "engine/activity.hpp"
#include "engine/context.hpp"
#include "solution/manifest.hpp"

namespace zandrel::cmd::instance::invoke {

struct Options : InstanceOptions {
  ::zandrel::solution::Operation operation;
  std::string iso_path;

  // The server flags, one option per input of the operation, --name, --encryption-key, --iso.
  void BindFlags(FlagSet& flags, const ::zandrel::solution::InputList& inputs);
  // Replaces the bound inputs by the parsed ones.
  void Validate();
  void Run();
};

class RealizeContext {
 public:
  RealizeContext(engine::Context& context, ::zandrel::solution::Operation operation,
                 std::string iso_path)
      : context(context), operation(std::move(operation)), iso_path(std::move(iso_path)) {}

  void Realize();
  void ValidateInstanceInvocation();
  void InvokeRemotelyInstanceOperation();
  void ValidateInstance();
  void ValidateInstanceFromCli();
  void ValidateInstanceFromAgent();
  void InvokeLocallyInstanceOperation();

  engine::Context& context;
  ::zandrel::solution::Operation operation;
  std::string iso_path;
};

// The "instance" command of one operation.
std::shared_ptr<Command> NewInstanceCommand(const ::zandrel::solution::Operation& operation);

}  // namespace zandrel::cmd::instance::invoke
