/*
 * Exercises the life of a solution task against a simulated server: creation, finishing, merging
 * data, waiting, lookup, bulk failure and deletion. Tasks come about in two ways: Make goes
 * through NewTask, while SeedTask stores a document directly so a test can choose its status,
 * start time and state. Most checks then read the record back with Stored or look it up again, so
 * they hold for what the server keeps and not only for the object in memory. Tests that count
 * requests clear the simulator's journal just before the step they measure.
 */
#include "instance/task/task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "instance/records_test_fixture.hpp"

namespace zandrel::instance::task {
namespace {

using osn::testing::ErrorOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::SimJson;
using ::testing::StartsWith;

constexpr const char* kTaskType = "urn:tarvex:type:quorix:solutions_add_on_task:1.0.0";

class TaskTest : public testing::RecordSimTest {
 protected:
  void SetUp() override {
    RecordSimTest::SetUp();
    // The task type has to exist before a task is made or looked up; MissingTypeIsReported shows
    // the error both give without it.
    Realize(EntitySpec(), client_);
  }

  TaskPtr Make(const std::string& request_id, const std::string& operation,
               const json::Json& data = nullptr) {
    // Vendor, solution and instance are fixed here, so a test that needs a second instance calls
    // NewTask itself.
    return NewTask(client_, "acme", "app", "inst-1", request_id, operation, data);
  }

  // A task stored as given, with the fields a finding function needs.
  // Running tasks are unresolved unless `state` says otherwise.
  std::string SeedTask(const std::string& request_id, const std::string& operation,
                       const std::string& status, const std::string& started_on,
                       std::string state = "") {
    // A seeded "error" becomes RESOLVED, whereas a task ended by Fail is stored as
    // RESOLUTION_ERROR. Pass `state` where that difference matters.
    if (state.empty()) state = status == "running" ? "PRE_CREATED" : "RESOLVED";
    // The operation doubles as the task id, so "req-1" and "done" give the name
    // "acme.app-inst-1:req-1:done". Use a different operation for each task seeded in one request,
    // or their names coincide.
    return Seed(kTaskType, "acme.app-inst-1:" + request_id + ":" + operation,
                {{"addonTaskId", operation},
                 {"addonTaskRequestId", request_id},
                 {"addonTaskSolutionName", "app"},
                 {"addonTaskSolutionVendor", "acme"},
                 {"addonTaskInstanceName", "inst-1"},
                 {"operation", operation},
                 {"status", status},
                 {"startedBy", "admin"},
                 {"startedOn", started_on},
                 {"data", SimJson::object()}},
                state);
  }

  // Keeps the collection's order, so ElementsAre on the result checks the sorting as well as the
  // membership.
  static std::vector<std::string> Operations(const Collection& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t->Operation());
    return out;
  }
};

// A new task is running and unresolved; its document leaves out what it does not have yet, and
// a child names its parent and shares its request.
TEST_F(TaskTest, ParentAndChildDocuments) {
  TaskPtr parent = Make("req-1", "Deploy element web", {{"element", "web"}});
  TaskPtr child = parent->NewTask("Run action setup");

  SimJson p = Stored(parent->Identifier());
  EXPECT_EQ(p["state"], "PRE_CREATED");
  EXPECT_THAT(p["name"].get<std::string>(), StartsWith("acme.app-inst-1:req-1:"));
  // The task id is generated, so the expected name is built from the id in the stored document.
  EXPECT_EQ(p["name"], "acme.app-inst-1:req-1:" + p["entity"]["addonTaskId"].get<std::string>());
  SimJson doc = p["entity"];
  EXPECT_EQ(doc["addonTaskRequestId"], "req-1");
  EXPECT_EQ(doc["addonTaskSolutionName"], "app");
  EXPECT_EQ(doc["addonTaskSolutionVendor"], "acme");
  EXPECT_EQ(doc["addonTaskInstanceName"], "inst-1");
  EXPECT_EQ(doc["operation"], "Deploy element web");
  EXPECT_EQ(doc["status"], "running");
  EXPECT_EQ(doc["startedBy"], osn::testing::kAdmin);
  EXPECT_EQ(doc["startedOn"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(doc["data"], SimJson({{"element", "web"}}));
  // The keys must be missing altogether: contains() is also true for a key holding null.
  for (const char* absent : {"parentId", "ready", "error", "completedOn"}) {
    EXPECT_FALSE(doc.contains(absent)) << absent;
  }

  SimJson c = Stored(child->Identifier());
  EXPECT_EQ(c["entity"]["parentId"], parent->Identifier());
  EXPECT_EQ(c["entity"]["addonTaskRequestId"], "req-1");
  // A child made without data stores an empty object, not null.
  EXPECT_EQ(c["entity"]["data"], SimJson::object());
  EXPECT_EQ(c["name"], "acme.app-inst-1:req-1:" + c["entity"]["addonTaskId"].get<std::string>());
  // Parent and child share the request and thus the name's prefix; only the differing task id
  // keeps their names apart.
  EXPECT_NE(c["entity"]["addonTaskId"], doc["addonTaskId"]);

  // Finishing the parent leaves the child as it is.
  parent->Complete();
  EXPECT_EQ(Stored(child->Identifier())["entity"]["status"], "running");
  EXPECT_THAT(Operations(FindRequestTasks(client_, "req-1")),
              ElementsAre("Deploy element web", "Run action setup"));
}

// Complete and Fail finish a running task once; "success" and "error" are final.
TEST_F(TaskTest, CompleteAndFailAreFinal) {
  TaskPtr done = Make("req-1", "first");
  done->Complete();
  SimJson d = Stored(done->Identifier());
  EXPECT_EQ(d["state"], "RESOLVED");
  EXPECT_EQ(d["entity"]["status"], "success");
  EXPECT_EQ(d["entity"]["ready"], true);
  EXPECT_TRUE(d["entity"].contains("completedOn"));

  TaskPtr failed = Make("req-1", "second");
  failed->Fail(errors::New("disk full").node());
  SimJson f = Stored(failed->Identifier());
  EXPECT_EQ(f["entity"]["status"], "error");
  EXPECT_FALSE(f["entity"].contains("ready"));
  // The verbose form: the message and its call stack.
  std::string text = f["entity"]["error"];
  // The line break right after the message shows that the stack follows it; the file name below
  // shows that the stack reaches back to the errors::New call in this test.
  EXPECT_THAT(text, StartsWith("disk full\n"));
  EXPECT_THAT(text, HasSubstr("task_test.cpp"));
  // The failed task did not satisfy the schema ("ready" is required), so it stays unresolved.
  EXPECT_EQ(f["state"], "RESOLUTION_ERROR");

  const std::string id_done = done->Identifier(), id_failed = failed->Identifier();
  EXPECT_EQ(
      ErrorOf([&] { done->Complete(); }),
      "task " + id_done + " status cannot be changed to completed, current status is success");
  EXPECT_EQ(ErrorOf([&] { done->Fail(errors::New("late").node()); }),
            "task " + id_done + " status cannot be changed to failed, current status is success");
  // Finish with a null error counts as a completion, hence "completed" in the message.
  EXPECT_EQ(
      ErrorOf([&] { failed->Finish(nullptr); }),
      "task " + id_failed + " status cannot be changed to completed, current status is error");
  // Compares with the document read after the first Complete, so the refused calls must not have
  // altered any field, "completedOn" included.
  EXPECT_EQ(Stored(done->Identifier())["entity"], d["entity"]);
}

// Completing a running task that is already resolved writes "success" and then reports the
// failed resolution.
TEST_F(TaskTest, CompleteReportsAFailedResolution) {
  // The explicit state overrides SeedTask's default and yields a running task that is already
  // resolved.
  std::string id = SeedTask("req-1", "resolved", "running", "2024-01-01T00:00:00Z", "RESOLVED");
  TaskPtr t = FindRequestTasks(client_, "req-1").front();
  EXPECT_THAT(ErrorOf([&] { t->Complete(); }), HasSubstr("is already resolved"));
  EXPECT_EQ(Stored(id)["entity"]["status"], "success");
}

// The merge works on top-level keys: "b" is replaced, "c" is added and "a", which the call does
// not mention, stays.
TEST_F(TaskTest, SetDataMergesKeys) {
  TaskPtr t = Make("req-1", "step", {{"a", 1}, {"b", "two"}});
  // Drops the requests made while creating the task, so the check below sees only the two calls in
  // between. An empty object and null must both send no update.
  Control().ClearJournal();
  t->SetData(json::Json::object());
  t->SetData(nullptr);
  EXPECT_TRUE(Control().Journal(0, "", "PUT").empty());

  t->SetData({{"b", "replaced"}, {"c", {1, 2}}});
  EXPECT_EQ(Stored(t->Identifier())["entity"]["data"],
            SimJson({{"a", 1}, {"b", "replaced"}, {"c", {1, 2}}}));
}

// Tasks come oldest first by the time their "startedOn" names, whatever the text looks like.
TEST_F(TaskTest, FoundTasksAreOrderedByStartTime) {
  // In UTC "third" starts at 01:00:00.5 and "fourth" at 01:30:00, though the text of "fourth"
  // sorts first. Likewise "second" sorts before "first" as text, because '.' precedes 'Z'. Seeding
  // out of order keeps insertion order from passing by chance.
  SeedTask("req-1", "third", "running", "2024-01-01T01:00:00.5+00:00");
  SeedTask("req-1", "first", "running", "2024-01-01T00:00:00Z");
  SeedTask("req-1", "fourth", "running", "2024-01-01T00:30:00-01:00");
  SeedTask("req-1", "second", "running", "2024-01-01T00:00:00.25Z");
  SeedTask("req-2", "other request", "running", "2024-01-01T00:00:00Z");
  EXPECT_THAT(Operations(FindRequestTasks(client_, "req-1")),
              ElementsAre("first", "second", "third", "fourth"));

  Collection tasks = FindRequestTasks(client_, "req-1");
  // True sorts newest first, in place.
  tasks.SortByStartedDate(true);
  EXPECT_THAT(Operations(tasks), ElementsAre("fourth", "third", "second", "first"));
}

// Failing the running tasks of a request or instance leaves finished tasks and other requests'
// tasks alone.
TEST_F(TaskTest, FailAllRunningTasksPicksTheRunningOnes) {
  // Start times one second apart fix the order that the status lists below rely on.
  SeedTask("req-1", "done", "success", "2024-01-01T00:00:01Z");
  SeedTask("req-1", "broken", "error", "2024-01-01T00:00:02Z");
  std::string running = SeedTask("req-1", "running", "running", "2024-01-01T00:00:03Z");
  std::string other = SeedTask("req-2", "elsewhere", "running", "2024-01-01T00:00:04Z");

  FailAllRunningRequestTasks(client_, "req-1", errors::New("operation timed out").node());
  EXPECT_THAT(Stored(running)["entity"]["error"].get<std::string>(),
              StartsWith("operation timed out"));
  EXPECT_EQ(Stored(other)["entity"]["status"], "running");
  // Queries anew on each call, so it shows the stored statuses after each bulk failure. The lookup
  // by instance spans both requests.
  auto statuses = [&] {
    std::vector<std::string> out;
    for (const auto& t : FindInstanceTasks(client_, "acme", "app", "inst-1")) {
      out.push_back(t->Operation() + "=" + t->Status());
    }
    return out;
  };
  EXPECT_THAT(statuses(),
              ElementsAre("done=success", "broken=error", "running=error", "elsewhere=running"));

  // Only "elsewhere" is still running by now; the other three are final and have to be skipped.
  FailAllRunningInstantTasks(client_, "acme", "app", "inst-1", errors::New("cancelled").node());
  EXPECT_THAT(statuses(),
              ElementsAre("done=success", "broken=error", "running=error", "elsewhere=error"));
  EXPECT_TRUE(FindInstanceTasks(client_, "acme", "app", "other-instance").empty());
}

// Await looks at the task as last read first, then every 5 seconds.
TEST_F(TaskTest, AwaitFollowsTheTask) {
  TaskPtr done = Make("req-1", "done already");
  done->Complete();
  Control().ClearJournal();
  EXPECT_NO_THROW(done->Await());
  // A task already known to be finished is answered from memory, without a request.
  EXPECT_TRUE(Control().Journal().empty());

  TaskPtr later = Make("req-1", "finishes later");
  // Queues changes for the coming reads: the first read changes nothing, the second turns the
  // status to "success". Await therefore needs exactly two GETs, as counted below.
  Control().Post("/__sim/rde/entities/" + later->Identifier(),
                 {{"reads", {SimJson::object(), {{"entity", {{"status", "success"}}}}}}});
  Control().ClearJournal();
  EXPECT_NO_THROW(later->Await());
  EXPECT_TRUE(later->HasSucceeded());
  EXPECT_EQ(Control().Journal(0, ".*/entities/.*", "GET").size(), 2u);

  TaskPtr failing = Make("req-1", "fails later");
  Control().Post("/__sim/rde/entities/" + failing->Identifier(),
                 {{"reads", {{{"entity", {{"status", "error"}}}}}}});
  // The message is built from operation and status, as the queued read sets no error text.
  EXPECT_EQ(ErrorOf([&] { failing->Await(); }), "'fails later':'error'");
}

// Completed tasks of the instance go as well as running ones, while another instance's task stays.
TEST_F(TaskTest, DeleteAllInstanceTasksRemovesUnresolvedOnes) {
  Make("req-1", "one");
  Make("req-1", "two")->Complete();
  TaskPtr other = NewTask(client_, "acme", "app", "inst-2", "req-9", "kept");
  DeleteAllInstanceTasks(client_, "acme", "app", "inst-1");
  EXPECT_TRUE(FindInstanceTasks(client_, "acme", "app", "inst-1").empty());
  EXPECT_EQ(FindInstanceTasks(client_, "acme", "app", "inst-2").size(), 1u);

  other->Delete();
  EXPECT_TRUE(other->IsDeleted());
  EXPECT_TRUE(FindInstanceTasks(client_, "acme", "app", "inst-2").empty());
}

// With the type gone, a lookup throws just as creation does; it does not answer an empty
// collection. The client makes no task before the wipe, unlike in the next test, which has to
// reconnect.
TEST_F(TaskTest, MissingTypeIsReported) {
  Control().Delete("/__sim/rde");
  EXPECT_EQ(ErrorOf([&] { Make("req-1", "x"); }),
            "solution task type with version 1.0.0 does not exist");
  EXPECT_EQ(ErrorOf([&] { FindRequestTasks(client_, "req-1"); }),
            "solution task type with version 1.0.0 does not exist");
}

// Refusals are errors of the model, with the stack of where they arose.
TEST_F(TaskTest, RefusalsCarryTheirCallStack) {
  TaskPtr done = Make("req-1", "first");
  done->Complete();
  TaskPtr gone = Make("req-1", "second");
  gone->Delete();
  // The lambdas capture by reference and run only in the loop below, so `done` and `gone` must
  // already be in their final state and outlive the table.
  const std::vector<std::pair<std::string, std::function<void()>>> refusals = {
      {"data that is no object", [&] { Make("req-1", "third", SimJson::array()); }},
      {"second completion", [&] { done->Complete(); }},
      {"deleted task", [&] { gone->Reload(); }},
  };
  for (const auto& [name, refusal] : refusals) {
    EXPECT_EQ(testing::ThrowSiteOf(refusal), "task.cpp") << name;
  }
  // Comes after the loop because it wipes the type and tasks that the refusals above depend on.
  Control().Delete("/__sim/rde");
  client_ = Connect();  // a new run: the type the former one saw is gone
  EXPECT_EQ(testing::ThrowSiteOf([&] { FindRequestTasks(client_, "req-1"); }), "task.cpp")
      << "missing type";
}

}  // namespace
}  // namespace zandrel::instance::task
