#include "cmd/instance/upgrade/history.hpp"

#include <fmt/format.h>

#include "cmd/instance/operation.hpp"
#include "errors/errors.hpp"

namespace zandrel::cmd::instance::upgrade {

namespace inst = ::zandrel::instance;

namespace {

// The failed upgrade is the newest completed operation: running entries and failed entries of
// other operations (an earlier failed rollback) are passed over.
bool FailedUpgradeIsNewest(const inst::RequestList& requests) {
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    if (!it->HasCompleted()) continue;
    if (it->HasFailed() && it->operation != inst::kOperationUpgrade) continue;
    return it->HasFailed() && it->operation == inst::kOperationUpgrade;
  }
  return false;
}

}  // namespace

void ValidateHistory(const ::zandrel::cmd::instance::Context& context, HistoryRoad road,
                     const std::string& operation, const std::string& verb) {
  const inst::Instance& record = *context.instance;
  const std::string& name = record.name;
  const bool rollback = operation == inst::kOperationRollback;
  if (road == HistoryRoad::kInvocation) {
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
  if (record.requests.empty()) throw errors::Newf("instance {} is in unexpected state", name);
  if (road != HistoryRoad::kAgent) {
    if (const inst::Request* running = record.requests.FindFirstRunning()) {
      throw errors::Newf("instance has a running operation '{}'", running->operation);
    }
  }
  for (const auto& entry : record.requests) {
    if (entry.operation == inst::kOperationDelete) {
      throw errors::Newf("cannot {} partially deleted instance", verb);
    }
  }
  if (road != HistoryRoad::kAgent) {
    const inst::Request* created = record.requests.FindLastByOperation(inst::kOperationCreate);
    if (created != nullptr && created->status != inst::kStatusReady) {
      throw errors::Newf("cannot {} partially created instance", verb);
    }
    if (rollback && !FailedUpgradeIsNewest(record.requests)) {
      throw errors::Newf("instance '{}' must be in failed state to rollback", name);
    }
    return;
  }
  const inst::Request* last = record.requests.Last();
  if (last->status != inst::kStatusPending) {
    throw errors::Newf("expected instance '{}' request status to be {} but was {}", name,
                       inst::kStatusPending, last->status);
  }
  if (last->operation != operation) {
    throw errors::Newf("expected instance '{}' operation to be {} but was {}", name, operation,
                       last->operation);
  }
}

}  // namespace zandrel::cmd::instance::upgrade
