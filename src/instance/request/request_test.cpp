#include "instance/request/request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "instance/records_test_fixture.hpp"
#include "json/time.hpp"

namespace zandrel::instance::request {
namespace {

using osn::testing::ErrorOf;
using ::testing::ElementsAre;
using testing::SimJson;
using namespace std::chrono_literals;

constexpr const char* kRequestType = "urn:tarvex:type:quorix:solutions_add_on_request:1.0.0";

std::string TimeText(utils::TimePoint t) { return json::FormatRfc3339Nano(t); }

// Blocks (in real time, at most 10 s) until the clock has seen `n` waits in all: the watchdog
// waits once after each refresh.
void AwaitWaits(utils::FakeClock& clock, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (clock.Sleeps().size() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_GE(clock.Sleeps().size(), n);
}

class RequestTest : public testing::RecordSimTest {
 protected:
  void SetUp() override {
    RecordSimTest::SetUp();
    Realize(EntitySpec(), client_);
    Realize(task::EntitySpec(), client_);
  }

  RequestPtr Make(const std::string& instance = "inst-1", int total_steps = 3,
                  const json::Json& inputs = nullptr, const std::string& invocation = "") {
    return NewRequest(client_, "acme", "app", instance, "create", inputs, "admin@System",
                      total_steps, invocation);
  }

  SimJson Doc(const RequestPtr& r) { return Stored(r->EntityId())["entity"]; }

  // The statuses answered to the PUTs of the entity, in order.
  std::vector<int> PutStatuses(const std::string& id) {
    std::vector<int> out;
    for (const auto& r : Control().Journal(0, ".*/entities/" + id, "PUT")) {
      out.push_back(r["status"]);
    }
    return out;
  }

  // A manual clock at the fixture clock's time, installed for the scope of the test.
  std::shared_ptr<utils::FakeClock> ManualClock() {
    auto manual = std::make_shared<utils::FakeClock>(false, clock_->Now());
    scoped_ = std::make_unique<utils::ScopedClock>(manual);
    return manual;
  }

  void TearDown() override {
    scoped_.reset();
    RecordSimTest::TearDown();
  }

  std::unique_ptr<utils::ScopedClock> scoped_;
};

TEST_F(RequestTest, StoredDocument) {
  RequestPtr r = Make();
  SimJson stored = Stored(r->EntityId());
  EXPECT_EQ(stored["state"], "PRE_CREATED");
  EXPECT_EQ(stored["name"], "acme.app-inst-1:" + r->Identifier());
  SimJson doc = stored["entity"];
  EXPECT_EQ(doc["addonRequestId"], r->Identifier());
  EXPECT_EQ(r->Identifier().size(), 36u);
  EXPECT_EQ(doc["addonRequestSolutionName"], "app");
  EXPECT_EQ(doc["addonRequestSolutionVendor"], "acme");
  EXPECT_EQ(doc["addonRequestInstanceName"], "inst-1");
  EXPECT_EQ(doc["operation"], "create");
  EXPECT_EQ(doc["status"], "running");
  EXPECT_EQ(doc["watchdogTimer"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(doc["watchdogInterval"], 15);
  EXPECT_EQ(doc["inputs"], SimJson::object());
  EXPECT_EQ(doc["startedBy"], "admin@System");
  EXPECT_EQ(doc["startedOn"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(doc["completedSteps"], 0);
  EXPECT_EQ(doc["totalSteps"], 3);
  EXPECT_EQ(doc["invocationId"], "");
  for (const char* absent : {"ready", "cancelling", "error", "completedOn"}) {
    EXPECT_FALSE(doc.contains(absent)) << absent;
  }
  EXPECT_FALSE(r->IsWatchdogTimerRunning());

  RequestPtr with = Make("inst-2", 1, {{"input-size", "secure@abc"}}, "inv-1");
  EXPECT_EQ(Doc(with)["inputs"], SimJson({{"input-size", "secure@abc"}}));
  EXPECT_EQ(Doc(with)["invocationId"], "inv-1");
  EXPECT_EQ(with->InvocationId(), "inv-1");
}

// "success" and "error" are final: a second finish (or a cancel) fails and writes nothing.
TEST_F(RequestTest, FinishedRequestsStayFinished) {
  using Op = std::function<void(Request&)>;
  const Op complete = [](Request& r) { r.Complete(); };
  const Op fail = [](Request& r) { r.Fail("boom"); };
  const Op cancel = [](Request& r) { r.RequestCancel(); };
  struct Case {
    std::string name;
    Op first;
    Op second;
    std::string message;  // <id>/<name> stand for the entity's id and name
  };
  const std::vector<Case> cases = {
      {"complete twice", complete, complete,
       "request <id> status cannot be changed to completed, current status is success"},
      {"complete after fail", fail, complete,
       "request <id> status cannot be changed to completed, current status is error"},
      {"fail after complete", complete, fail,
       "request <name> status cannot be changed to failed, current status is success"},
      {"fail twice", fail, fail,
       "request <name> status cannot be changed to failed, current status is error"},
      {"cancel after complete", complete, cancel,
       "request <name> status cannot be cancelled, current status is success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestPtr r = Make("inst-" + std::to_string(&c - cases.data()));
    c.first(*r);
    SimJson after_first = Stored(r->EntityId());
    std::string expected = c.message;
    expected.replace(expected.find('<'), expected.find('>') - expected.find('<') + 1,
                     expected.find("<id>") != std::string::npos ? r->EntityId() : r->Name());
    EXPECT_EQ(ErrorOf([&] { c.second(*r); }), expected);
    EXPECT_EQ(Stored(r->EntityId()), after_first);
  }
}

TEST_F(RequestTest, CompleteAndFailRecords) {
  RequestPtr done = Make("inst-1", 4);
  done->UpdateTotalSteps(5);
  done->Finish(nullptr);
  SimJson d = Stored(done->EntityId());
  EXPECT_EQ(d["state"], "RESOLVED");
  EXPECT_EQ(d["entity"]["status"], "success");
  EXPECT_EQ(d["entity"]["ready"], true);
  EXPECT_EQ(d["entity"]["completedSteps"], 5);
  EXPECT_EQ(d["entity"]["completedOn"], "2024-01-01T00:00:00Z");
  EXPECT_FALSE(d["entity"].contains("cancelling"));
  EXPECT_TRUE(done->HasSucceeded());

  RequestPtr failed = Make("inst-2", 4);
  failed->Finish(errors::New("element web failed").CausedBy(errors::New("no space").node()).node());
  SimJson f = Stored(failed->EntityId());
  EXPECT_EQ(f["entity"]["status"], "error");
  // The failure text: the message chain without call stacks.
  EXPECT_EQ(f["entity"]["error"], "element web failed: no space");
  EXPECT_EQ(f["entity"]["completedSteps"], 4);
  EXPECT_FALSE(f["entity"].contains("ready"));
  // A failed request lacks "ready", which the schema requires: its resolution fails unreported.
  EXPECT_EQ(f["state"], "RESOLUTION_ERROR");
}

// A request that another process finished meanwhile is never moved to another final state: the
// status is checked again on the record each attempt reads.
TEST_F(RequestTest, AnotherProcessFinishedTheRequest) {
  struct Case {
    std::string other_status;
    bool complete;   // else fail
    bool from_list;  // a handle found by FindRequests holds no entity tag
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"success", false, false, "request <name> status cannot be changed to failed"},
      {"error", true, false, "request <id> status cannot be changed to completed"},
      {"success", false, true, "request <name> status cannot be changed to failed"},
      {"error", true, true, "request <id> status cannot be changed to completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other_status + (c.complete ? " complete" : " fail") +
                 (c.from_list ? " list" : ""));
    std::string instance = "inst-" + std::to_string(&c - cases.data());
    RequestPtr created = Make(instance);
    created->Reload();  // holds the entity tag, as after EnsureRunning
    RequestPtr r = c.from_list ? FindRequests(client_, "acme", "app", instance).front() : created;
    SimJson other = {{"status", c.other_status}, {"completedSteps", 3}};
    if (c.other_status == "success") other["ready"] = true;
    if (c.other_status == "error") other["error"] = "failed elsewhere";
    PatchStored(r->EntityId(), {{"entity", other}});
    SimJson before = Doc(r);
    Control().ClearJournal();

    std::string message = ErrorOf([&] {
      if (c.complete) {
        r->Complete();
      } else {
        r->Fail("too late");
      }
    });
    std::string who = c.message_start.find("<id>") != std::string::npos ? r->EntityId() : r->Name();
    std::string start = c.message_start;
    start.replace(start.find('<'), start.find('>') - start.find('<') + 1, who);
    EXPECT_EQ(message, start + ", current status is " + c.other_status);
    EXPECT_EQ(Doc(r), before);
    // A handle with a tag meets a 412 and re-reads; one without re-reads before writing.
    EXPECT_EQ(PutStatuses(r->EntityId()), c.from_list ? std::vector<int>{} : std::vector<int>{412});
  }
}

// A cancel meets the running operation's frequent writes: it goes on trying on a fresh read for
// as long as its time allows, however many times the entity changed under it.
TEST_F(RequestTest, ACancelLandsWhateverNumberOfWritesItMeets) {
  RequestPtr r = Make();
  RequestPtr other = GetRequestById(client_, r->EntityId());
  Control().AddFault({{"method", "PUT"},
                      {"path", ".*/entities/" + r->EntityId()},
                      {"status", 412},
                      {"count", 40}});
  other->RequestCancel();
  EXPECT_EQ(Doc(r)["cancelling"], true);
  EXPECT_EQ(PutStatuses(r->EntityId()).size(), 41u);
}

TEST_F(RequestTest, StepCountsTakeConcurrentChangesIn) {
  RequestPtr r = Make("inst-1", 2);
  r->CompleteStep();
  EXPECT_EQ(Doc(r)["completedSteps"], 1);
  // Another writer counts meanwhile: the update meets a 412, re-reads and adds to that count.
  PatchStored(r->EntityId(), {{"entity", {{"completedSteps", 5}}}});
  r->CompleteStep();
  EXPECT_EQ(Doc(r)["completedSteps"], 6);
  r->UpdateTotalSteps(10);
  EXPECT_EQ(Doc(r)["totalSteps"], 10);
  EXPECT_EQ(Doc(r)["completedSteps"], 6);

  // A finished request with every step done is left alone.
  RequestPtr done = Make("inst-2", 2);
  done->Complete();
  Control().ClearJournal();
  done->CompleteStep();
  done->UpdateTotalSteps(7);
  EXPECT_TRUE(PutStatuses(done->EntityId()).empty());

  // A finished request with steps left still counts.
  PatchStored(done->EntityId(), {{"entity", {{"completedSteps", 1}, {"totalSteps", 4}}}});
  done->Reload();
  done->CompleteStep();
  EXPECT_EQ(Doc(done)["completedSteps"], 2);
}

TEST_F(RequestTest, CancellationIsNoticedByEnsureRunning) {
  RequestPtr r = Make();
  EXPECT_NO_THROW(r->EnsureRunning());

  // The cancel command works on its own handle.
  RequestPtr other = GetRequestById(client_, r->EntityId());
  other->RequestCancel();
  EXPECT_EQ(Doc(r)["cancelling"], true);
  EXPECT_EQ(Doc(r)["status"], "running");

  try {
    r->EnsureRunning();
    ADD_FAILURE() << "EnsureRunning went on";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, ErrCancel()));
    EXPECT_FALSE(Is(e, ErrTimeout()));
    EXPECT_STREQ(e.what(), "operation cancelled by user");
    EXPECT_TRUE(r->IsCancelRequested());
    // The operation finishes its request with the cancellation.
    r->Finish(errors::FromException(e));
  }
  EXPECT_EQ(Doc(r)["status"], "error");
  EXPECT_EQ(Doc(r)["error"], "operation cancelled by user");
  EXPECT_FALSE(Doc(r).contains("cancelling"));

  // A finished request is not running, whether or not a cancel was asked for.
  PatchStored(r->EntityId(), {{"entity", {{"cancelling", true}}}});
  EXPECT_EQ(ErrorOf([&] { r->EnsureRunning(); }), "request is not in running state");
  EXPECT_EQ(std::string(ErrTimeout().what()), "operation timed out");
}

// The check at a step boundary reads the request only when the handle's record may be behind
// the server's: right after the run's own write it is the entity as it was written (a
// cancellation written before is read back by the refused first attempt and kept); after a
// check, or a watchdog refresh, it is read.
TEST_F(RequestTest, EnsureRunningReadsOnlyWhatTheRunDoesNotKnow) {
  RequestPtr r = Make();
  r->Reload();
  auto reads = [&] { return Control().Journal(0, ".*/entities/" + r->EntityId(), "GET").size(); };

  Control().ClearJournal();
  r->CompleteStep();
  EXPECT_NO_THROW(r->EnsureRunning());
  EXPECT_EQ(reads(), 0u);
  EXPECT_NO_THROW(r->EnsureRunning());
  EXPECT_EQ(reads(), 1u);

  // The watchdog wrote after the run's last write.
  auto manual = ManualClock();
  r->CompleteStep();
  manual->Advance(15s);
  r->StartWatchdogTimer();
  AwaitWaits(*manual, manual->Sleeps().size() + 1);  // refreshed, then waiting
  r->StopWatchdogTimer();
  Control().ClearJournal();
  EXPECT_NO_THROW(r->EnsureRunning());
  EXPECT_EQ(reads(), 1u);

  // Other work of the run went to the server between its write and the check: the check reads.
  r->CompleteStep();
  GetRequestById(client_, r->EntityId());
  Control().ClearJournal();
  EXPECT_NO_THROW(r->EnsureRunning());
  EXPECT_EQ(reads(), 1u);

  // A second process cancels before the run's next write (whose refusal is retried on the
  // fixture's clock).
  scoped_.reset();
  GetRequestById(client_, r->EntityId())->RequestCancel();
  r->CompleteStep();
  EXPECT_EQ(Doc(r)["completedSteps"], 4);
  Control().ClearJournal();
  try {
    r->EnsureRunning();
    ADD_FAILURE() << "EnsureRunning went on";
  } catch (const std::exception& e) {
    EXPECT_TRUE(Is(e, ErrCancel()));
  }
  EXPECT_EQ(reads(), 0u);
}

TEST_F(RequestTest, WatchdogRenewsEveryPeriod) {
  RequestPtr made = Make();
  auto manual = ManualClock();
  const utils::TimePoint start = manual->Now();
  // A handle read from the server knows nothing of when the timer was written.
  RequestPtr r = GetRequestById(client_, made->EntityId());
  Control().ClearJournal();

  manual->Advance(7s);
  r->StartWatchdogTimer();
  r->StartWatchdogTimer();  // one worker only
  EXPECT_TRUE(r->IsWatchdogTimerRunning());
  AwaitWaits(*manual, 1);  // refreshed at once, then waiting
  EXPECT_EQ(Doc(r)["watchdogTimer"], TimeText(start + 7s));
  EXPECT_EQ(manual->Sleeps().back(), utils::Duration(kRenewalPeriod));

  manual->Advance(kRenewalPeriod);
  AwaitWaits(*manual, 2);
  EXPECT_EQ(Doc(r)["watchdogTimer"], TimeText(start + 7s + kRenewalPeriod));
  EXPECT_EQ(PutStatuses(r->EntityId()), (std::vector<int>{200, 200}));

  r->StopWatchdogTimer();
  EXPECT_FALSE(r->IsWatchdogTimerRunning());
  EXPECT_EQ(manual->Sleepers(), 0);
  r->StopWatchdogTimer();  // nothing to stop
  manual->Advance(60s);
  EXPECT_EQ(PutStatuses(r->EntityId()).size(), 2u);
  // The handle's own record was not touched by the refreshes.
  EXPECT_EQ(r->WatchdogTimer(), TimeText(start));

  // Destroying a handle stops its watchdog.
  {
    RequestPtr found = GetRequestById(client_, r->EntityId());
    found->StartWatchdogTimer();
    AwaitWaits(*manual, 3);
    EXPECT_EQ(manual->Sleepers(), 1);
  }
  EXPECT_EQ(manual->Sleepers(), 0);
}

// A server that refuses every renewal: each attempt ends at once (no back-off of the client runs
// past its time), a failed one is tried again every kRenewalRetry, and once no renewal begun in
// the lease term has succeeded the run is told, well inside a watcher's window.
TEST_F(RequestTest, ARunThatCannotRenewItsLeaseIsToldInTime) {
  RequestPtr r = Make("lease-1");
  auto manual = ManualClock();
  std::vector<std::pair<std::string, utils::TimePoint>> lost;
  std::mutex mu;
  SetLeaseLostHandler([&](const std::string& instance, const std::string& why) {
    std::lock_guard<std::mutex> lock(mu);
    lost.emplace_back(instance + ": " + why, manual->Now());
  });
  const utils::TimePoint start = manual->Now();  // the creation wrote the timer
  Control().AddFault({{"method", "PUT"},
                      {"path", ".*/entities/" + r->EntityId()},
                      {"status", 503},
                      {"count", 1000}});
  r->StartWatchdogTimer();
  size_t waits = 1;
  AwaitWaits(*manual, waits);
  for (int second = 1; second <= 20; ++second) {
    manual->Advance(1s);
    if (manual->Now() >= start + kRenewalPeriod) AwaitWaits(*manual, ++waits);
    std::lock_guard<std::mutex> lock(mu);
    if (!lost.empty()) break;
  }
  r->StopWatchdogTimer();
  SetLeaseLostHandler(nullptr);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].first.find("lease-1: "), std::string::npos) << lost[0].first;
  EXPECT_NE(lost[0].first.find("503"), std::string::npos) << lost[0].first;
  EXPECT_GT(lost[0].second - start, kLeaseTerm);
  EXPECT_LE(lost[0].second - start, kLeaseTerm + kRenewalRetry);
  EXPECT_LT(lost[0].second - start + kStopBudget,
            std::chrono::seconds(kWatchdogInterval) + kLivenessGrace);
  // Every failed renewal was one refused write: the client's own retries did not run.
  for (int status : PutStatuses(r->EntityId())) EXPECT_EQ(status, 503);
  EXPECT_GE(PutStatuses(r->EntityId()).size(), 4u);
}

// A run that stops lets go of its request; the next run sees that at once and takes it over
// with a guarded write, so of two runs taking it over at once exactly one gets it.
TEST_F(RequestTest, AReleasedRequestIsClaimedOnce) {
  RequestPtr r = Make();
  r->StartWatchdogTimer();
  r->Release();
  EXPECT_FALSE(r->IsWatchdogTimerRunning());
  EXPECT_EQ(Doc(r)["released"], true);
  EXPECT_EQ(Doc(r)["status"], "running");

  RequestPtr first = GetRequestById(client_, r->EntityId());
  RequestPtr second = GetRequestById(client_, r->EntityId());
  const utils::TimePoint before = clock_->Now();
  EXPECT_EQ(AwaitLiveness(first), Liveness::kDead);
  EXPECT_EQ(AwaitLiveness(second), Liveness::kDead);
  EXPECT_EQ(clock_->Now(), before);  // no wait
  EXPECT_TRUE(first->Claim());
  EXPECT_FALSE(second->Claim());
  EXPECT_FALSE(second->IsReleased());
  EXPECT_EQ(Doc(r)["released"], nullptr);
}

// Stopping waits for a refresh under way, so no write of the watchdog lands after it.
TEST_F(RequestTest, StopWaitsForARunningRefresh) {
  RequestPtr r = GetRequestById(client_, Make()->EntityId());
  auto manual = ManualClock();
  manual->Advance(3s);
  Control().AddFault({{"method", "PUT"}, {"path", ".*/entities/.*"}, {"delay_ms", 150}});
  Control().ClearJournal();
  r->StartWatchdogTimer();
  r->StopWatchdogTimer();
  EXPECT_EQ(PutStatuses(r->EntityId()), std::vector<int>{200});
  EXPECT_EQ(Doc(r)["watchdogTimer"], TimeText(manual->Now()));
}

// The watchdog writes through its own copy, between the handle's read and its next write. The
// handle knows of that refresh: each of its writes reads the entity again first and lands at once,
// keeping the watchdog's change, rather than meeting a refusal of its own making (whose retry a
// scaled clock may leave no time for).
TEST_F(RequestTest, WritesAfterAWatchdogRefreshReadFirst) {
  RequestPtr r = Make();
  r->Reload();  // holds the entity tag, as after EnsureRunning
  auto manual = ManualClock();
  using Write = std::function<void(Request&)>;
  for (const Write& write : std::vector<Write>{
           [](Request& h) { h.CompleteStep(); },
           [](Request& h) { h.UpdateTotalSteps(5); },
           [](Request& h) { h.Complete(); },
       }) {
    // An interval after the timer was last written: the watchdog refreshes at once.
    manual->Advance(15s);
    r->StartWatchdogTimer();
    AwaitWaits(*manual, manual->Sleeps().size() + 1);  // refreshed, then waiting
    ASSERT_EQ(Doc(r)["watchdogTimer"], TimeText(manual->Now()));
    Control().ClearJournal();
    write(*r);
    r->StopWatchdogTimer();
    EXPECT_EQ(PutStatuses(r->EntityId()), std::vector<int>{200});
  }
  SimJson doc = Doc(r);
  EXPECT_EQ(doc["completedSteps"], 5);
  EXPECT_EQ(doc["totalSteps"], 5);
  EXPECT_EQ(doc["status"], "success");
  EXPECT_EQ(doc["watchdogTimer"], TimeText(manual->Now()));
}

// The timer the creation wrote needs no refresh for a period; after that the watchdog alone
// keeps it fresh, and the run's step writes leave it as it is.
TEST_F(RequestTest, AFreshTimerPostponesTheFirstRefresh) {
  RequestPtr r = Make();
  auto manual = ManualClock();
  const utils::TimePoint start = manual->Now();  // the creation wrote the timer
  Control().ClearJournal();
  manual->Advance(4s);
  r->StartWatchdogTimer();
  AwaitWaits(*manual, 1);
  EXPECT_EQ(manual->Sleeps().back(), kRenewalPeriod - 4s);  // until a period after the creation
  EXPECT_TRUE(PutStatuses(r->EntityId()).empty());

  manual->Advance(kRenewalPeriod - 4s);  // a period after the creation: refreshed
  AwaitWaits(*manual, 2);
  EXPECT_EQ(Doc(r)["watchdogTimer"], TimeText(start + kRenewalPeriod));

  manual->Advance(3s);
  r->CompleteStep();
  EXPECT_EQ(Doc(r)["watchdogTimer"], TimeText(start + kRenewalPeriod));
  EXPECT_EQ(Doc(r)["completedSteps"], 1);

  manual->Advance(kRenewalPeriod - 3s);  // a period after the refresh
  AwaitWaits(*manual, 3);
  EXPECT_EQ(Doc(r)["watchdogTimer"], TimeText(start + 2 * kRenewalPeriod));
  r->StopWatchdogTimer();
  // The two refreshes and the step: no write met another.
  EXPECT_EQ(PutStatuses(r->EntityId()), (std::vector<int>{200, 200, 200}));
}

TEST_F(RequestTest, WatchdogLeavesAFinishedRequestAlone) {
  RequestPtr r = GetRequestById(client_, Make()->EntityId());
  PatchStored(r->EntityId(), {{"entity", {{"status", "error"}}}});
  auto manual = ManualClock();
  manual->Advance(5s);
  Control().ClearJournal();
  r->StartWatchdogTimer();
  AwaitWaits(*manual, 1);
  r->StopWatchdogTimer();
  EXPECT_EQ(Control().Journal(0, ".*/entities/.*", "GET").size(), 1u);
  EXPECT_TRUE(PutStatuses(r->EntityId()).empty());
  EXPECT_EQ(Doc(r)["watchdogTimer"], "2024-01-01T00:00:00Z");
}

// The watch of another run: only changes of the timer count, timed on this process's clock.
TEST_F(RequestTest, LivenessOfTheRunCarryingARequest) {
  struct Case {
    std::string name;
    std::vector<SimJson> reads;  // what the successive reads find (the first is the handle's)
    bool deleted;
    Liveness known;
    utils::Duration waited_at_least, waited_at_most;
  };
  const SimJson same = SimJson::object();
  auto timer = [](const std::string& at) { return SimJson{{"entity", {{"watchdogTimer", at}}}}; };
  const std::vector<Case> cases = {
      {"refreshed at the second look",
       {same, same, timer("2030-01-01T00:00:00Z")},
       false,
       Liveness::kAlive,
       5s,
       5s},
      // The carrier's clock may be far ahead: a timer in the future proves nothing.
      {"a timer ahead of this clock that stands still",
       {timer("2099-01-01T00:00:00Z")},
       false,
       Liveness::kDead,
       20s,
       21s},
      {"a timer that stands still", {same}, false, Liveness::kDead, 20s, 21s},
      {"finished meanwhile",
       {same, same, SimJson{{"entity", {{"status", "success"}}}}},
       false,
       Liveness::kEnded,
       5s,
       5s},
      {"removed meanwhile", {same}, true, Liveness::kEnded, 0s, 0s},
      {"released by its run",
       {SimJson{{"entity", {{"released", true}}}}},
       false,
       Liveness::kDead,
       0s,
       0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestPtr r = Make();
    Control().Post("/__sim/rde/entities/" + r->EntityId(), {{"reads", c.reads}});
    r->Reload();
    if (c.deleted) Control().Delete("/__sim/rde/entities/" + r->EntityId());
    const utils::TimePoint start = clock_->Now();
    EXPECT_EQ(AwaitLiveness(r), c.known);
    EXPECT_GE(clock_->Now() - start, c.waited_at_least);
    EXPECT_LE(clock_->Now() - start, c.waited_at_most);
  }
}

TEST_F(RequestTest, TasksOfTheRequest) {
  RequestPtr r1 = Make("inst-1");
  RequestPtr r2 = Make("inst-1");
  task::TaskPtr a = r1->NewTask("first", {{"k", 1}});
  clock_->Advance(1s);
  task::TaskPtr b = r1->NewTask("second");
  task::TaskPtr c = r2->NewTask("other request");
  a->Complete();
  EXPECT_EQ(Stored(b->Identifier())["entity"]["addonTaskRequestId"], r1->Identifier());

  std::vector<std::string> operations;
  for (const auto& t : r1->GetTasks()) operations.push_back(t->Operation());
  EXPECT_THAT(operations, ElementsAre("first", "second"));

  // The running tasks are selected by the request's own identifier.
  r1->FailAllRunningTasks(ErrTimeout().node());
  EXPECT_EQ(Stored(b->Identifier())["entity"]["error"], "operation timed out");
  EXPECT_EQ(Stored(a->Identifier())["entity"]["status"], "success");
  EXPECT_EQ(Stored(c->Identifier())["entity"]["status"], "running");
}

// Requests are found over every version of the type and come oldest first by the time their
// "startedOn" names.
TEST_F(RequestTest, FindRequestsOrdersByStartTime) {
  Control().Post("/__sim/rde/types", {{"vendor", "quorix"},
                                      {"nss", "solutions_add_on_request"},
                                      {"version", "0.9.0"},
                                      {"name", "Solution Add-On Request"},
                                      {"schema", {{"type", "object"}}}});
  auto seed = [&](const std::string& type, const std::string& key, const std::string& started,
                  const std::string& instance = "inst-1") {
    Seed(type, "acme.app-" + instance + ":" + key,
         {{"addonRequestId", key},
          {"addonRequestSolutionName", "app"},
          {"addonRequestSolutionVendor", "acme"},
          {"addonRequestInstanceName", instance},
          {"operation", "create"},
          {"status", "success"},
          {"startedOn", started}});
  };
  seed(kRequestType, "c", "2024-01-01T00:00:01Z");
  seed(kRequestType, "b", "2024-01-01T00:00:00.5Z");
  seed("urn:tarvex:type:quorix:solutions_add_on_request:0.9.0", "a", "2024-01-01T00:00:00Z");
  seed(kRequestType, "d", "2024-01-01T00:30:00-01:00");
  seed(kRequestType, "x", "2023-01-01T00:00:00Z", "inst-2");

  Collection found = FindRequests(client_, "acme", "app", "inst-1");
  std::vector<std::string> keys;
  for (const auto& r : found) keys.push_back(r->Identifier());
  EXPECT_THAT(keys, ElementsAre("a", "b", "c", "d"));
  EXPECT_TRUE(FindRequests(client_, "acme", "app", "inst-3").empty());
  // The handles write through the local version.
  EXPECT_EQ(found.front()->Entity().Type().VersionText(), "1.0.0");
}

TEST_F(RequestTest, DeleteAllInstanceRequests) {
  Make("inst-1");
  Make("inst-1")->Complete();
  RequestPtr kept = Make("inst-2");
  DeleteAllInstanceRequests(client_, "acme", "app", "inst-1");
  EXPECT_TRUE(FindRequests(client_, "acme", "app", "inst-1").empty());
  ASSERT_EQ(FindRequests(client_, "acme", "app", "inst-2").size(), 1u);
  kept->Delete();
  EXPECT_TRUE(kept->IsDeleted());
  EXPECT_TRUE(FindRequests(client_, "acme", "app", "inst-2").empty());
}

TEST_F(RequestTest, MissingTypeIsReported) {
  Control().Delete("/__sim/rde");
  const std::string message = "solution request type with version 1.0.0 does not exist";
  EXPECT_EQ(ErrorOf([&] { Make(); }), message);
  EXPECT_EQ(ErrorOf([&] { FindRequests(client_, "acme", "app", "inst-1"); }), message);
}

// --- Collections, without a server ---

RequestPtr Local(const std::string& status, const std::string& operation = "create",
                 const std::string& started_on = "2024-01-01T00:00:00Z") {
  osn::rde::Entity<Model> record;
  record.id = "urn:tarvex:entity:" + operation + ":" + status + ":" + started_on;
  record.entity.status = status;
  record.entity.operation = operation;
  record.entity.started_on = started_on;
  auto type = EntitySpec().GetLocalType(nullptr);
  return std::make_shared<Request>(nullptr, entity::Entity<Model>(record, type, nullptr), type);
}

TEST(RequestCollectionTest, FindLastFailed) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> requests;  // status, operation; oldest first
    std::string operation;                                      // "" for FindLastFailed
    int expected;                                               // index, -1 for none
  };
  const std::vector<Case> cases = {
      {"failed before succeeded", {{"error", "create"}, {"success", "create"}}, "", -1},
      {"running passed over",
       {{"success", "create"}, {"error", "upgrade"}, {"running", "upgrade"}},
       "",
       1},
      {"newest failed first", {{"error", "create"}, {"error", "upgrade"}}, "", 1},
      {"empty", {}, "", -1},
      {"other operation's failure passed over",
       {{"error", "upgrade"}, {"error", "create"}},
       "upgrade",
       0},
      {"any success ends the walk", {{"error", "upgrade"}, {"success", "create"}}, "upgrade", -1},
      {"no failure of the operation", {{"error", "create"}}, "upgrade", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collection requests;
    for (const auto& [status, operation] : c.requests) requests.push_back(Local(status, operation));
    RequestPtr got = c.operation.empty() ? requests.FindLastFailed()
                                         : requests.FindLastFailedByOperation(c.operation);
    EXPECT_EQ(got, c.expected < 0 ? nullptr : requests[c.expected]);
  }
}

TEST(RequestCollectionTest, SortFilterAndFind) {
  Collection requests = {Local("running", "create", "2024-01-01T00:00:00.5Z"),
                         Local("error", "create", "2024-01-01T00:00:00Z"),
                         Local("running", "create", "not a time"),
                         Local("success", "create", "2024-01-01T00:00:00.25-00:01")};
  Collection sorted = requests;
  sorted.SortByStartedDate(false);
  EXPECT_THAT(sorted, ElementsAre(requests[2], requests[1], requests[0], requests[3]));
  sorted.SortByStartedDate(true);
  EXPECT_THAT(sorted, ElementsAre(requests[3], requests[0], requests[1], requests[2]));

  EXPECT_THAT(requests.FilterByStatus("running"), ElementsAre(requests[0], requests[2]));
  EXPECT_TRUE(requests.FilterByStatus("Running").empty());
  EXPECT_EQ(requests.FindFirstByStatus("running"), requests[0]);
  EXPECT_EQ(requests.FindFirstByStatus("cancelled"), nullptr);
}

TEST(RequestOperationTest, GetInvokeOperation) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"invoke backup instance", "backup"},      {"invoke   backup now \t instance", "backup now"},
      {"invokebackupinstance", "backup"},        {"invoke instance", std::nullopt},
      {"invokeinstance", std::nullopt},          {"invoke  \t instance", std::nullopt},
      {"create instance", std::nullopt},         {"invoke backup", std::nullopt},
      {" invoke backup instance", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(GetInvokeOperation(text), expected) << text;
  }
}

// Refusals are errors of the model, with the stack of where they arose.
TEST_F(RequestTest, RefusalsCarryTheirCallStack) {
  RequestPtr done = Make();
  done->Complete();
  RequestPtr gone = Make("inst-2");
  gone->Delete();
  const std::vector<std::pair<std::string, std::function<void()>>> refusals = {
      {"second completion", [&] { done->Complete(); }},
      {"cancel of a finished request", [&] { done->RequestCancel(); }},
      {"finished request asked to run on", [&] { done->EnsureRunning(); }},
      {"deleted request", [&] { gone->Object(); }},
  };
  for (const auto& [name, refusal] : refusals) {
    EXPECT_EQ(testing::ThrowSiteOf(refusal), "request.cpp") << name;
  }
  Control().Delete("/__sim/rde");
  client_ = Connect();  // a new run: the type the former one saw is gone
  EXPECT_EQ(testing::ThrowSiteOf([&] { Make(); }), "request.cpp") << "missing type";
}

}  // namespace
}  // namespace zandrel::instance::request
