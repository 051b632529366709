// Activities and the activity list: an instance operation as an ordered list of steps, run
// against the instance's transaction log so that a re-run skips what is done and resumes the
// step that failed, with one task entity per visible step, a cancellation check between steps,
// and a rollback mode that undoes steps strictly from the head of the log.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "instance/saga/saga.hpp"

namespace zandrel::engine {

class Context;

class Activity {
 public:
  virtual ~Activity() = default;
  // The key of the step's log entry: the same in a run and its re-run, unique in one list.
  virtual std::string GetIdentifier() const = 0;
  // The progress text and the operation of the step's task; empty: neither.
  virtual std::string GetOperation() const = 0;
  // Carries the step out (its rollback, in a rollback list). Failures are thrown.
  virtual void Run() = 0;
};

using ActivityPtr = std::shared_ptr<Activity>;

class ActivityList : public std::vector<ActivityPtr> {
 public:
  using std::vector<ActivityPtr>::vector;

  // Runs the steps in order; the first failure is thrown and later steps are not started.
  void Execute(Context& context) const;
  // Rolls the steps back in list order (newest first), each one at the head of the log.
  void ExecuteRollback(Context& context) const;
  // The steps without a "success" entry in the transaction.
  ActivityList FilterOutSuccessfulActivities(const instance::saga::Transaction* transaction) const;
  // The steps that have an entry, in any status.
  ActivityList FilterOutNotExecutedActivities(const instance::saga::Transaction* transaction) const;
};

}  // namespace zandrel::engine
