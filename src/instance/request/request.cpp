#include "instance/request/request.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "json/text.hpp"
#include "json/time.hpp"
#include "logging/logging.hpp"
#include "osn/rde/entity.hpp"
#include "osn/rde/filter.hpp"
#include "osn/stages.hpp"
#include "retry/retry.hpp"
#include "utils/background.hpp"
#include "utils/random.hpp"
#include "utils/secrets.hpp"

namespace zandrel::instance::request {
namespace {

constexpr const char* kLocalVersion = "1.0.0";

constexpr utils::Duration kStepDelay = std::chrono::seconds(1);
constexpr utils::Duration kStepLimit = std::chrono::seconds(15);
constexpr utils::Duration kFinishDelay = std::chrono::seconds(3);
constexpr utils::Duration kCompleteLimit = std::chrono::seconds(60);
constexpr utils::Duration kFailLimit = std::chrono::seconds(30);
// A cancel meets the running operation's own frequent writes: it tries again on a fresh read at
// once, for as long as the time allows rather than a number of times.
constexpr utils::Duration kCancelDelay = std::chrono::milliseconds(50);
constexpr utils::Duration kCancelLimit = std::chrono::seconds(60);

// An error value without call stack whose every form is its text.
class ValueNode : public errors::Node {
 public:
  explicit ValueNode(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  std::string Format(errors::Form form) const override {
    return form == errors::Form::kQuoted ? json::QuoteText(text_) : text_;
  }

 private:
  std::string text_;
};

std::string NowText() { return json::FormatRfc3339Nano(utils::Now()); }

// The local version of the request type; a plain error when the server lacks it.
std::pair<entity::TypeList<Model>, entity::Type<Model>> FindLocalType(
    const osn::ClientPtr& client) {
  auto types = EntitySpec().GetRemoteTypes(client);
  auto local = types.GetLocalVersion();
  if (!local) {
    throw errors::Newf("solution request type with version {} does not exist", kLocalVersion);
  }
  return {std::move(types), std::move(*local)};
}

// A re-read-and-retry update of a record that several processes write. Every attempt first
// makes sure the handle holds an entity tag (a handle read from a list has none, and a write
// without one would overwrite a concurrent change unseen), then applies `check` to the record
// read last (a failure ends the loop at once and is thrown, nothing written), then writes the
// changed record; after a failed write the record is read again for the next attempt. `stale`:
// the handle's record is known to be older than the entity, so the first attempt reads it too.
void GuardedUpdate(entity::Entity<Model>& e, const std::function<void(const Model&)>& check,
                   const std::function<void(Model&)>& change, utils::Duration delay,
                   utils::Duration limit, bool stale = false) {
  // The record read last; the handle's copy holds the attempted change after a failed write.
  Model current = e.Object();
  std::exception_ptr refused;
  retry::New().WithDelay(delay).WithLimit(limit).StartWithError([&] {
    if (stale || e.Record().GetEntityTag().empty()) {
      e.Reload();
      current = e.Object();
      stale = false;
    }
    if (check) {
      try {
        check(current);
      } catch (...) {
        refused = std::current_exception();
        return;
      }
    }
    Model payload = current;
    change(payload);
    try {
      e.Update(std::move(payload));
    } catch (...) {
      std::exception_ptr failure = std::current_exception();
      e.Reload();  // its failure becomes the attempt's
      current = e.Object();
      std::rethrow_exception(failure);
    }
  });
  if (refused) std::rethrow_exception(refused);
}

// One watchdog refresh: a fresh copy of the entity gets the current time as its timer (and loses
// a release mark), only while it is running. The whole refresh ends within kRenewalAttempt,
// whatever the server does. Answers when the timer written was taken.
utils::TimePoint RefreshWatchdog(const entity::Type<Model>& type, const std::string& id) {
  osn::CallDeadline deadline(utils::Now() + kRenewalAttempt);
  entity::Entity<Model> copy = type.GetEntityById(id);
  utils::TimePoint written{};
  GuardedUpdate(
      copy,
      [&copy](const Model& m) {
        if (m.status != kStatusRunning) {
          throw errors::Newf("request {} is not in running state, current status is {}",
                             copy.Name(), m.status);
        }
      },
      [&written](Model& m) {
        written = utils::Now();
        m.watchdog_timer = json::FormatRfc3339Nano(written);
        m.released = false;
      },
      kRenewalRetry / 4, kRenewalAttempt);
  return written;
}

// Marks a running request released, within kRenewalAttempt.
void ReleaseLease(const entity::Type<Model>& type, const std::string& id) {
  osn::CallDeadline deadline(utils::Now() + kRenewalAttempt);
  entity::Entity<Model> copy = type.GetEntityById(id);
  GuardedUpdate(
      copy,
      [](const Model& m) {
        if (m.status != kStatusRunning) throw errors::New("request is not in running state");
      },
      [](Model& m) { m.released = true; }, kRenewalRetry / 4, kRenewalAttempt);
}

std::mutex& LeaseLostMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::function<void(const std::string&, const std::string&)>& LeaseLostHandler() {
  static auto* handler = new std::function<void(const std::string&, const std::string&)>();
  return *handler;
}

void LeaseLost(const std::string& instance, const std::string& why) {
  std::function<void(const std::string&, const std::string&)> handler;
  {
    std::lock_guard<std::mutex> lock(LeaseLostMutex());
    handler = LeaseLostHandler();
  }
  if (handler) {
    handler(instance, why);
    return;
  }
  logging::WithFields({{"name", instance}, {"error", why}})
      .Error(errors::New("The operation's request could not be renewed in time"));
}

// Order of two "startedOn" texts by the times they name; a text that is no time comes first.
bool StartedBefore(const std::string& a, const std::string& b) {
  auto ta = json::ParseRfc3339(a);
  auto tb = json::ParseRfc3339(b);
  if (!tb) return false;
  if (!ta) return true;
  return *ta < *tb;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

const errors::Error& ErrCancel() {
  static const auto* err =
      new errors::Error(std::make_shared<ValueNode>("operation cancelled by user"));
  return *err;
}

const errors::Error& ErrTimeout() {
  static const auto* err = new errors::Error(std::make_shared<ValueNode>("operation timed out"));
  return *err;
}

bool Is(const errors::NodePtr& err, const errors::Error& value) {
  return err != nullptr && err == value.node();
}

bool Is(const std::exception& err, const errors::Error& value) {
  auto* ours = dynamic_cast<const errors::Error*>(&err);
  return ours != nullptr && ours->node() == value.node();
}

// --- Request ---

Request::Request(osn::ClientPtr client, entity::Entity<Model> entity,
                 entity::Type<Model> local_type, std::optional<utils::TimePoint> timer_written)
    : client_(std::move(client)), entity_(std::move(entity)), local_type_(std::move(local_type)) {
  turn_->timer_written = timer_written;
}

Request::~Request() { StopWatchdogTimer(); }

const entity::Entity<Model>& Request::Entity() const {
  if (!entity_) throw errors::New("the request entity has been deleted");
  return *entity_;
}

entity::Entity<Model>& Request::MutableEntity() {
  if (!entity_) throw errors::New("the request entity has been deleted");
  return *entity_;
}

void Request::Reload() {
  std::lock_guard<std::mutex> lock(turn_->mu);
  MutableEntity().Reload();
  refreshes_seen_ = turn_->refreshes;
  current_ = true;
  sent_mark_ = osn::RequestsSentByThisThread();
}

void Request::WriteInTurn(const std::function<void(entity::Entity<Model>&, bool)>& change) {
  entity::Entity<Model>& e = MutableEntity();
  std::lock_guard<std::mutex> lock(turn_->mu);
  // The tag the handle holds is stale once the watchdog has written: the update reads first
  // rather than spend an attempt (and the retry's time) on a refusal.
  const bool stale = refreshes_seen_ != turn_->refreshes;
  refreshes_seen_ = turn_->refreshes;
  current_ = false;
  change(e, stale);
  current_ = true;
  sent_mark_ = osn::RequestsSentByThisThread();
}

void Request::UpdateStepCounts(const std::function<void(Model&)>& change) {
  WriteInTurn([&](entity::Entity<Model>& e, bool stale) {
    GuardedUpdate(e, nullptr, change, kStepDelay, kStepLimit, stale);
  });
}

void Request::UpdateTotalSteps(int total) {
  if (!IsRunning() && CompletedSteps() == TotalSteps()) return;
  UpdateStepCounts([total](Model& m) { m.total_steps = total; });
}

void Request::CompleteStep() {
  if (!IsRunning() && CompletedSteps() == TotalSteps()) return;
  UpdateStepCounts([](Model& m) { ++m.completed_steps; });
}

namespace {

// Moves a running request to its final state: `status` with all steps done and the completion
// time, plus `apply`'s own changes. A request that is not running (another process finished it)
// keeps its state: "request <label> status cannot be changed to <word>, ...".
void MoveToFinalState(entity::Entity<Model>& e, const std::string& label, const char* word,
                      const std::string& status, const std::function<void(Model&)>& apply,
                      utils::Duration limit, bool stale) {
  GuardedUpdate(
      e,
      [&](const Model& m) {
        if (m.status != kStatusRunning) {
          throw errors::Newf("request {} status cannot be changed to {}, current status is {}",
                             label, word, m.status);
        }
      },
      [&](Model& m) {
        m.status = status;
        m.completed_steps = m.total_steps;
        m.completed_on = NowText();
        m.cancelling = false;
        apply(m);
      },
      kFinishDelay, limit, stale);
}

}  // namespace

void Request::Complete() {
  StopWatchdogTimer();
  entity::Entity<Model>& e = MutableEntity();
  WriteInTurn([](entity::Entity<Model>& own, bool stale) {
    MoveToFinalState(
        own, own.Identifier(), "completed", kStatusSuccess, [](Model& m) { m.ready = true; },
        kCompleteLimit, stale);
  });
  if (e.NotResolved()) e.Resolve();
}

void Request::Fail(const std::string& message) {
  StopWatchdogTimer();
  entity::Entity<Model>& e = MutableEntity();
  WriteInTurn([&message](entity::Entity<Model>& own, bool stale) {
    MoveToFinalState(
        own, own.Name(), "failed", kStatusError,
        [&message](Model& m) { m.error = utils::MaskSecrets(message); }, kFailLimit, stale);
  });
  if (e.NotResolved()) {
    try {
      e.Resolve();
    } catch (...) {
      // The failure is recorded; an unresolved request is resolved again before deletion.
    }
  }
}

void Request::Finish(const errors::NodePtr& err) {
  if (err) {
    Fail(err->Format(errors::Form::kFailure));
  } else {
    Complete();
  }
}

void Request::RequestCancel() {
  StopWatchdogTimer();
  WriteInTurn([](entity::Entity<Model>& e, bool stale) {
    GuardedUpdate(
        e,
        [&e](const Model& m) {
          if (m.status != kStatusRunning) {
            throw errors::Newf("request {} status cannot be cancelled, current status is {}",
                               e.Name(), m.status);
          }
        },
        [](Model& m) { m.cancelling = true; }, kCancelDelay, kCancelLimit, stale);
  });
}

void Request::EnsureRunning() {
  // Right after this process's own read or guarded write, with no refresh since, the record held
  // is the entity as the server had it then: a write goes under the tag it was read with, so a
  // cancellation written before it was read back and kept. Otherwise the check reads it.
  bool fresh;
  {
    std::lock_guard<std::mutex> lock(turn_->mu);
    // Nothing else this thread sent came between (another write of the run may have gone out
    // under a cancellation it did not see).
    fresh = current_ && refreshes_seen_ == turn_->refreshes &&
            sent_mark_ == osn::RequestsSentByThisThread();
  }
  if (!fresh) Reload();
  current_ = false;  // the next check reads, unless a read or write comes first
  if (!IsRunning()) throw errors::New("request is not in running state");
  if (IsCancelRequested()) throw ErrCancel();
}

void SetLeaseLostHandler(
    std::function<void(const std::string& instance, const std::string& why)> handler) {
  std::lock_guard<std::mutex> lock(LeaseLostMutex());
  LeaseLostHandler() = std::move(handler);
}

void Request::StartWatchdogTimer() {
  if (stop_) return;
  auto stop = std::make_shared<utils::Signal>();
  entity::Type<Model> type = local_type_;
  std::string id = EntityId();
  std::string instance = Object().instance_name;
  watchdog_ = utils::StartBackground([stop, turn = turn_, type, id, instance] {
    // When the last successful renewal began: the timer this process wrote, or now.
    utils::TimePoint renewed = utils::Now();
    {
      std::lock_guard<std::mutex> lock(turn->mu);
      if (turn->timer_written && *turn->timer_written <= renewed) {
        renewed = *turn->timer_written;
      } else {
        renewed -= kRenewalPeriod;  // not known: renew at once
      }
    }
    std::string failure;  // why the renewals since `renewed` failed; empty: none failed
    int failures = 0;     // in a row
    for (;;) {
      const utils::TimePoint now = utils::Now();
      {
        std::lock_guard<std::mutex> lock(turn->mu);
        // A timer the handle wrote meanwhile (a claim) is a renewal too; a clock set back
        // since then proves nothing.
        if (turn->timer_written && renewed < *turn->timer_written && *turn->timer_written <= now) {
          renewed = *turn->timer_written;
          failure.clear();
          failures = 0;
        }
        if (!failure.empty() || now >= renewed + kRenewalPeriod) {
          try {
            utils::TimePoint written = RefreshWatchdog(type, id);
            turn->TimerWritten(written);
            renewed = written;
            failure.clear();
            failures = 0;
          } catch (const std::exception& e) {
            failure = e.what();
            ++failures;
          } catch (...) {
            failure = "unknown failure";
            ++failures;
          }
          // Counted even when it failed: its write may have landed.
          ++turn->refreshes;
        }
      }
      if (failures >= kLostAfterFailures && utils::Now() - renewed > kLeaseTerm) {
        LeaseLost(instance, failure);
        // Without a handler that stops the process the renewals go on.
        renewed = utils::Now() - kRenewalPeriod;
      }
      utils::TimePoint next =
          failure.empty() ? renewed + kRenewalPeriod : utils::Now() + kRenewalRetry;
      if (utils::GetClock().WaitUntil(*stop, next)) return;
    }
  });
  stop_ = stop;
  // An interrupted run lets go of its lease, so that the next run resumes at once. The clean-up
  // neither waits for the watchdog (it may be parked by the interruption) nor takes its turn.
  release_on_interrupt_ = std::make_unique<utils::InterruptCleanup>([stop, type, id] {
    stop->Notify();
    ReleaseLease(type, id);
  });
}

void Request::StopWatchdogTimer() {
  if (!stop_) return;
  release_on_interrupt_.reset();
  stop_->Notify();
  // The worker ends after the refresh under way, so no refresh runs once this returns.
  if (watchdog_.joinable()) watchdog_.join();
  stop_.reset();
}

bool Request::Claim() {
  bool claimed = false;
  utils::TimePoint written{};
  WriteInTurn([&](entity::Entity<Model>& e, bool) {
    if (e.Record().GetEntityTag().empty()) {
      // Read from a list: the record judged is this one only when it still stands as judged.
      const Model judged = e.Object();
      e.Reload();
      const Model& now = e.Object();
      if (now.status != kStatusRunning ||
          (now.watchdog_timer != judged.watchdog_timer && !now.released)) {
        return;
      }
    }
    Model m = e.Object();
    if (m.status != kStatusRunning) return;
    written = utils::Now();
    m.watchdog_timer = json::FormatRfc3339Nano(written);
    m.released = false;
    try {
      e.Update(std::move(m));
      claimed = true;
    } catch (const std::exception& err) {
      if (!osn::rde::IsModifiedByAnotherProcess(err)) throw;
      e.Reload();
    }
  });
  if (claimed) {
    std::lock_guard<std::mutex> lock(turn_->mu);
    turn_->TimerWritten(written);
  }
  return claimed;
}

void Request::Release() {
  StopWatchdogTimer();
  ReleaseLease(local_type_, EntityId());
}

void Request::Delete() {
  // Delete resolves an unresolved entity first and goes on whatever the outcome.
  MutableEntity().Delete(/*invoke_hooks=*/false);
  entity_.reset();
}

task::Collection Request::GetTasks() const { return task::FindRequestTasks(client_, Identifier()); }

task::TaskPtr Request::NewTask(const std::string& operation, const json::Json& data) const {
  const Model& m = Object();
  return task::NewTask(client_, m.solution_vendor, m.solution_name, m.instance_name, m.request_id,
                       operation, data);
}

void Request::FailAllRunningTasks(const errors::NodePtr& err) const {
  task::FailAllRunningRequestTasks(client_, Identifier(), err);
}

// --- Liveness ---

LivenessWatch::LivenessWatch(RequestPtr request)
    : request_(std::move(request)),
      last_seen_(request_->WatchdogTimer()),
      last_change_(utils::Now()),
      window_(std::chrono::seconds(request_->WatchdogInterval()) + kLivenessGrace) {}

std::optional<Liveness> LivenessWatch::Look() {
  const utils::TimePoint now = utils::Now();
  try {
    request_->Reload();
  } catch (const std::exception& e) {
    // Removed meanwhile (its instance was deleted): nothing runs under it any more.
    if (errors::StatusCodeOf(e) == 404) return Liveness::kEnded;
    throw;
  }
  if (!request_->IsRunning()) return Liveness::kEnded;
  // Let go of by its run: nothing renews it any more.
  if (request_->IsReleased()) return Liveness::kDead;
  if (request_->WatchdogTimer() != last_seen_) {
    last_seen_ = request_->WatchdogTimer();
    last_change_ = now;
    return Liveness::kAlive;
  }
  if (now - last_change_ > window_) return Liveness::kDead;
  return std::nullopt;
}

Liveness AwaitLiveness(const RequestPtr& request) {
  LivenessWatch watch(request);
  for (;;) {
    if (auto known = watch.Look()) return *known;
    // The next look comes after the poll, or just after the window when that is sooner.
    utils::Duration wait = std::min<utils::Duration>(
        kLivenessPoll,
        watch.Deadline() - utils::Now() +
            std::chrono::duration_cast<utils::Duration>(std::chrono::milliseconds(100)));
    utils::Sleep(wait);
  }
}

// --- Collection ---

void Collection::SortByStartedDate(bool descending) {
  std::stable_sort(begin(), end(), [descending](const RequestPtr& a, const RequestPtr& b) {
    return descending ? StartedBefore(b->Object().started_on, a->Object().started_on)
                      : StartedBefore(a->Object().started_on, b->Object().started_on);
  });
}

Collection Collection::FilterByStatus(const std::string& status) const {
  Collection out;
  for (const auto& r : *this) {
    if (r->Status() == status) out.push_back(r);
  }
  return out;
}

RequestPtr Collection::FindFirstByStatus(const std::string& status) const {
  for (const auto& r : *this) {
    if (r->Status() == status) return r;
  }
  return nullptr;
}

RequestPtr Collection::FindLastFailed() const {
  for (auto it = rbegin(); it != rend(); ++it) {
    if ((*it)->HasSucceeded()) return nullptr;
    if ((*it)->HasFailed()) return *it;
  }
  return nullptr;
}

RequestPtr Collection::FindLastFailedByOperation(const std::string& operation) const {
  for (auto it = rbegin(); it != rend(); ++it) {
    if ((*it)->HasSucceeded()) return nullptr;
    if ((*it)->HasFailed() && (*it)->Operation() == operation) return *it;
  }
  return nullptr;
}

// --- Package functions ---

RequestPtr NewRequest(const osn::ClientPtr& client, const std::string& vendor,
                      const std::string& solution_name, const std::string& instance_name,
                      const std::string& operation, const json::Json& inputs,
                      const std::string& started_by, int total_steps,
                      const std::string& invocation_id) {
  auto [types, local] = FindLocalType(client);
  Model m;
  m.request_id = utils::NewUuid();
  m.solution_name = solution_name;
  m.solution_vendor = vendor;
  m.instance_name = instance_name;
  m.operation = operation;
  m.status = kStatusRunning;
  const utils::TimePoint now = utils::Now();
  m.watchdog_timer = json::FormatRfc3339Nano(now);
  m.watchdog_interval = kWatchdogInterval;
  m.inputs = inputs.is_null() ? json::Json::object() : inputs;
  m.started_by = started_by;
  m.started_on = m.watchdog_timer;
  m.total_steps = total_steps;
  m.invocation_id = invocation_id;
  std::string name = fmt::format("{}.{}-{}:{}", vendor, solution_name, instance_name, m.request_id);
  entity::Entity<Model> created = local.CreateEntity(name, std::move(m));
  return std::make_shared<Request>(client, std::move(created), local, now);
}

RequestPtr GetRequestById(const osn::ClientPtr& client, const std::string& id) {
  auto [types, local] = FindLocalType(client);
  entity::Entity<Model> e = local.GetEntityById(id);
  return std::make_shared<Request>(client, std::move(e), local);
}

Collection FindRequests(const osn::ClientPtr& client, const std::string& vendor,
                        const std::string& solution_name, const std::string& instance_name) {
  using osn::rde::EscapeFilterValue;
  auto [types, local] = FindLocalType(client);
  std::string filter = fmt::format(
      "entity.addonRequestSolutionName=={};entity.addonRequestSolutionVendor=={};"
      "entity.addonRequestInstanceName=={}",
      EscapeFilterValue(solution_name), EscapeFilterValue(vendor),
      EscapeFilterValue(instance_name));
  Collection out;
  for (auto& found : types.FindEntities(filter)) {
    // Whatever version a request was stored under, it is handled through the local one.
    out.push_back(std::make_shared<Request>(
        client, entity::Entity<Model>(found.Record(), local, client), local));
  }
  out.SortByStartedDate(false);
  return out;
}

void DeleteAllInstanceRequests(const osn::ClientPtr& client, const std::string& vendor,
                               const std::string& solution_name, const std::string& instance_name) {
  for (const auto& r : FindRequests(client, vendor, solution_name, instance_name)) r->Delete();
}

std::optional<std::string> GetInvokeOperation(std::string_view text) {
  constexpr std::string_view kPrefix = "invoke";
  constexpr std::string_view kSuffix = "instance";
  if (!text.starts_with(kPrefix) || !text.ends_with(kSuffix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  if (!text.ends_with(kSuffix)) return std::nullopt;
  text.remove_suffix(kSuffix.size());
  std::string_view name = TrimSpace(text);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace zandrel::instance::request
