// Server tasks: the record the server reports asynchronous work with, reading it, following it
// to its end with a progress tracker, and cancelling it.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "json/binding.hpp"
#include "osn/client.hpp"
#include "progress/progress.hpp"
#include "utils/clock.hpp"

namespace zandrel::osn::task {

struct Owner {
  std::string id;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("id", &Owner::id)); }
};

struct Error {
  std::string message;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("message", &Error::message));
  }
};

struct ResultReference {
  std::string href;
  std::string id;
  std::string type;
  std::string name;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("href", &ResultReference::href), json::F("id", &ResultReference::id),
        json::F("type", &ResultReference::type), json::F("name", &ResultReference::name));
  }
};

struct Result {
  std::string result_content;
  ResultReference result_reference;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("resultContent", &Result::result_content),
                           json::F("resultReference", &Result::result_reference));
  }
};

struct AwaitOptions;

struct Task {
  std::string id;  // its last 36 characters are the task's UUID
  std::string href;
  std::string operation;
  std::string operation_name;
  std::string status;  // queued, preRunning, running, success, error, aborted
  Owner owner;
  Error error;
  int progress = 0;  // percent
  Result result;

  bool HasSucceeded() const { return status == "success"; }
  bool HasFailed() const { return status == "error" || status == "aborted"; }
  bool IsRunning() const {
    return status == "queued" || status == "preRunning" || status == "running";
  }
  // The task as JSON.
  std::string ToString() const;

  // Fails at once with "'<operation>':'<status>'" for a failed task and returns a succeeded one
  // without a request; otherwise follows it (absent options: the task's operation name as
  // message, default limit and delay).
  Task Await(Client& client, const std::string& organization_id,
             const AwaitOptions* options = nullptr) const;
  // Asks the server to cancel a running task; does nothing for an ended one.
  void RequestCancel(Client& client, const std::string& organization_id) const;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &Task::id), json::F("href", &Task::href),
                           json::F("operation", &Task::operation),
                           json::F("operationName", &Task::operation_name),
                           json::F("status", &Task::status), json::F("owner", &Task::owner),
                           json::F("error", &Task::error), json::F("progress", &Task::progress),
                           json::F("result", &Task::result));
  }
};

inline constexpr utils::Duration kDefaultLimit = std::chrono::hours(2);
inline constexpr utils::Duration kDefaultDelay = std::chrono::seconds(5);
// No poll is made later than this after the first.
inline constexpr utils::Duration kMaxPolling = std::chrono::hours(24);

struct AwaitOptions {
  utils::Duration limit{0};   // 0: 2 hours
  utils::Duration delay{0};   // 0: 5 seconds
  bool silent = false;        // the progress display writes nothing
  bool undetermined = false;  // the tracker shows no percentage
  std::string message;
  bool ignore_failed_state = false;  // a failed task ends the wait without an error
};

struct ProgressOptions {
  std::string message;
  bool undetermined = false;
  utils::Duration limit{0};
  utils::Duration delay{0};
  bool ignore_failed_state = false;
};

// GET "/api/task/<uuid>" (the id cut to its last 36 characters).
Task Get(Client& client, const std::string& id, const std::string& organization_id);
Task GetByUrl(Client& client, const std::string& url, const std::string& organization_id);
// Follows the task until it ends, showing a tracker.
Task Await(Client& client, const std::string& id, const std::string& organization_id,
           const AwaitOptions& options);
// POST "/api/task/<uuid>/action/cancel" in the organization's tenant context; expects 204.
void RequestCancel(Client& client, const std::string& id, const std::string& organization_id);
// The running tasks of a list, in list order.
std::vector<Task> FilterRunningTasks(const std::vector<Task>& tasks);
// The id of the task an accepted (202) answer names: the last 36 characters of the path of its
// "location" header. Throws when the header is missing or holds no valid URL.
std::string IdFromLocation(const Response& response);

// The polling operation behind Await: reads the task every delay within the limit.
class ProgressOperation : public progress::Operation {
 public:
  ProgressOperation(std::shared_ptr<Client> client, std::string task_id,
                    std::string organization_id, const ProgressOptions& options);

  progress::TrackerPtr GetTracker() override { return tracker_; }
  // The ended task (as std::any holding a Task); failures throw.
  std::any Run() override;
  // The same, typed.
  Task RunTask();

 private:
  std::shared_ptr<Client> client_;
  std::string task_id_;  // UUID
  std::string organization_id_;
  utils::Duration limit_;
  utils::Duration delay_;
  progress::TrackerPtr tracker_;
  bool undetermined_;
  bool ignore_failed_state_;
};

// Never fails; absent options count as all empty.
std::shared_ptr<ProgressOperation> NewProgressOperation(Client& client, const std::string& id,
                                                        const std::string& organization_id,
                                                        const ProgressOptions* options);

}  // namespace zandrel::osn::task
