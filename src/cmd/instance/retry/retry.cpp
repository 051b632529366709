/*
 * Finds the last failed operation of an instance and runs it again. The chosen request supplies
 * the operation's name and its encrypted inputs; the inputs are decrypted into the engine context,
 * and the name selects a function that starts that operation's own Realize on the same context.
 * Without an encryption key, the retry is sent to the server instead. Both roads use the same
 * request search, so a sub-command's restriction to upgrade or rollback applies to each.
 */
#include "cmd/instance/retry/retry.hpp"

#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "cmd/next_steps.hpp"
#include "errors/errors.hpp"
#include "logging/logging.hpp"
#include "solution/integrity.hpp"
// After the instance headers: the command headers name their own namespaces.
#include "cmd/instance/create/create.hpp"
#include "cmd/instance/remove/remove.hpp"
#include "cmd/instance/rollback/rollback.hpp"
#include "cmd/instance/upgrade/upgrade.hpp"

namespace zandrel::cmd::instance::retry {

namespace sol = ::zandrel::solution;

namespace req = ::zandrel::instance::request;

namespace {

// Retry has no scope flags, so the scope comes from the instance record. When none is stored, the
// creation runs with an empty tenant list and all_tenants false.
void RerunCreate(engine::Context& context) {
  std::string tenants;
  bool all_tenants = false;
  if (context.instance && context.instance->scope) {
    tenants = context.instance->scope->TenantNames();
    all_tenants = context.instance->scope->all_tenants;
  }
  create::RealizeContext(context, /*iso=*/"", tenants, all_tenants, /*upgrade=*/false).Realize();
}

// Enters the delete command's full Realize, so its own checks run again after those of the retry.
void RerunDelete(engine::Context& context) { remove::RealizeContext(context).Realize(); }

// An upgrade resumes from the instance's upgrade state marker, in a new upgrade context.
void RerunUpgrade(engine::Context& context) {
  // Kept as a named local because the realization below works on it until it returns.
  upgrade::Context upgrading(context);
  upgrade::RealizeContext(upgrading, /*iso_path=*/"").Realize();
}

void RerunRollback(engine::Context& context) { rollback::RealizeContext(context).Realize(); }

// Works for an options type with an operation member. The word is set before the command takes the
// options over, since Run later passes it to RealizeContext.
template <class O>
std::shared_ptr<Command> NewLeaf(const std::string& use, const std::string& short_help,
                                 const std::string& operation) {
  auto options = std::make_shared<O>();
  options->operation = operation;
  return NewLeafCommand(use, short_help, std::move(options));
}

}  // namespace

// For a history of a successful "create" and then a failed "upgrade", an empty operation or
// "upgrade" finds the failure, while "rollback" finds nothing.
req::RequestPtr FindRetryRequest(const req::Collection& requests, const req::Operation& operation) {
  return operation.empty() ? requests.FindLastFailed()
                           : requests.FindLastFailedByOperation(operation);
}

std::string NothingToRetryMessage(const req::Operation& operation) {
  if (operation.empty()) return "cannot retry last failed operation";
  return fmt::format("cannot retry operation '{}'", operation);
}

// A failed operation with no entry here, such as "publish", can still be picked by the search;
// RetryInstance then refuses it by name. An operation becomes retryable by adding its function
// here.
Rerun FindRerun(const req::Operation& operation) {
  if (operation == "create") return RerunCreate;
  if (operation == "delete") return RerunDelete;
  if (operation == kOperationUpgrade) return RerunUpgrade;
  if (operation == kOperationRollback) return RerunRollback;
  return nullptr;
}

// --- Options -------------------------------------------------------------------------------------

void Options::BindFlags(FlagSet& flags) { BindNameAndKeyFlags(flags); }

// Add-on inputs are neither bound nor parsed, because RetryInstance takes them from the failed
// request.
void Options::Validate() {
  ValidateLocalTriggers();
  ValidateNameFlags().ThrowIfAny();
}

void Options::Run() {
  Validate();
  RunInstanceOperation("retry-instance", [&](engine::Context& context) {
    NoteWayOutOnFailure(context, [&] { RealizeContext(context, operation).Realize(); });
  });
}

// --- Realization ---------------------------------------------------------------------------------

void RealizeContext::Realize() {
  analytics::RunReported("instance.retry", std::nullopt, context.client.get(), [&] {
    if (!LoadExistingInstance(context)) return;
    if (!context.encryption_key.empty()) {
      sol::ValidateIntegrityAndSignature();
      // Settling comes before the search for a failure, so the choice rests on the final status of
      // finished requests.
      context.SettleCompletedRequests();
      ValidateInstance();
      RetryInstance();
      return;
    }
    ValidateInstanceInvocation();
    InvokeRetryInstance();
  });
}

// Searches anew at each call, so validation and the rerun both go by the current history.
req::RequestPtr RealizeContext::RetryRequest() const {
  return FindRetryRequest(context.requests, operation);
}

void RealizeContext::ValidateRetryHistory() {
  // Must come before the search, which passes over running requests: with a failed "create"
  // followed by a running "delete", the search alone would offer the create while the delete is
  // still going on.
  context.ValidateNoRunningOperation();
  if (!RetryRequest()) throw errors::New(NothingToRetryMessage(operation));
}

void RealizeContext::ValidateInstance() {
  if (!context.properties->ValidateEncryption()) {
    throw errors::Newf("invalid encryption key for instance '{}'", context.instance_name);
  }
  if (context.instance->requests.empty()) {
    throw errors::Newf("instance '{}' is in unexpected state", context.instance_name);
  }
  // The service account carrying a handed-over retry finds the instance "PENDING" by design.
  if (!context.has_instance_ownership) return;
  ValidateRetryHistory();
}

// Asks for the same history as the local road but has no key to verify, and applies the history
// checks without looking at ownership.
void RealizeContext::ValidateInstanceInvocation() {
  ValidateInvocationAllowed(context);
  if (context.instance->requests.empty()) {
    throw errors::Newf("instance '{}' is in unexpected state", context.instance_name);
  }
  ValidateRetryHistory();
}

void RealizeContext::RetryInstance() {
  req::RequestPtr failed = RetryRequest();
  // Not a mere repetition of ValidateRetryHistory: a caller without instance ownership skips that
  // check, so this is the first place where a missing failure is caught for it.
  if (!failed) throw errors::New(NothingToRetryMessage(operation));
  // Decryption needs the declared inputs of the loaded manifest as well as the key, which
  // ValidateInstance has already checked.
  json::Json inputs =
      engine::DecryptInputs(failed->Inputs(), context.manifest->inputs, context.encryption_key);
  engine::InputCollection::Values values;
  for (const auto& [name, value] : inputs.items()) values.emplace(name, value);
  // Replaces whatever inputs the context had, so the rerun sees the failed request's values. It
  // must happen before the rerun is called.
  context.inputs = engine::InputCollection(std::move(values));
  Rerun rerun = FindRerun(failed->Operation());
  if (!rerun) throw errors::Newf("cannot retry operation '{}'", failed->Operation());
  rerun(context);
}

void RealizeContext::InvokeRetryInstance() {
  // The words follow the command line: "retry instance" alone, or "retry instance upgrade" when
  // restricted.
  std::string words = "retry instance";
  if (!operation.empty()) words += " " + operation;
  osn::rde::Arguments arguments = InvocationArguments(context, words);
  // Sent for each retry, whatever the operation, with the version of the local manifest.
  arguments["upgrade-to-version"] = context.manifest->version;
  // When no scope is stored, both keys are left out instead of being sent empty.
  if (context.instance->scope) {
    arguments["scope"] = context.instance->scope->TenantNames();
    arguments["scope-all"] = context.instance->scope->all_tenants;
  }
  logging::Debug("Invoking retry operation");
  InvokeAndTrack(
      context, *context.entity_instance, "invoke", arguments,
      fmt::format("failed to retry last operation for instance '{}'", context.instance_name));
}

// --- Commands ------------------------------------------------------------------------------------

std::shared_ptr<Command> NewRetryCommand() {
  // The parent is runnable itself, with an empty operation meaning no restriction; the two
  // children differ from it just in their operation word.
  auto command =
      NewLeaf<Options>("instance", "Retry the last failed solution instance operation", "");
  command->AddCommand(NewRetryUpgradeCommand());
  command->AddCommand(NewRetryRollbackCommand());
  return command;
}

std::shared_ptr<Command> NewRetryUpgradeCommand() {
  return NewLeaf<Options>("upgrade", "Retry the last failed solution instance upgrade operation",
                          kOperationUpgrade);
}

std::shared_ptr<Command> NewRetryRollbackCommand() {
  return NewLeaf<Options>("rollback", "Retry the last failed solution instance rollback operation",
                          kOperationRollback);
}

}  // namespace zandrel::cmd::instance::retry
