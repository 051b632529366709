// What every instance command shares: its flags and their checks, the start of its server part,
// the no-key road's invocation and the element steps. The operation itself runs through the
// driver (engine/driver.hpp).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "analytics/analytics.hpp"
#include "cmd/command.hpp"
#include "cmd/execution_context.hpp"
#include "cmd/instance/input_options.hpp"
#include "cmd/osn_client_options.hpp"
#include "engine/activity.hpp"
#include "engine/context.hpp"
#include "entity/entity.hpp"
#include "errors/errors.hpp"
#include "instance/tracking.hpp"
#include "osn/rde/entity.hpp"
#include "solution/manifest.hpp"

namespace zandrel::cmd::instance {

// The options of an instance command: the server flags, the execution context, the inputs, the
// instance's name and the user's encryption key.
struct InstanceOptions : OsnClientOptions, ExecutionContext, InputOptions {
  std::string name;
  std::string encryption_key;

  // The server flags, the inputs (those marked deleted, or the others) and --name with
  // --encryption-key.
  void BindInstanceFlags(FlagSet& flags, bool deleted_inputs);
  // Checks the local add-on's trigger actions, the server flags, the name and the inputs against
  // `definitions`; on success the bound inputs are replaced by the parsed ones. Every problem is
  // reported at once. Without `check_values` the values are only parsed (an upgrade decides
  // later which inputs it takes).
  void ValidateInstanceOptions(const ::zandrel::solution::InputList& definitions,
                               bool check_values = true);
  // --name and --encryption-key, for commands that bind the rest of their flags themselves.
  void BindNameFlag(FlagSet& flags);
  void BindEncryptionKeyFlag(FlagSet& flags);
  // The server flags, --name and --encryption-key: the flags of a command without inputs.
  void BindNameAndKeyFlags(FlagSet& flags);
  // The server flags' problems and a missing name, for the caller to add its own to and throw.
  Errors ValidateNameFlags() const;
  // The command's server part: a client for "<operation>-<name>", the context of the instance,
  // `work` on it, and the session ended whatever the outcome.
  void RunInstanceOperation(const std::string& operation,
                            const std::function<void(engine::Context&)>& work);
};

// A leaf command `use` whose options (an InstanceOptions with BindFlags and Run) are bound once
// and whose execution context is taken before it runs.
template <class Options>
std::shared_ptr<Command> NewLeafCommand(const std::string& use, const std::string& short_help,
                                        std::shared_ptr<Options> options) {
  auto command = std::make_shared<Command>(use, short_help);
  options->BindFlags(command->Flags());
  command->SetPreRun([options](Command& owner, Command& executed, const Args& args) {
    TearDownPersistentPreRunE(owner, executed, args);
    options->BindExecutionContext();
  });
  command->SetRun([options](Command&, const Args&) { options->Run(); });
  return command;
}

// The leaf "instance" of a verb.
template <class Options>
std::shared_ptr<Command> NewInstanceCommand(const std::string& short_help) {
  return NewLeafCommand("instance", short_help, std::make_shared<Options>());
}

// --- Checks ---

// Throws the first problem of the local add-on's trigger actions.
void ValidateLocalTriggers();

// The version of the add-on the instance runs (its prototype's stored manifest); "solution %s of
// instance '%s' has no manifest" when none is stored.
std::string PrototypeVersion(const engine::Context& context);
// "solution instance %s was created with version %s while current version is %s" unless the
// instance runs the local add-on's version.
void ValidateInstanceVersion(const engine::Context& context);
// The no-key road needs a server that runs operations itself (10.4.1 or later) and a user: the
// solutions service account must always give the key.
void ValidateInvocationAllowed(const engine::Context& context);
// "solutions landing zone is required for solution %s" (the registered solution's id) when no
// solutions organization was loaded and an element of the manifest needs one.
void ValidateLandingZone(const engine::Context& context);
// "instance '%s' has a pending upgrade operation" while the upgrade marker is on the instance:
// an operation that empties the transaction log would lose the upgrade's steps.
void ValidateNoPendingUpgrade(const engine::Context& context);

// --- The no-key road ---

// The arguments of an invocation: "operation", "name", "trace" or "debug" as the log level asks,
// and every given input as "input-" + its declared name.
osn::rde::Arguments InvocationArguments(const engine::Context& context,
                                        const std::string& operation);
// "trace" or "debug" as the log level asks: the server's run logs as much as this one.
void AddLogLevelArgument(osn::rde::Arguments& arguments);
// Invokes `behavior` on `entity` and follows the server's run to its end; a server that starts
// no task gives `failure` (already formatted).
template <class T>
void InvokeAndTrack(engine::Context& context, entity::Entity<T>& entity,
                    const std::string& behavior, const osn::rde::Arguments& arguments,
                    const std::string& failure) {
  auto task = entity.InvokeBehavior(behavior, arguments);
  if (!task) throw errors::New(failure);
  ::zandrel::instance::TrackBehaviorInvocation(context.client, context.manifest->vendor,
                                               context.manifest->name, context.instance_name,
                                               task->id, &entity, behavior);
}

// --- Steps ---

// Adds `activity` unless it is null (a trigger activity with no matching trigger).
void AppendIfAny(engine::ActivityList& list, engine::ActivityPtr activity);
// Realizes the element through its kind, with its state in the record going "IN_PROGRESS" and
// then "READY".
engine::ActivityPtr NewCreateElementActivity(std::string identifier, engine::Context& context,
                                             ::zandrel::solution::Element element);
// Removes the element through its kind and drops its state from the record; an element with no
// state in the record was never created, or is removed already, and is skipped.
engine::ActivityPtr NewDeleteElementActivity(std::string identifier, engine::Context& context,
                                             ::zandrel::solution::Element element);
// Stores the given inputs in the instance's bag, the secure ones ciphered; null values are left
// out. Nothing is saved.
void StoreInputs(engine::Context& context);

// --- The start of an operation ---

// Loads what an operation on an existing instance needs: the local manifest checked, the
// solution and its instance types, the instance and the solutions organization. Without an
// instance it warns "Instance '%s' does not exist for solution %s" and returns false.
bool LoadExistingInstance(engine::Context& context);

}  // namespace zandrel::cmd::instance
