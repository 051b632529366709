#include "instance/tracking.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "instance/records_test_fixture.hpp"
#include "instance/request/request.hpp"
#include "instance/task/task.hpp"
#include "logging/logging.hpp"

namespace zandrel::instance {
namespace {

using ::testing::ElementsAreArray;
using testing::SimJson;

// The record of the entity the behaviours are invoked on.
struct Widget {
  std::string label;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("label", &Widget::label)); }
};

const entity::TypeSpec<Widget>& WidgetSpec() {
  static const auto* spec = new entity::TypeSpec<Widget>(entity::NewTypeSpec<Widget>(
      "Widget", "A widget.", "widget", "acme", "1.0.0",
      json::Json::parse(R"({"type": "object", "properties": {"label": {"type": "string"}}})"),
      {entity::RealizeActivityBehavior("createInstance", 18000),
       entity::RealizeActivityBehavior("invoke", 3600)}));
  return *spec;
}

// Sleeps move the time on at once; waits on a signal (the waiting tracker's polls) do not, so
// the tracker cannot use up the time the tracking measures.
class TrackingClock : public utils::Clock {
 public:
  utils::TimePoint Now() override { return inner_.Now(); }
  void Sleep(utils::Duration d) override { inner_.Sleep(d); }
  bool WaitUntil(utils::Signal& signal, utils::TimePoint deadline) override {
    while (!signal.IsSet() && inner_.Now() < deadline) std::this_thread::yield();
    return signal.IsSet();
  }

 private:
  utils::FakeClock inner_{true};
};

// Error records are written with a capital first letter.
struct LogRecord {
  std::string level;
  std::string msg;
  bool replayed;  // written by the run (it carries the run's "time"), else by the tool

  bool operator==(const LogRecord&) const = default;
};

void PrintTo(const LogRecord& r, std::ostream* os) {
  *os << (r.replayed ? "replayed " : "") << r.level << " " << r.msg;
}

class TrackingTest : public testing::RecordSimTest {
 protected:
  void SetUp() override {
    RecordSimTest::SetUp();
    Realize(request::EntitySpec(), client_);
    Realize(task::EntitySpec(), client_);
    auto type = WidgetSpec().GetLocalType(client_);
    type.Realize();
    widget_.emplace(type.CreateEntity("acme.app-1.0.0-inst-1", Widget{"inst-1"}));
    clock_scope_ = std::make_unique<utils::ScopedClock>(std::make_shared<TrackingClock>());

    logging::Configuration config;
    config.format = logging::LogFormat::kJson;
    // One stream keeps the order of records of every level.
    config.out = &out_;
    config.err = &out_;
    logging::Configure(config);
  }

  void TearDown() override {
    logging::Configure(logging::Configuration{});
    clock_scope_.reset();
    RecordSimTest::TearDown();
  }

  // Queues the run of the next "invoke", invokes it and answers the invocation task's id.
  std::string Invoke(const SimJson& script) {
    SimJson body = {
        {"behavior", "invoke"}, {"vendor", "acme"}, {"solution", "app"}, {"instance", "inst-1"}};
    body.update(script);
    Control().Post("/__sim/executor/scripts", body);
    auto task = widget_->InvokeBehavior("invoke", {{"operation", "backup instance"}});
    EXPECT_TRUE(task.has_value());
    return task ? task->id : "";
  }

  // Every record written so far, in order.
  std::vector<LogRecord> Logged() {
    std::vector<LogRecord> out;
    std::istringstream lines(out_.str());
    for (std::string line; std::getline(lines, line);) {
      SimJson r = SimJson::parse(line);
      out.push_back({r.value("level", ""), r.value("msg", ""), r.contains("time")});
    }
    return out;
  }

  std::optional<entity::Entity<Widget>> widget_;
  std::unique_ptr<utils::ScopedClock> clock_scope_;
  std::ostringstream out_;
};

SimJson Task(const std::string& operation) { return {{"do", "task"}, {"operation", operation}}; }
SimJson FinishTask(const std::string& status = "success", const std::string& error = "") {
  return {{"do", "finish_task"}, {"status", status}, {"error", error}};
}
SimJson FinishRequest(const std::string& status = "success", const std::string& error = "") {
  return {{"do", "finish_request"}, {"status", status}, {"error", error}};
}

// The three phases against the scripted executor: waiting for the run's request, following its
// tasks, and the invocation's end with the log replayed.
TEST_F(TrackingTest, FollowsTheRun) {
  struct Case {
    std::string name;
    SimJson script;
    bool with_entity;
    std::string error;  // "" for success
    std::string cause;  // the error's cause, "" for none
    std::vector<LogRecord> logged;
  };
  const std::string op = "'Invoke behavior invoke':";
  const std::vector<Case> cases = {
      {"success",
       {{"initial", "queued"},
        {"steps",
         {"idle",
          {{"do", "task_status"}, {"status", "running"}},
          "request",
          Task("Deploy web"),
          FinishTask(),
          Task("Run post-create"),
          FinishTask(),
          FinishRequest()}}},
       true,
       "",
       "",
       {{"info", "Deploy web", false},
        {"info", "Run post-create", false},
        {"info", "Deploy web", true},
        {"info", "Run post-create", true}}},
      {"failure: the log's last error is the cause",
       {{"steps",
         {"request", Task("Deploy web"), FinishTask(), Task("Deploy db"),
          FinishTask("error", "disk 100% full"), FinishRequest("error", "db failed: 100% full")}},
        {"result", {{"status", "error"}, {"error", "db failed: 100% full"}}}},
       true,
       op + "'error': db failed: 100% full",
       "db failed: 100% full",
       {{"info", "Deploy web", false},
        {"info", "Deploy db", false},
        {"info", "Deploy web", true},
        {"info", "Deploy db", true},
        {"error", "Disk 100% full", true},
        {"error", "Db failed: 100% full", true}}},
      {"failure without entity: no log, no cause",
       {{"steps",
         {"request", Task("Deploy web"), FinishTask("error", "broken"),
          FinishRequest("error", "broken")}},
        {"result", "error"}},
       false,
       op + "'error'",
       "",
       {{"info", "Deploy web", false}}},
      {"success with error entries in the log",
       {{"steps",
         {"request", Task("Deploy web"), FinishTask("error", "first try failed"),
          Task("Deploy web again"), FinishTask(), FinishRequest()}}},
       true,
       "",
       "",
       {{"info", "Deploy web", false},
        {"info", "Deploy web again", false},
        {"info", "Deploy web", true},
        {"error", "First try failed", true},
        {"info", "Deploy web again", true}}},
      {"two tasks between two checks are followed oldest first",
       {{"steps",
         {"request",
          "idle",
          {Task("one"), Task("two")},
          FinishTask(),
          FinishTask(),
          FinishRequest()}}},
       true,
       "",
       "",
       {{"info", "one", false},
        {"info", "two", false},
        {"info", "one", true},
        {"info", "two", true}}},
      {"the invocation task fails before the request runs",
       {{"steps", {"idle", "idle"}},
        {"result", {{"status", "error"}, {"error", "executor crashed"}}}},
       true,
       "executor crashed",
       "",
       {}},
      {"the invocation task is aborted without a message",
       {{"steps", {"idle", "idle"}}, {"result", "aborted"}},
       true,
       op + "'aborted'",
       "",
       {}},
      {"the request had finished when first seen",
       {{"steps", {{"request", Task("quick"), FinishTask(), FinishRequest()}, "idle", "idle"}}},
       true,
       "",
       "",
       {}},
      {"the run deletes its request",
       {{"steps", {"request", Task("Delete web"), FinishTask(), "delete_request"}},
        {"result", {{"status", "error"}, {"error", "instance removed"}}}},
       true,
       op + "'error'",
       "",
       {{"info", "Delete web", false}}},
  };
  // Servers that name an invocation by its task's UUID, and servers that give it an id of its own
  // (then no request carries the task's UUID and the newest request is followed).
  for (bool distinct_ids : {false, true}) {
    Control().Post("/__sim/settings", {{"distinct_invocation_ids", distinct_ids}});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (distinct_ids ? " (distinct invocation ids)" : ""));
      out_.str("");
      Control().Delete("/__sim/executor");
      request::DeleteAllInstanceRequests(client_, "acme", "app", "inst-1");
      std::string task_id = Invoke(c.script);
      std::string error, cause;
      try {
        TrackBehaviorInvocation(client_, "acme", "app", "inst-1", task_id,
                                c.with_entity ? &*widget_ : nullptr, "invoke");
      } catch (const errors::ZandrelError& e) {
        error = e.what();
        if (e.Cause()) cause = e.Cause()->Text();
      }
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(cause, c.cause);
      EXPECT_THAT(Logged(), ElementsAreArray(c.logged));
      SimJson runs = Control().Get("/__sim/executor")["runs"];
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0]["ended"], true);
      EXPECT_EQ(runs[0]["problems"], SimJson::array());
      EXPECT_EQ(runs[0]["invocation_id"] == osn::LastUuid(task_id), !distinct_ids);
    }
  }
  Control().Post("/__sim/settings", {{"distinct_invocation_ids", false}});
}

// While a request carries this invocation's id, only that one is followed: a newer request of
// another run, left running, is not.
TEST_F(TrackingTest, FollowsOnlyItsOwnRequest) {
  auto stale = request::NewRequest(client_, "acme", "app", "inst-1", "invoke", nullptr, "someone",
                                   1, "another-invocation");
  // The stale request looks newer than anything the run makes.
  PatchStored(stale->EntityId(), {{"entity", {{"startedOn", "2099-01-01T00:00:00Z"}}}});
  std::string task_id =
      Invoke({{"steps", {"request", Task("Mine"), FinishTask(), FinishRequest()}}});
  EXPECT_NO_THROW(
      TrackBehaviorInvocation(client_, "acme", "app", "inst-1", task_id, &*widget_, "invoke"));
  EXPECT_THAT(Logged(), ElementsAreArray(std::vector<LogRecord>{{"info", "Mine", false},
                                                                {"info", "Mine", true}}));
  auto requests = request::FindRequests(client_, "acme", "app", "inst-1");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests.back()->InvocationId(), "another-invocation");
  EXPECT_TRUE(requests.back()->IsRunning());
  EXPECT_EQ(requests.front()->InvocationId(), osn::LastUuid(task_id));
  EXPECT_TRUE(requests.front()->HasSucceeded());
}

}  // namespace
}  // namespace zandrel::instance
