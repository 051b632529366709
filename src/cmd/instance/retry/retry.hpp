// `retry instance` (with `retry instance upgrade` and `retry instance rollback`): runs the last
// failed operation of an instance again, with the inputs its request stored. The operation goes
// on where it stopped, skipping the steps its log records as done. Without an encryption key the
// server is asked to do it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/command.hpp"
#include "cmd/instance/operation.hpp"
#include "engine/context.hpp"
#include "instance/request/request.hpp"

namespace zandrel::cmd::instance::retry {

// The request words of the operations a sub-command restricts the choice to.
inline constexpr const char* kOperationUpgrade = "upgrade";
inline constexpr const char* kOperationRollback = "rollback";

struct Options : InstanceOptions {
  // Empty for `retry instance`; "upgrade" or "rollback" for the sub-commands.
  ::zandrel::instance::request::Operation operation;

  void BindFlags(FlagSet& flags);
  void Validate();
  void Run();
};

class RealizeContext {
 public:
  RealizeContext(engine::Context& context, ::zandrel::instance::request::Operation operation)
      : context(context), operation(std::move(operation)) {}

  void Realize();
  void ValidateInstance();
  void ValidateInstanceInvocation();
  void RetryInstance();
  void InvokeRetryInstance();

  engine::Context& context;
  ::zandrel::instance::request::Operation operation;

 private:
  ::zandrel::instance::request::RequestPtr RetryRequest() const;
  // The checks both roads share: a history, no running entry, something to retry.
  void ValidateRetryHistory();
};

// From the newest request back: a success ends the search with none; the first failed request
// (of `operation`, when one is given) is the answer; running requests are passed over.
::zandrel::instance::request::RequestPtr FindRetryRequest(
    const ::zandrel::instance::request::Collection& requests,
    const ::zandrel::instance::request::Operation& operation);
// What is reported when nothing can be retried: "cannot retry last failed operation", or
// "cannot retry operation '<operation>'" for a restricted choice.
std::string NothingToRetryMessage(const ::zandrel::instance::request::Operation& operation);

// Runs an operation again on a context whose inputs are the failed request's.
using Rerun = std::function<void(engine::Context& context)>;
// The re-run of a request word ("create", "delete", "upgrade", "rollback"); null for any other.
Rerun FindRerun(const ::zandrel::instance::request::Operation& operation);

std::shared_ptr<Command> NewRetryCommand();
std::shared_ptr<Command> NewRetryUpgradeCommand();
std::shared_ptr<Command> NewRetryRollbackCommand();

}  // namespace zandrel::cmd::instance::retry
