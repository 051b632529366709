/*
 * Reads, follows and cancels server tasks by the UUID at the end of their id. Waiting goes through
 * a ProgressOperation, which polls the task on a fixed schedule, feeds a tracker and ends with the
 * finished task or an exception. Await runs that operation inside a progress display and unpacks
 * its single result, while the Task members first look at the status already held and may answer
 * without any request.
 */
#include "osn/task/task.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "errors/errors.hpp"
#include "utils/text.hpp"

namespace zandrel::osn::task {

std::string Task::ToString() const { return json::Marshal(*this); }

Task Get(Client& client, const std::string& id, const std::string& organization_id) {
  // Cutting the id to its UUID lets callers pass a full URN or the bare UUID.
  return GetByUrl(client, "/api/task/" + LastUuid(id), organization_id);
}

Task GetByUrl(Client& client, const std::string& url, const std::string& organization_id) {
  GetRequestParams params;
  params.organization_id = organization_id;
  params.url = url;
  params.accept = client.HeaderJSONPlusAccept();
  params.expected_status_codes = {200};
  Task task;
  client.GetEntity(params, task);
  return task;
}

void RequestCancel(Client& client, const std::string& id, const std::string& organization_id) {
  PostRequestParams params;
  params.url = "/api/task/" + LastUuid(id) + "/action/cancel";
  // The organization goes in the tenant context header, as for the task reads.
  params.organization_id = organization_id;
  params.accept = client.HeaderJSONPlusAccept();
  params.expected_status_codes = {204};
  client.Post(params);
}

// Copies the matching tasks. A status outside the three running ones, an unknown one included,
// leaves the task out.
std::vector<Task> FilterRunningTasks(const std::vector<Task>& tasks) {
  std::vector<Task> out;
  std::copy_if(tasks.begin(), tasks.end(), std::back_inserter(out),
               [](const Task& t) { return t.IsRunning(); });
  return out;
}

// Zero stands for "not given" in limit and delay and is replaced by the default. An undetermined
// tracker is made without a total; the other kind counts to 100 percent.
ProgressOperation::ProgressOperation(std::shared_ptr<Client> client, std::string task_id,
                                     std::string organization_id, const ProgressOptions& options)
    : client_(std::move(client)),
      task_id_(LastUuid(task_id)),
      organization_id_(std::move(organization_id)),
      limit_(options.limit == utils::Duration::zero() ? kDefaultLimit : options.limit),
      delay_(options.delay == utils::Duration::zero() ? kDefaultDelay : options.delay),
      tracker_(options.undetermined ? std::make_shared<progress::Tracker>(options.message)
                                    : std::make_shared<progress::Tracker>(
                                          options.message, 100, progress::Units::kPercent)),
      undetermined_(options.undetermined),
      ignore_failed_state_(options.ignore_failed_state) {}

// The operation shares ownership of the client, so the client must already be held by a
// shared_ptr. The constructor copies what it needs from the options, which is why the local
// `empty` may go out of scope.
std::shared_ptr<ProgressOperation> NewProgressOperation(Client& client, const std::string& id,
                                                        const std::string& organization_id,
                                                        const ProgressOptions* options) {
  ProgressOptions empty;
  return std::make_shared<ProgressOperation>(client.shared_from_this(), id, organization_id,
                                             options != nullptr ? *options : empty);
}

Task ProgressOperation::RunTask() {
  // While bars are drawn the polls write no trace records; with a silent display they do.
  std::shared_ptr<Client> poller = client_->WithLogging(progress::IsSilent());
  const utils::TimePoint first = utils::Now();
  // Larger limits are cut to 24 hours. The limit governs when a poll may start, not when it must
  // be finished.
  const utils::TimePoint last_allowed = first + std::min(limit_, kMaxPolling);
  utils::TimePoint due = first;
  Task task;
  for (;;) {
    utils::TimePoint now = utils::Now();
    if (due > now) utils::Sleep(due - now);
    // The next poll is timed from the start of this one, so a slow read does not stretch the
    // interval: with a delay of 5 seconds and a read of 2, the sleep is 3.
    utils::TimePoint started = utils::Now();
    task = Get(*poller, task_id_, organization_id_);
    if (!undetermined_) tracker_->SetValue(task.progress);
    // A status that is neither success nor failure, even an unknown one, keeps the loop going
    // until the limit. An exception from the read itself ends the wait at once.
    if (task.HasSucceeded()) return task;
    if (task.HasFailed()) {
      if (ignore_failed_state_) return task;
      throw errors::Newf("'{}':'{}'", task.operation, task.status);
    }
    due = started + delay_;
    // Checked before sleeping, so a timeout is reported without waiting out the limit. A poll due
    // exactly at the limit still runs: limit 10 and delay 5 give polls at 0, 5 and 10 seconds.
    if (due > last_allowed) break;
  }
  throw errors::Newf("timed out while waiting for task: {}", task.operation);
}

// The std::any must hold exactly a Task, because Await casts it back to that type.
std::any ProgressOperation::Run() { return RunTask(); }

Task Await(Client& client, const std::string& id, const std::string& organization_id,
           const AwaitOptions& options) {
  progress::Progress display;
  if (options.silent) display.SetOutput(nullptr);
  // Filled by position, so the order has to follow the fields of ProgressOptions, which differs
  // from that of AwaitOptions.
  ProgressOptions po{options.message, options.undetermined, options.limit, options.delay,
                     options.ignore_failed_state};
  display.Track(NewProgressOperation(client, id, organization_id, &po));
  auto [results, ok] = display.Run();
  if (results.empty()) throw errors::New("task wait ended without a result");
  // The error is raised before the cast, since any_cast would otherwise hide it behind a
  // bad_any_cast when no Task is held.
  if (results.front().error) errors::Throw(results.front().error);
  return std::any_cast<Task>(results.front().value);
}

Task Task::Await(Client& client, const std::string& organization_id,
                 const AwaitOptions* options) const {
  // Judges by the status this object holds, without asking the server. ignore_failed_state has no
  // effect here: a task already failed throws even when it is set.
  if (HasFailed()) throw errors::Newf("'{}':'{}'", operation, status);
  if (HasSucceeded()) return *this;
  AwaitOptions defaults;
  if (options == nullptr) {
    defaults.message = operation_name.empty() ? operation : operation_name;
    options = &defaults;
  }
  // The qualifier is needed because the member named Await hides the namespace function.
  return task::Await(client, id, organization_id, *options);
}

void Task::RequestCancel(Client& client, const std::string& organization_id) const {
  if (!IsRunning()) return;
  task::RequestCancel(client, id, organization_id);
}

std::string IdFromLocation(const Response& response) {
  const std::string location = response.header.Get("location");
  if (location.empty()) throw errors::New("the answer names no task: it has no location header");
  try {
    utils::UrlEncoded(location);  // throws on a malformed URL
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  }
  // The path: after the scheme and the authority, before the query and the fragment.
  std::string_view path = location;
  // The query and fragment go first, so that a ":" or "/" inside them cannot be taken for part of
  // the scheme or path.
  path = path.substr(0, path.find_first_of("?#"));
  size_t colon = path.find(':');
  if (colon != std::string_view::npos && colon < path.find('/')) {
    path.remove_prefix(colon + 1);
    if (path.substr(0, 2) == "//") {
      size_t slash = path.find('/', 2);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
  }
  // Task ids hold no escapes; a path that does is taken as it stands.
  return LastUuid(path);
}

}  // namespace zandrel::osn::task
