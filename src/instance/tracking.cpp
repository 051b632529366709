#include "instance/tracking.hpp"

#include <any>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "errors/errors.hpp"
#include "instance/request/request.hpp"
#include "instance/task/task.hpp"
#include "logging/logging.hpp"
#include "osn/request.hpp"
#include "osn/task/task.hpp"
#include "progress/progress.hpp"

namespace zandrel::instance::detail {
namespace {

// The waiting tracker shown until the run's first task is followed. Stop ends it once, on every
// way out of the tracking.
class WaitingDisplay {
 public:
  WaitingDisplay() : waiting_(progress::NewGenericOperation("", kTrackingPollDelay)) {
    display_.Track(waiting_);
    display_.RunAsync();
    display_.Render();
  }
  ~WaitingDisplay() { Stop(); }
  WaitingDisplay(const WaitingDisplay&) = delete;
  WaitingDisplay& operator=(const WaitingDisplay&) = delete;

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    display_.Stop();
    waiting_->Done(std::any());
  }

 private:
  progress::Progress display_;
  std::shared_ptr<progress::GenericOperation> waiting_;
  bool stopped_ = false;
};

// The newest request carrying this invocation's id; when none carries it (a server that names
// invocations apart from their tasks), the newest request. Null when there are none.
request::RequestPtr FindInvocationRequest(const osn::ClientPtr& client, const std::string& vendor,
                                          const std::string& solution_name,
                                          const std::string& instance_name,
                                          const std::string& invocation_id) {
  request::Collection requests;
  try {
    requests = request::FindRequests(client, vendor, solution_name, instance_name);
  } catch (...) {
    // A failed query counts as no requests yet.
    return nullptr;
  }
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    if ((*it)->InvocationId() == invocation_id) return *it;
  }
  return requests.empty() ? nullptr : requests.back();
}

}  // namespace

void TrackInvocation(const osn::ClientPtr& client, const std::string& vendor,
                     const std::string& solution_name, const std::string& instance_name,
                     const std::string& invocation_task_id, const InvocationLogReader& read_log) {
  WaitingDisplay waiting;
  // While the display is shown the polls write no trace records.
  osn::ClientPtr poller = client->WithLogging(progress::IsSilent());
  const std::string invocation_id = osn::LastUuid(invocation_task_id);

  // Waiting for the run's request. While a request carries the invocation's id, another run's
  // request (an older invocation's left running, or a local run) is never followed.
  request::RequestPtr run;
  for (;;) {
    request::RequestPtr found =
        FindInvocationRequest(poller, vendor, solution_name, instance_name, invocation_id);
    if (found && found->IsRunning()) {
      run = std::move(found);
      break;
    }
    osn::task::Task t = osn::task::Get(*poller, invocation_task_id, "");
    if (t.IsRunning()) {
      utils::Sleep(kTrackingPollDelay);
      continue;
    }
    if (t.HasFailed()) {
      throw errors::New(t.error.message.empty() ? fmt::format("'{}':'{}'", t.operation, t.status)
                                                : t.error.message);
    }
    // Ended before its request was seen running: nothing to follow or replay.
    return;
  }

  // Following the run's tasks, oldest first, each once.
  size_t followed = 0;
  const utils::TimePoint begun = utils::Now();
  for (bool first = true;; first = false) {
    if (!first) {
      if (utils::Now() + kTrackingPollDelay > begun + kTrackingFollowLimit) break;
      utils::Sleep(kTrackingPollDelay);
    }
    try {
      run->Reload();
    } catch (...) {
      std::exception_ptr reload_failure = std::current_exception();
      bool exists = false;
      try {
        request::GetRequestById(client, run->EntityId());
        exists = true;
      } catch (...) {
      }
      if (exists) std::rethrow_exception(reload_failure);
      // The run removed its request (a deleted instance): only the task's outcome is left.
      run.reset();
      break;
    }
    if (!run->IsRunning()) break;
    task::Collection tasks = run->GetTasks();
    if (tasks.size() < followed) continue;
    if (followed == 0) waiting.Stop();
    for (size_t i = followed; i < tasks.size(); ++i) {
      if (progress::IsSilent()) logging::Info(tasks[i]->Operation());
      try {
        tasks[i]->Await();
      } catch (...) {
        // A failed or timed-out step does not end the following; the run reports its outcome.
      }
    }
    followed = tasks.size();
  }

  // The invocation's end.
  waiting.Stop();
  errors::NodePtr wait_failure;
  try {
    osn::task::AwaitOptions options;
    options.undetermined = true;
    options.message = "Waiting for invocation task";
    osn::task::Await(*client, invocation_task_id, "", options);
  } catch (...) {
    wait_failure = errors::FromCurrentException();
  }
  std::optional<std::string> log_error;
  if (read_log && run) {
    entity::BehaviourLogEntryCollection entries;
    try {
      entries = read_log(run->InvocationId());
    } catch (...) {
      // An unreadable log counts as empty.
    }
    if (auto last = entries.GetLastError()) log_error = last->msg;
    entries.LogEntries();
  }
  if (!wait_failure) return;
  errors::ZandrelError failure = *errors::Wrap(wait_failure);
  if (log_error) failure.CausedBy(std::runtime_error(*log_error));
  throw failure;
}

}  // namespace zandrel::instance::detail
