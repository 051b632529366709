/*
 * Creates, changes, finds and ends the entities that record the steps of an operation. A change
 * copies the record, edits the copy and hands it to the entity's Update. Finishing goes through
 * Complete or Fail, which both refuse a task that is not running. Top-level tasks look up the
 * local type version on the server, while child tasks reuse their parent's. The searches build a
 * filter for FindTasks, and the bulk functions walk its result and stop at the first exception.
 */
#include "instance/task/task.hpp"

#include <algorithm>
#include <any>
#include <utility>

#include <fmt/format.h>

#include "json/time.hpp"
#include "osn/rde/filter.hpp"
#include "progress/progress.hpp"
#include "utils/random.hpp"
#include "utils/secrets.hpp"

namespace zandrel::instance::task {
namespace {

// Used for the error text alone; the lookup takes its version from EntitySpec, so the two must
// change together.
constexpr const char* kLocalVersion = "1.0.0";

std::string NowText() { return json::FormatRfc3339Nano(utils::Now()); }

std::string MissingTypeMessage() {
  return fmt::format("solution task type with version {} does not exist", kLocalVersion);
}

// The local version of the task type, or none when the server lacks it.
std::optional<entity::Type<Model>> LocalType(const osn::ClientPtr& client) {
  return EntitySpec().GetRemoteTypes(client).GetLocalVersion();
}

// For example "acme.app-inst-1:r1:t1" for request r1 and task t1. The task identifier must be set
// before this is called, as it tells the tasks of one request apart.
std::string EntityName(const Model& m) {
  return fmt::format("{}.{}-{}:{}:{}", m.solution_vendor, m.solution_name, m.instance_name,
                     m.request_id, m.task_id);
}

std::string CurrentUserName(const osn::ClientPtr& client) {
  return client->CurrentSessionOrFail()->User().name;
}

// Null passes, as it stands for no data; an array, text or number throws. Callers run this before
// they send anything.
void RequireObject(const json::Json& data) {
  if (!data.is_null() && !data.is_object()) {
    throw errors::New("task data must be a JSON object");
  }
}

// The record of a new running task.
Model NewModel(const osn::ClientPtr& client, const std::string& vendor,
               const std::string& solution_name, const std::string& instance_name,
               const std::string& request_id, const std::string& operation,
               const json::Json& data) {
  // The parent, completion time and error stay empty and are left out of the JSON; a child task
  // gets its parent from the caller afterwards.
  Model m;
  m.task_id = utils::NewUuid();
  m.request_id = request_id;
  m.solution_name = solution_name;
  m.solution_vendor = vendor;
  m.instance_name = instance_name;
  m.operation = operation;
  m.status = kStatusRunning;
  m.started_by = CurrentUserName(client);
  m.started_on = NowText();
  m.data = data.is_null() ? json::Json::object() : data;
  return m;
}

// Order of two "startedOn" texts by the times they name; a text that is no time comes first.
bool StartedBefore(const std::string& a, const std::string& b) {
  auto ta = json::ParseRfc3339(a);
  auto tb = json::ParseRfc3339(b);
  // The second text is tested first, so two unreadable texts count as equal. The other way round
  // each would come before the other, which breaks the strict order that sorting requires.
  if (!tb) return false;
  if (!ta) return true;
  return *ta < *tb;
}

// The wait of Await, run by the progress display's worker while the caller waits for it.
class ProgressOperation : public progress::Operation {
 public:
  // Keeps a plain pointer to the task, which must outlive the operation; Await ensures this by
  // blocking until the display has run.
  ProgressOperation(Task* task, utils::Duration limit, utils::Duration delay)
      : task_(task),
        limit_(limit),
        delay_(delay),
        tracker_(
            std::make_shared<progress::Tracker>(task->Operation(), 0, progress::Units::kNumber)) {}

  progress::TrackerPtr GetTracker() override { return tracker_; }

  std::any Run() override {
    const utils::TimePoint first = utils::Now();
    for (;;) {
      // The record at hand is looked at before any reload, so a task known to be finished returns
      // without a request or a wait.
      if (task_->HasSucceeded()) return std::any();
      if (task_->HasFailed()) {
        throw errors::Newf("'{}':'{}'", task_->Operation(), task_->Status());
      }
      // No check starts once the limit has passed since the first one.
      if (utils::Now() + delay_ > first + limit_) {
        throw errors::Newf("timed out while waiting for task: {}", task_->Operation());
      }
      utils::Sleep(delay_);
      // Without this the loop would test the same old record until the timeout. A failing reload
      // ends the wait with its error.
      task_->Reload();
    }
  }

 private:
  Task* task_;
  utils::Duration limit_;
  utils::Duration delay_;
  progress::TrackerPtr tracker_;
};

}  // namespace

Task::Task(osn::ClientPtr client, entity::Entity<Model> entity)
    : client_(std::move(client)), entity_(std::move(entity)) {}

// The record accessors pass through this check, so using a handle after Delete throws instead of
// reading an empty optional.
const entity::Entity<Model>& Task::Entity() const {
  if (!entity_) throw errors::New("the task entity has been deleted");
  return *entity_;
}

entity::Entity<Model>& Task::MutableEntity() {
  if (!entity_) throw errors::New("the task entity has been deleted");
  return *entity_;
}

void Task::SetData(const json::Json& data) {
  RequireObject(data);
  if (data.is_null() || data.empty()) return;
  // Edits go to a copy, so Object() is unchanged until Update is called.
  Model m = Object();
  if (!m.data.is_object()) m.data = json::Json::object();
  // Values are replaced whole, not merged deeper: {"a":{"x":1},"b":2} with {"a":{"y":3}} gives
  // {"a":{"y":3},"b":2}.
  for (auto it = data.begin(); it != data.end(); ++it) m.data[it.key()] = it.value();
  MutableEntity().Update(std::move(m));
}

void Task::Complete() {
  // Judged by the record last read or written; the server is not asked again.
  if (!IsRunning()) {
    throw errors::Newf("task {} status cannot be changed to completed, current status is {}",
                       Identifier(), Status());
  }
  Model m = Object();
  m.status = kStatusSuccess;
  m.completed_on = NowText();
  m.ready = true;
  MutableEntity().Update(std::move(m));
  // Comes after the update, so if resolving throws, the task is already written as a success and a
  // second Complete is refused.
  MutableEntity().Resolve();
}

void Task::Fail(const errors::NodePtr& err) {
  if (!IsRunning()) {
    throw errors::Newf("task {} status cannot be changed to failed, current status is {}",
                       Identifier(), Status());
  }
  Model m = Object();
  m.status = kStatusError;
  m.completed_on = NowText();
  // The verbose text is masked before it is stored. A null error still fails the task, with an
  // empty text.
  m.error = err ? utils::MaskSecrets(err->Format(errors::Form::kVerbose)) : "";
  MutableEntity().Update(std::move(m));
  if (Entity().NotResolved()) {
    try {
      MutableEntity().Resolve();
    } catch (...) {
      // A failed task that cannot be resolved is still recorded as failed.
    }
  }
}

void Task::Finish(const errors::NodePtr& err) {
  if (err) {
    Fail(err);
  } else {
    Complete();
  }
}

void Task::Delete() {
  // Delete resolves an unresolved entity first and goes on whatever the outcome.
  MutableEntity().Delete(/*invoke_hooks=*/false);
  // Reached only when the delete did not throw; after a failure the handle keeps its entity and
  // can be used again.
  entity_.reset();
}

void Task::Reload() { MutableEntity().Reload(); }

TaskPtr Task::NewTask(const std::string& operation, const json::Json& data) {
  RequireObject(data);
  const Model& parent = Object();
  Model m = NewModel(client_, parent.solution_vendor, parent.solution_name, parent.instance_name,
                     parent.request_id, operation, data);
  // The parent's entity id, not its task_id.
  m.parent_id = Identifier();
  // Built before the call, since `m` is moved from there and the evaluation order of arguments is
  // not fixed.
  std::string name = EntityName(m);
  return std::make_shared<Task>(client_, Entity().Type().CreateEntity(name, std::move(m)));
}

void Task::Await() {
  progress::Progress display;
  display.Track(std::make_shared<ProgressOperation>(this, kAwaitLimit, kAwaitDelay));
  auto [results, ok] = display.Run();
  if (results.empty()) throw errors::New("task wait ended without a result");
  // Rethrows the operation's error in the caller, so failure and timeout look like errors of Await
  // itself.
  if (results.front().error) errors::Throw(results.front().error);
}

void Collection::SortByStartedDate(bool descending) {
  // Descending swaps the arguments rather than negating the result; a negated test would put equal
  // times before each other.
  std::stable_sort(begin(), end(), [descending](const TaskPtr& a, const TaskPtr& b) {
    return descending ? StartedBefore(b->Object().started_on, a->Object().started_on)
                      : StartedBefore(a->Object().started_on, b->Object().started_on);
  });
}

TaskPtr NewTask(const osn::ClientPtr& client, const std::string& vendor,
                const std::string& solution_name, const std::string& instance_name,
                const std::string& request_id, const std::string& operation,
                const json::Json& data) {
  // Checked ahead of the type lookup, so bad data costs no request.
  RequireObject(data);
  auto type = LocalType(client);
  if (!type) throw errors::New(MissingTypeMessage());
  Model m = NewModel(client, vendor, solution_name, instance_name, request_id, operation, data);
  std::string name = EntityName(m);
  return std::make_shared<Task>(client, type->CreateEntity(name, std::move(m)));
}

Collection FindTasks(const osn::ClientPtr& client, const std::string& filter) {
  auto types = EntitySpec().GetRemoteTypes(client);
  auto local = types.GetLocalVersion();
  if (!local) throw errors::New(MissingTypeMessage());
  Collection out;
  for (auto& found : types.FindEntities(filter)) {
    // Whatever version a task was stored under, it is handled through the local one.
    out.push_back(
        std::make_shared<Task>(client, entity::Entity<Model>(found.Record(), *local, client)));
  }
  out.SortByStartedDate(false);
  return out;
}

Collection FindInstanceTasks(const osn::ClientPtr& client, const std::string& vendor,
                             const std::string& solution_name, const std::string& instance_name) {
  using osn::rde::EscapeFilterValue;
  // All three conditions are needed, since an instance name may occur again under another solution
  // or vendor.
  return FindTasks(client, fmt::format("entity.addonTaskSolutionName=={};"
                                       "entity.addonTaskSolutionVendor=={};"
                                       "entity.addonTaskInstanceName=={}",
                                       EscapeFilterValue(solution_name), EscapeFilterValue(vendor),
                                       EscapeFilterValue(instance_name)));
}

Collection FindRequestTasks(const osn::ClientPtr& client, const std::string& request_id) {
  // Finds child tasks too, because they take over their parent's request_id.
  return FindTasks(client, "entity.addonTaskRequestId==" + osn::rde::EscapeFilterValue(request_id));
}

void DeleteAllInstanceTasks(const osn::ClientPtr& client, const std::string& vendor,
                            const std::string& solution_name, const std::string& instance_name) {
  // The list is complete before the first delete, so deleting does not disturb the search.
  for (const auto& t : FindInstanceTasks(client, vendor, solution_name, instance_name)) {
    t->Delete();
  }
}

namespace {
void FailRunning(const Collection& tasks, const errors::NodePtr& err) {
  for (const auto& t : tasks) {
    // Finished tasks must be skipped: Fail throws for them, which would end the loop and leave
    // later tasks running.
    if (t->IsRunning()) t->Fail(err);
  }
}
}  // namespace

void FailAllRunningInstantTasks(const osn::ClientPtr& client, const std::string& vendor,
                                const std::string& solution_name, const std::string& instance_name,
                                const errors::NodePtr& err) {
  FailRunning(FindInstanceTasks(client, vendor, solution_name, instance_name), err);
}

void FailAllRunningRequestTasks(const osn::ClientPtr& client, const std::string& request_id,
                                const errors::NodePtr& err) {
  FailRunning(FindRequestTasks(client, request_id), err);
}

}  // namespace zandrel::instance::task
