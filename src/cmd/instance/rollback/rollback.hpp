// `rollback instance`: undoes an upgrade of an instance that failed before its commit step.
#pragma once

#include <memory>
#include <string>

#include "cmd/command.hpp"
#include "cmd/instance/operation.hpp"
#include "engine/context.hpp"

namespace zandrel::cmd::instance::rollback {

// No add-on inputs: a rollback takes none.
struct Options : InstanceOptions {
  void BindFlags(FlagSet& flags);
  void Validate();
  void Run();
};

class RealizeContext {
 public:
  explicit RealizeContext(engine::Context& context) : context(context) {}
  void Realize();

  engine::Context& context;
};

std::shared_ptr<Command> NewRealizeCommand();

}  // namespace zandrel::cmd::instance::rollback
