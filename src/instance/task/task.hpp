// Task entities: the progress record of one step of an instance operation. A task belongs to a
// request (by the request's own identifier), may have child tasks that name their parent's
// entity id, and ends once, as "success" or "error". Tasks are created unresolved and resolved
// when they finish.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "entity/entity.hpp"
#include "errors/errors.hpp"
#include "instance/task/entity_spec.hpp"
#include "json/binding.hpp"
#include "osn/client.hpp"
#include "utils/clock.hpp"

namespace zandrel::instance::task {

// "running", "success" or "error".
using Status = std::string;
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusSuccess = "success";
inline constexpr const char* kStatusError = "error";

// How long Await waits for a task, and how often it looks.
inline constexpr utils::Duration kAwaitLimit = std::chrono::hours(5);
inline constexpr utils::Duration kAwaitDelay = std::chrono::seconds(5);

struct Model {
  std::string task_id;     // a random UUID: the task's own identifier
  std::string request_id;  // the owning request's own identifier ("addonRequestId")
  std::string solution_name;
  std::string solution_vendor;
  std::string instance_name;
  std::string parent_id;  // a child task's parent: the parent's entity id
  std::string operation;  // the step's progress text
  Status status;
  bool ready = false;  // true once completed successfully
  std::string error;
  std::string started_by;
  std::string started_on;    // RFC 3339, UTC
  std::string completed_on;  // RFC 3339, UTC; empty while running
  json::Json data = json::Json::object();

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("addonTaskId", &Model::task_id), json::F("addonTaskRequestId", &Model::request_id),
        json::F("addonTaskSolutionName", &Model::solution_name),
        json::F("addonTaskSolutionVendor", &Model::solution_vendor),
        json::F("addonTaskInstanceName", &Model::instance_name),
        json::F("parentId", &Model::parent_id, json::kOmitEmpty),
        json::F("operation", &Model::operation), json::F("status", &Model::status),
        json::F("ready", &Model::ready, json::kOmitEmpty),
        json::F("error", &Model::error, json::kOmitEmpty), json::F("startedBy", &Model::started_by),
        json::F("startedOn", &Model::started_on),
        json::F("completedOn", &Model::completed_on, json::kOmitEmpty),
        json::F("data", &Model::data));
  }
};

class Task;
using TaskPtr = std::shared_ptr<Task>;

// The handle of one task entity. Used by one thread at a time.
class Task {
 public:
  Task(osn::ClientPtr client, entity::Entity<Model> entity);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // The record as last read or written. A deleted handle throws.
  const Model& Object() const { return Entity().Object(); }
  // The server's id and name of the entity.
  const std::string& Identifier() const { return Entity().Identifier(); }
  const std::string& Name() const { return Entity().Name(); }
  const std::string& Operation() const { return Object().operation; }
  const std::string& Status() const { return Object().status; }
  bool IsRunning() const { return Object().status == kStatusRunning; }
  bool HasSucceeded() const { return Object().status == kStatusSuccess; }
  bool HasFailed() const { return Object().status == kStatusError; }
  bool HasCompleted() const { return HasSucceeded() || HasFailed(); }
  // True once Delete has removed the entity.
  bool IsDeleted() const { return !entity_.has_value(); }
  const entity::Entity<Model>& Entity() const;
  const osn::ClientPtr& GetClient() const { return client_; }

  // Merges the keys of `data` (a JSON object) into the record's data and writes the record; an
  // absent or empty object writes nothing.
  void SetData(const json::Json& data);
  // "success": written, then resolved (whatever the entity's state; its failure is thrown).
  void Complete();
  // "error" with the error's verbose text; resolved when still unresolved, ignoring the outcome.
  void Fail(const errors::NodePtr& err);
  // Complete without an error, Fail with one.
  void Finish(const errors::NodePtr& err);
  // Removes the entity (resolving an unresolved one first); the handle holds no entity after.
  void Delete();
  void Reload();
  // A child task of this task, made through this task's type version and client.
  TaskPtr NewTask(const std::string& operation, const json::Json& data = nullptr);
  // Waits, behind a progress tracker with the task's operation as message, until the task has
  // finished: every 5 seconds for up to 5 hours. A failed task fails with
  // "'<operation>':'<status>'".
  void Await();

 private:
  entity::Entity<Model>& MutableEntity();

  osn::ClientPtr client_;
  std::optional<entity::Entity<Model>> entity_;
};

// Task handles; the finding functions answer them oldest first.
class Collection : public std::vector<TaskPtr> {
 public:
  using std::vector<TaskPtr>::vector;
  // Sorts by the time in "startedOn" (texts that are no time first), ascending unless
  // `descending`; equal times keep their order.
  void SortByStartedDate(bool descending);
};

// A top-level task of a request, running and unresolved, started by the client's user.
TaskPtr NewTask(const osn::ClientPtr& client, const std::string& vendor,
                const std::string& solution_name, const std::string& instance_name,
                const std::string& request_id, const std::string& operation,
                const json::Json& data = nullptr);
// The tasks of every server version of the type matching the filter, oldest first.
Collection FindTasks(const osn::ClientPtr& client, const std::string& filter);
Collection FindInstanceTasks(const osn::ClientPtr& client, const std::string& vendor,
                             const std::string& solution_name, const std::string& instance_name);
// The tasks of the request with that own identifier ("addonRequestId").
Collection FindRequestTasks(const osn::ClientPtr& client, const std::string& request_id);
// Delete every task of the instance, oldest first; the first failure stops and is thrown.
void DeleteAllInstanceTasks(const osn::ClientPtr& client, const std::string& vendor,
                            const std::string& solution_name, const std::string& instance_name);
// Fail every running task of the instance (or of one request) with `err`, oldest first; the
// first failure stops and is thrown.
void FailAllRunningInstantTasks(const osn::ClientPtr& client, const std::string& vendor,
                                const std::string& solution_name, const std::string& instance_name,
                                const errors::NodePtr& err);
void FailAllRunningRequestTasks(const osn::ClientPtr& client, const std::string& request_id,
                                const errors::NodePtr& err);

}  // namespace zandrel::instance::task
