/*
 * Decides from an instance's record and request history whether an upgrade or rollback may start,
 * and throws on the first rule that is broken. The encryption key is tested before the state of
 * the requests. A run that owns the instance and a hand-over must not find a partly created
 * instance, while an agent run needs the pending request that was prepared for it.
 */
#include "cmd/instance/upgrade/history.hpp"

#include <fmt/format.h>

#include "cmd/instance/operation.hpp"
#include "errors/errors.hpp"

namespace zandrel::cmd::instance::upgrade {

namespace inst = ::zandrel::instance;

void ValidateHistory(engine::Context& context, HistoryRoad road, const std::string& operation,
                     const std::string& verb) {
  const inst::Instance& record = *context.instance;
  const std::string& name = record.name;
  const bool rollback = operation == inst::kOperationRollback;
  if (road == HistoryRoad::kInvocation) {
    // The upgrade is handed over when no key was given, so there is none to test.
    ValidateInvocationAllowed(context);
  } else if (!context.properties || !context.properties->ValidateEncryption()) {
    if (road == HistoryRoad::kCli) {
      throw errors::Newf("invalid encryption key for instance '{}'", name);
    }
    throw errors::Newf(
        "invalid encryption key for instance '{}' found by solutions service account", name);
  }
  if (road == HistoryRoad::kAgent && record.status != inst::kStatusPending) {
    throw errors::Newf("expected instance '{}' status to be {} but was {}", name,
                       inst::kStatusPending, record.status);
  }
  // Must precede the reads below: the result of Last() is dereferenced without a null test.
  if (record.requests.empty()) throw errors::Newf("instance {} is in unexpected state", name);
  // A rerun from the command line resumes its own operation when the run behind it is gone.
  if (road != HistoryRoad::kAgent) {
    context.ValidateNoRunningOperation(road == HistoryRoad::kCli ? operation : "");
  }
  if (record.requests.IsPartlyDeleted()) {
    throw errors::Newf("cannot {} partially deleted instance", verb);
  }
  if (road != HistoryRoad::kAgent) {
    if (record.requests.IsPartlyCreated()) {
      throw errors::Newf("cannot {} partially created instance", verb);
    }
    // An upgrade skips this test; a rollback needs a failed upgrade to return from.
    if (rollback && record.requests.FindNewestFailedUpgrade() == nullptr) {
      throw errors::Newf("instance '{}' must be in failed state to rollback", name);
    }
    // The pending request checked below exists only for an operation the server prepared.
    return;
  }
  const inst::Request* last = record.requests.Last();
  if (record.requests.FindPending() == nullptr) {
    throw errors::Newf("expected instance '{}' request status to be {} but was {}", name,
                       inst::kStatusPending, last->status);
  }
  if (last->operation != operation) {
    throw errors::Newf("expected instance '{}' operation to be {} but was {}", name, operation,
                       last->operation);
  }
}

}  // namespace zandrel::cmd::instance::upgrade
