// Request entities: the progress record of one instance operation run by the tool: which
// instance and operation, who started it and when, its inputs, its step counts, whether it is
// alive (the watchdog timer), whether a user asked to cancel it, and how it ended.
//
// Several processes may write one request (the running operation, its watchdog, a cancel
// command elsewhere); every change after the creation is a re-read-and-retry update under the
// entity tag, so a concurrent change is taken in rather than overwritten.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "entity/entity.hpp"
#include "errors/errors.hpp"
#include "instance/request/entity_spec.hpp"
#include "instance/task/task.hpp"
#include "json/binding.hpp"
#include "osn/client.hpp"
#include "utils/clock.hpp"
#include "utils/interrupt.hpp"

namespace zandrel::instance::request {

// "running", "success" or "error".
using Status = std::string;
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusSuccess = "success";
inline constexpr const char* kStatusError = "error";

// The operation a request runs, as the caller names it ("create", "delete", ...).
using Operation = std::string;

// Seconds between two watchdog refreshes, as the record states it to whoever watches it.
inline constexpr int kWatchdogInterval = 15;

// A running request is a lease on its instance: its run renews it (the watchdog timer) and
// others judge the run by it. The run renews every kRenewalPeriod; each renewal has
// kRenewalAttempt to end, whatever the server does, and a failed one is tried again after
// kRenewalRetry. A run whose renewals failed kLostAfterFailures times in a row, none begun in
// the last kLeaseTerm having succeeded, stops itself, with kStopBudget to end its action and
// record why: at the latest kLeaseTerm + kRenewalRetry + kRenewalAttempt + kStopBudget after its
// last renewal began. A watcher takes the run for gone once the timer stood still for the
// interval plus kLivenessGrace (below): later than that, by a margin. (Failures, not slowness,
// stop a run: a machine too busy to renew at all stops the watchers' clocks too.)
inline constexpr utils::Duration kRenewalPeriod = std::chrono::seconds(6);
inline constexpr utils::Duration kRenewalAttempt = std::chrono::seconds(2);
inline constexpr utils::Duration kRenewalRetry = std::chrono::seconds(1);
inline constexpr utils::Duration kLeaseTerm = std::chrono::seconds(10);
inline constexpr utils::Duration kStopBudget = std::chrono::seconds(4);
inline constexpr int kLostAfterFailures = 2;

// Called on the watchdog's thread when the run could not renew its lease in time, with the
// instance's name and why. The program's handler stops the run (and does not return); without
// one the failure is logged and the watchdog goes on trying.
void SetLeaseLostHandler(std::function<void(const std::string& instance, const std::string& why)>);

struct Model {
  std::string request_id;  // a random UUID: the request's own identifier
  std::string solution_name;
  std::string solution_vendor;
  std::string instance_name;
  Operation operation;
  Status status;
  bool ready = false;       // true once completed successfully
  bool cancelling = false;  // a user asked to cancel the running operation
  bool released = false;    // its run stopped and let go of it: the next run resumes at once
  std::string error;
  std::string watchdog_timer;  // RFC 3339, UTC: the last refresh
  int watchdog_interval = 0;   // seconds
  json::Json inputs = json::Json::object();
  std::string started_by;
  std::string started_on;    // RFC 3339, UTC
  std::string completed_on;  // RFC 3339, UTC; empty while running
  int completed_steps = 0;
  int total_steps = 0;
  std::string invocation_id;  // the server-side invocation the run belongs to, if any

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("addonRequestId", &Model::request_id),
        json::F("addonRequestSolutionName", &Model::solution_name),
        json::F("addonRequestSolutionVendor", &Model::solution_vendor),
        json::F("addonRequestInstanceName", &Model::instance_name),
        json::F("operation", &Model::operation), json::F("status", &Model::status),
        json::F("ready", &Model::ready, json::kOmitEmpty),
        json::F("cancelling", &Model::cancelling, json::kOmitEmpty),
        json::F("released", &Model::released, json::kOmitEmpty),
        json::F("error", &Model::error, json::kOmitEmpty),
        json::F("watchdogTimer", &Model::watchdog_timer),
        json::F("watchdogInterval", &Model::watchdog_interval), json::F("inputs", &Model::inputs),
        json::F("startedBy", &Model::started_by), json::F("startedOn", &Model::started_on),
        json::F("completedOn", &Model::completed_on, json::kOmitEmpty),
        json::F("completedSteps", &Model::completed_steps),
        json::F("totalSteps", &Model::total_steps), json::F("invocationId", &Model::invocation_id));
  }
};

// "operation cancelled by user": what EnsureRunning throws for a request being cancelled.
// "operation timed out". Both are error values compared by identity: every throw of one of them
// refers to the same error node (throw ErrCancel(); test with Is).
const errors::Error& ErrCancel();
const errors::Error& ErrTimeout();
// True when `err` is that very error value.
bool Is(const errors::NodePtr& err, const errors::Error& value);
bool Is(const std::exception& err, const errors::Error& value);

// The handle of one request entity. Used by one thread at a time. Its watchdog worker writes
// through a copy of its own; the handle's reads and writes of the entity take turns with the
// worker's refreshes, and a write after a refresh reads the entity again first, so the run never
// meets its own watchdog's change as a concurrent one. A timer this process wrote (at creation
// or by a refresh) less than an interval ago is not refreshed yet.
class Request {
 public:
  // `timer_written`: when this process wrote the timer the record holds (none: not known).
  Request(osn::ClientPtr client, entity::Entity<Model> entity, entity::Type<Model> local_type,
          std::optional<utils::TimePoint> timer_written = std::nullopt);
  // Stops the watchdog.
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // --- The record as last read or written (a deleted handle throws) ---
  const Model& Object() const { return Entity().Object(); }
  const entity::Entity<Model>& Entity() const;
  // The request's own identifier ("addonRequestId").
  const std::string& Identifier() const { return Object().request_id; }
  // The server's id and name of the entity.
  const std::string& EntityId() const { return Entity().Identifier(); }
  const std::string& Name() const { return Entity().Name(); }
  const std::string& Operation() const { return Object().operation; }
  const std::string& Status() const { return Object().status; }
  const std::string& InvocationId() const { return Object().invocation_id; }
  const std::string& WatchdogTimer() const { return Object().watchdog_timer; }
  int WatchdogInterval() const { return Object().watchdog_interval; }
  const json::Json& Inputs() const { return Object().inputs; }
  int CompletedSteps() const { return Object().completed_steps; }
  int TotalSteps() const { return Object().total_steps; }
  bool IsRunning() const { return Status() == kStatusRunning; }
  bool HasSucceeded() const { return Status() == kStatusSuccess; }
  bool HasFailed() const { return Status() == kStatusError; }
  bool HasCompleted() const { return HasSucceeded() || HasFailed(); }
  bool IsCancelRequested() const { return Object().cancelling; }
  // Its run stopped and let go of it (a rerun resumes it at once).
  bool IsReleased() const { return Object().released; }
  bool IsWatchdogTimerRunning() const { return stop_ != nullptr; }
  bool IsDeleted() const { return !entity_.has_value(); }
  const osn::ClientPtr& GetClient() const { return client_; }

  // --- Changes ---
  void Reload();
  // Step counts: nothing when the request has finished with every step done; otherwise a
  // re-read-and-retry update (every second for up to 15 seconds) that sets the total, or adds
  // one to the completed steps of the record read at that attempt.
  void UpdateTotalSteps(int total);
  void CompleteStep();
  // Stops the watchdog and moves a running request to "success" (all steps done, ready) and
  // resolves it when unresolved. Every attempt re-checks the record it read: a request that is
  // not running (here or after a re-read) fails with "request <id> status cannot be changed to
  // completed, current status is <status>" and nothing is written.
  void Complete();
  // The same towards "error" with `message` ("request <name> status cannot be changed to
  // failed, ..."); the resolution's outcome is ignored.
  void Fail(const std::string& message);
  // Complete without an error; Fail with one, storing its failure text (the message chain,
  // without call stacks).
  void Finish(const errors::NodePtr& err);
  // Stops the watchdog and marks a running request as cancelling ("request <name> status cannot
  // be cancelled, current status is <status>" otherwise).
  void RequestCancel();
  // Checks the request as the server holds it: "request is not in running state" unless
  // running; ErrCancel() when cancelling. It reads the request unless the handle's last read or
  // write of it came just before, with no watchdog refresh and no other request of this thread
  // since.
  void EnsureRunning();
  // The watchdog renews the lease: it refreshes "watchdogTimer" kRenewalPeriod after the last
  // successful renewal began (at once when this process has not written the timer), each
  // refresh bounded by kRenewalAttempt and a failed one tried again after kRenewalRetry; once
  // kLostAfterFailures renewals in a row failed and none begun within kLeaseTerm succeeded, it
  // calls the lease-lost handler. While it
  // runs, an interruption of the process releases the lease. Starting a running watchdog does
  // nothing; stopping waits for a refresh under way to end.
  void StartWatchdogTimer();
  void StopWatchdogTimer();
  // Removes the entity (resolving an unresolved one first); the handle holds no entity after.
  void Delete();

  // --- The lease ---
  // Takes over the request of a run that is gone (dead or released) as the record was last
  // read: one write under that record's tag, so that of two runs taking it over at once the
  // server lets exactly one through. False when another run changed the request first (the
  // handle then holds the request as it is now).
  bool Claim();
  // Lets go of the lease of a running request this process carries: the watchdog stops and the
  // record says "released", so that the next run resumes it at once. Bounded in time; a failure
  // is thrown (a watcher then waits for the lease to run out).
  void Release();

  // --- Tasks of the request ---
  task::Collection GetTasks() const;
  task::TaskPtr NewTask(const std::string& operation, const json::Json& data = nullptr) const;
  // Fails the request's running tasks (selected by the request's own identifier).
  void FailAllRunningTasks(const errors::NodePtr& err) const;

 private:
  entity::Entity<Model>& MutableEntity();
  // Runs `change` (a guarded update of the handle's entity) in turn with the watchdog; its flag
  // tells that the watchdog wrote since the handle's record was read.
  void WriteInTurn(const std::function<void(entity::Entity<Model>&, bool)>& change);
  // A step-count write: `change`, in turn with the watchdog.
  void UpdateStepCounts(const std::function<void(Model&)>& change);

  // What the handle and its watchdog worker share: the turn, the number of refreshes done, and
  // when this process last wrote the timer (none: not known).
  struct Turn {
    std::mutex mu;
    uint64_t refreshes = 0;
    std::optional<utils::TimePoint> timer_written;
    void TimerWritten(utils::TimePoint t) {
      if (!timer_written || *timer_written < t) timer_written = t;
    }
  };

  osn::ClientPtr client_;
  std::optional<entity::Entity<Model>> entity_;
  entity::Type<Model> local_type_;
  std::shared_ptr<Turn> turn_ = std::make_shared<Turn>();
  uint64_t refreshes_seen_ = 0;  // the worker's refreshes before the handle's last read
  // The record held is the entity as this process last read or wrote it (EnsureRunning uses it
  // once instead of reading again).
  bool current_ = false;
  // The requests this thread had sent when the record held was read or written.
  uint64_t sent_mark_ = 0;
  std::shared_ptr<utils::Signal> stop_;  // present while a watchdog runs
  std::thread watchdog_;
  // While the watchdog runs: an interruption of the process releases the lease.
  std::unique_ptr<utils::InterruptCleanup> release_on_interrupt_;
};

using RequestPtr = std::shared_ptr<Request>;

// Added to a request's watchdog interval: a timer unchanged for longer means the run that
// carries the request is gone.
inline constexpr utils::Duration kLivenessGrace = std::chrono::seconds(5);
// A live run renews, or stops itself, well inside a watcher's window.
static_assert(kLeaseTerm + kRenewalRetry + kRenewalAttempt + kStopBudget + std::chrono::seconds(2) <
                  std::chrono::seconds(kWatchdogInterval) + kLivenessGrace,
              "a live run could be taken for gone");
// How often a watch reads the request.
inline constexpr utils::Duration kLivenessPoll = std::chrono::seconds(5);

// What a watch learnt of the run that carries a running request.
enum class Liveness {
  kAlive,  // it refreshes the request's watchdog timer
  kDead,   // the timer stood still for longer than the watchdog interval plus kLivenessGrace,
           // or the run released the request
  kEnded,  // the request is no longer running
};

// Watches whether the run carrying a request is alive. The carrier's clock may differ from this
// process's (or run at another pace), so the timer's value is never compared with a clock: only
// its changes count, timed on this process's clock from the moment the watch began.
class LivenessWatch {
 public:
  // Starts from the request as last read, now.
  explicit LivenessWatch(RequestPtr request);
  // Reads the request again: kEnded once it has left "running", kAlive when its timer changed
  // since the last look (the time of that change is kept), kDead once it stood still for longer
  // than the window; none while it is too early to tell.
  std::optional<Liveness> Look();
  // The watchdog interval plus kLivenessGrace.
  utils::Duration Window() const { return window_; }
  // When the window of the last change is over (the time to look for kDead).
  utils::TimePoint Deadline() const { return last_change_ + window_; }
  const RequestPtr& request() const { return request_; }

 private:
  RequestPtr request_;
  std::string last_seen_;
  utils::TimePoint last_change_;
  utils::Duration window_;
};

// Watches `request` until its carrier is known alive or dead, or the request has ended, reading
// it every kLivenessPoll: a live carrier shows itself at its next refresh, a dead one only once
// the window has passed.
Liveness AwaitLiveness(const RequestPtr& request);

// Request handles; FindRequests answers them oldest first, so the last one is the newest.
class Collection : public std::vector<RequestPtr> {
 public:
  using std::vector<RequestPtr>::vector;
  // Sorts by the time in "startedOn" (texts that are no time first), ascending unless
  // `descending`; equal times keep their order.
  void SortByStartedDate(bool descending);
  Collection FilterByStatus(const std::string& status) const;
  RequestPtr FindFirstByStatus(const std::string& status) const;
  // From the newest back: a succeeded request ends the search with none; the first failed one
  // is the answer; running requests are passed over.
  RequestPtr FindLastFailed() const;
  // The same, counting only failed requests of that operation.
  RequestPtr FindLastFailedByOperation(const std::string& operation) const;
};

// Creates a running request (unresolved) named "<vendor>.<name>-<instance>:<request id>".
// Null `inputs` are stored as an empty object.
RequestPtr NewRequest(const osn::ClientPtr& client, const std::string& vendor,
                      const std::string& solution_name, const std::string& instance_name,
                      const std::string& operation, const json::Json& inputs,
                      const std::string& started_by, int total_steps,
                      const std::string& invocation_id);
// Reads the request entity with that server id.
RequestPtr GetRequestById(const osn::ClientPtr& client, const std::string& id);
// The instance's requests (every server version of the type), oldest first.
Collection FindRequests(const osn::ClientPtr& client, const std::string& vendor,
                        const std::string& solution_name, const std::string& instance_name);
// Deletes the instance's requests oldest first; the first failure stops and is thrown.
void DeleteAllInstanceRequests(const osn::ClientPtr& client, const std::string& vendor,
                               const std::string& solution_name, const std::string& instance_name);
// For "invoke <name> instance": the trimmed name between the two words; none otherwise.
std::optional<std::string> GetInvokeOperation(std::string_view text);

}  // namespace zandrel::instance::request
