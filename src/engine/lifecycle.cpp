// The lifecycle of an instance operation on its records: the instance's status and history
// entry, the operation's request, and its transaction log.
#include <fmt/format.h>

#include "engine/context.hpp"
#include "json/time.hpp"
#include "logging/logging.hpp"
// Not "retry/retry.hpp": beside this file that names the retry command.
#include <retry/retry.hpp>
#include "utils/clock.hpp"
#include "utils/secrets.hpp"

namespace zandrel::engine {

namespace {

constexpr utils::Duration kCompleteRetryDelay = std::chrono::seconds(1);
constexpr utils::Duration kCompleteRetryLimit = std::chrono::seconds(30);

std::string NowText() { return json::FormatRfc3339Nano(utils::Now()); }

// What a record keeps of a failure: its message chain, without call stacks.
std::string FailureText(const errors::NodePtr& err) {
  return utils::MaskSecrets(err->Format(errors::Form::kFailure));
}

// The completion's change of a record.
void ApplyCompletion(instance::Instance& record, const errors::NodePtr& err,
                     const std::string& instance_name) {
  instance::Request* last = record.requests.Last();
  if (last == nullptr) {
    throw errors::Newf("instance {} does not have any requests", instance_name);
  }
  last->completed_on = NowText();
  if (err) {
    record.status = instance::kStatusFailed;
    last->status = instance::kStatusFailed;
    last->error = FailureText(err);
    for (auto& e : record.elements) {
      if (e.status == instance::kStatusInProgress) e.status = instance::kStatusFailed;
    }
  } else {
    record.status = instance::kStatusReady;
    last->status = instance::kStatusReady;
  }
}

// The completion's failure, with the operation's error as its cause.
[[noreturn]] void ThrowWithCause(const errors::NodePtr& err) {
  errors::ZandrelError wrapped = errors::WrapCurrent();
  if (err) wrapped.CausedBy(err);
  throw wrapped;
}

}  // namespace

// --- Operation lifecycle -----------------------------------------------------------------------

void Context::StartInstanceOperation(const std::string& operation, const std::string& status) {
  if (!instance) throw errors::Newf("instance '{}' does not exist", instance_name);
  instance::Instance record = *instance;
  if (record.solution_name.empty()) {
    record.solution_name = manifest->name;
    record.solution_vendor = manifest->vendor;
    record.solution_version = manifest->version;
  }
  const instance::Request* last = record.requests.Last();
  if ((record.status == instance::kStatusPending && last != nullptr) ||
      (last != nullptr && last->IsRunning() && last->operation == operation)) {
    // Handed over to this run, or the entry of a run that is gone, which this run resumes: the
    // entry stays the operation's own.
    record.status = status;
    record.requests.Last()->status = status;
  } else {
    record.status = status;
    record.requests.push_back(
        instance::Request{status, operation, "", execution.invocation_id, Owner(), NowText(), ""});
  }
  entity_instance->Update(std::move(record));
}

void Context::ClaimInstance() {
  if (!instance) throw errors::Newf("instance '{}' does not exist", instance_name);
  instance::Instance record = *instance;
  record.runtime = runtime;
  entity_instance->Update(std::move(record));
}

void Context::CompleteInstanceOperation(const errors::NodePtr& err,
                                        const std::function<void(instance::Instance&)>& also) {
  if (!instance) {
    // Nothing to mark: the operation ended before the instance existed.
    if (err) errors::Throw(err);
    return;
  }
  if (entity_instance->NotResolved()) {
    try {
      entity_instance->Resolve();
    } catch (...) {
      // The completion goes on; the server reports the state again at the next read.
    }
  }
  // A record found final was ended by someone else (a cancel that took this run for gone).
  auto final_status = [&]() {
    if (err) errors::Throw(err);
    if (instance->status == instance::kStatusFailed) {
      throw errors::Newf("instance '{}' was marked {} by another process while the operation ran",
                         instance_name, instance->status);
    }
  };
  if (instance->HasCompleted()) {
    final_status();
    return;
  }
  if (instance->requests.empty()) {
    throw errors::Newf("instance {} does not have any requests", instance_name);
  }
  const instance::Request* last = instance->requests.Last();
  errors::NodePtr outcome = err;
  if (last->operation == instance::kOperationDelete && !err) {
    try {
      entity_instance->DeleteWithRetry(/*invoke_hooks=*/false);
      DetachInstance();
      return;
    } catch (...) {
      outcome = errors::WrapCurrent().node();
    }
    if (InstanceEntityGone()) {
      // The removal was carried out; only its answer was lost.
      DetachInstance();
      return;
    }
    // The entity stays: it is marked failed, so that the deletion can be run again, and its
    // requests and log stay for that run.
  }
  bool found_final = false;
  try {
    ::zandrel::retry::New()
        .WithDelay(kCompleteRetryDelay)
        .WithLimit(kCompleteRetryLimit)
        .StartWithError([&] {
          if (found_final) return;
          if (instance->HasCompleted()) {
            found_final = true;
            return;
          }
          instance::Instance record = *instance;
          ApplyCompletion(record, outcome, instance_name);
          if (also) also(record);
          try {
            entity_instance->Update(std::move(record));
          } catch (...) {
            std::exception_ptr failure = std::current_exception();
            entity_instance->Reload();
            std::rethrow_exception(failure);
          }
        });
  } catch (...) {
    ThrowWithCause(outcome);
  }
  if (found_final) {
    final_status();
    return;
  }
  if (outcome) errors::Throw(outcome);
}

bool Context::InstanceEntityGone() const {
  if (!entity_instance) return true;
  try {
    osn::rde::GetEntity<instance::Instance>(*client, entity_instance->Identifier());
    return false;
  } catch (const std::exception& e) {
    return errors::StatusCodeOf(e) == 404;
  }
}

void Context::CompleteInvokeInstanceOperation(const errors::NodePtr& err) {
  if (!instance) {
    if (err) errors::Throw(err);
    return;
  }
  if (instance->HasCompleted()) {
    if (err) errors::Throw(err);
    return;
  }
  if (instance->requests.empty()) {
    throw errors::Newf("instance {} does not have any requests", instance_name);
  }
  instance::Request* last = instance->requests.Last();
  last->completed_on = NowText();
  if (err) {
    last->status = instance::kStatusFailed;
    last->error = FailureText(err);
    errors::Throw(err);
  }
  last->status = instance::kStatusReady;
}

void Context::CreateOperationRequest(const std::string& operation,
                                     const solution::InputList& definitions, int total_steps) {
  std::string owner = Owner();
  json::Json encrypted = EncryptInputs(inputs.ToJson(), definitions, encryption_key);
  auto created = instance::request::NewRequest(client, manifest->vendor, manifest->name,
                                               instance_name, operation, encrypted, owner,
                                               total_steps, execution.invocation_id);
  requests.push_back(created);
  request = created;
  has_request_ownership = true;
}

void Context::LoadTransaction() {
  transaction.reset();
  transaction =
      instance::saga::LoadTransaction(client, manifest->vendor, manifest->name, instance_name);
}

void Context::CommitTransaction(const errors::NodePtr& err) {
  if (!transaction) return;
  if (err) {
    auto head = transaction->Head();
    if (head && head->IsRunning()) head->Fail(err);
    return;
  }
  // Strictly from the head: an interrupted commit leaves a chain that still loads from the root.
  // A removal whose answer was lost may or may not have been carried out: the log is read again
  // as the server has it and the rest removed. A refusal the server answered stands.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    try {
      while (transaction->Count() > 0) transaction->Pop();
      return;
    } catch (const std::exception& e) {
      if (attempt >= kAttempts || errors::StatusCodeOf(e).has_value()) throw;
    }
    LoadTransaction();
  }
}

}  // namespace zandrel::engine
