/*
 * Runs task reading, waiting and cancelling against a simulated server whose tasks follow a
 * script, one step per read. The journal of requests shows what was sent, and the recorded sleeps
 * and the clock show when, so tests of hours-long defaults need no real waiting. Journals are
 * cleared after the setup calls, so that connecting and creating tasks do not count.
 */
#include "osn/task/task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osn/client_test_fixture.hpp"

namespace zandrel::osn::task {
namespace {

using osn::testing::ErrorOf;
using ::testing::HasSubstr;

class TaskTest : public osn::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Keeps progress bars out of the test output. RunTask reads the same setting, so polls go
    // through a client with logging turned on.
    progress::SetSilent(true);
  }
  // A scripted task: each read shows the next step.
  std::string NewTask(const tests::support::SimJson& script, const std::string& operation = "op",
                      const std::string& org = "System") {
    // A script step is either a bare status, such as "running", or an object that also sets fields
    // such as progress.
    auto t = Control().NewTask(
        {{"operation", operation}, {"operationName", "opName"}, {"script", script}, {"org", org}});
    return t["id"];  // "urn:tarvex:task:<uuid>"
  }
  size_t Polls() { return Count("GET", "/api/task/.*"); }
};

TEST_F(TaskTest, AwaitFollowsATaskToItsEnd) {
  auto client = Connect();
  // Three steps, so the third read is the first to see an ended task. The task belongs to a
  // tenant, so that the context header can be checked.
  std::string id = NewTask({{{"status", "queued"}},
                            {{"status", "running"}, {"progress", 40}},
                            {{"status", "success"}, {"progress", 100}}},
                           "op", testing::kTenantOrg);
  const std::string org = Control().OrgUuid(testing::kTenantOrg);
  Control().ClearJournal();
  AwaitOptions options;
  options.silent = true;
  // The organization goes in as a URN, while the header checked below holds only its UUID.
  Task t = Await(*client, id, "urn:tarvex:org:" + org, options);
  EXPECT_TRUE(t.HasSucceeded());
  EXPECT_EQ(t.progress, 100);
  EXPECT_EQ(t.operation, "op");
  auto polls = Requests("GET", "/api/task/.*");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0]["path"], "/api/task/" + LastUuid(id));
  EXPECT_EQ(polls[0]["headers"]["accept"], "application/*+json;version=38.1");
  EXPECT_EQ(polls[0]["headers"]["x-quorix-tarvex-tenant-context"], org);
  std::vector<int> waits;
  for (auto d : clock_->Sleeps()) {
    waits.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  }
  // Three polls have two waits between them. They are exactly 5 seconds because the reads take up
  // no simulated time.
  EXPECT_EQ(waits, (std::vector<int>{5, 5}));  // the default delay
}

TEST_F(TaskTest, PollsWithinTheLimit) {
  auto client = Connect();
  // A script of one step goes on giving that step, so this task still runs at every poll.
  std::string id = NewTask({"running"}, "never ends");
  Control().ClearJournal();
  ProgressOptions options;
  options.limit = std::chrono::seconds(12);
  options.delay = std::chrono::seconds(5);
  auto op = NewProgressOperation(*client, id, "", &options);
  auto start = utils::Now();
  // The fourth poll would be due at 15 seconds, past the limit of 12.
  EXPECT_EQ(ErrorOf([&] { op->RunTask(); }), "timed out while waiting for task: never ends");
  EXPECT_EQ(Polls(), 3u);  // at 0, 5 and 10 seconds
  // The operation gives up right after the poll at 10 seconds instead of sleeping until 12.
  EXPECT_EQ(utils::Now() - start, std::chrono::seconds(10));
  EXPECT_EQ(op->GetTracker()->Total(), 100);
}

TEST_F(TaskTest, FailedTasks) {
  auto client = Connect();
  AwaitOptions options;
  options.silent = true;
  options.delay = std::chrono::seconds(1);

  std::string failing = NewTask({"running", {{"status", "error"}, {"error", "disk full"}}}, "copy");
  // The message is built from operation and status; the server's own text, "disk full", is not
  // part of it.
  EXPECT_EQ(ErrorOf([&] { Await(*client, failing, "", options); }), "'copy':'error'");

  std::string ignored = NewTask({"running", "error"}, "copy");
  // The options object is shared by the rest of this test, so the flag stays set for the waits
  // further down.
  options.ignore_failed_state = true;
  Task t = Await(*client, ignored, "", options);
  EXPECT_TRUE(t.HasFailed());

  // A task read as ended answers without a request, whatever the options.
  Control().ClearJournal();
  Task aborted;
  aborted.id = "urn:tarvex:task:0b1c9d1e-2f3a-4b5c-8d6e-7f8091a2b3c4";
  aborted.operation = "copy";
  aborted.status = "aborted";
  // The flag to ignore failures is still set, yet the call throws: it applies to a task that fails
  // during the wait, not to one already known to have failed.
  EXPECT_EQ(ErrorOf([&] { aborted.Await(*client, "", &options); }), "'copy':'aborted'");
  Task done = aborted;
  done.status = "success";
  EXPECT_EQ(done.Await(*client, "").status, "success");
  done.RequestCancel(*client, "");
  // Both waits and the cancel were decided from the status held in the Task, so the journal stays
  // empty.
  EXPECT_EQ(Count("", ".*"), 0u);
}

TEST_F(TaskTest, TaskIdsAsUrnOrUuidReadTheSamePath) {
  auto client = Connect();
  std::string urn = NewTask({"running"});
  Control().ClearJournal();
  Task by_urn = Get(*client, urn, "");
  Task by_uuid = Get(*client, LastUuid(urn), "");
  auto polls = Requests("GET", "/api/task/.*");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0]["path"], polls[1]["path"]);
  EXPECT_EQ(by_urn.id, urn);
  // Comparing the owner as well shows that both forms of the id reach the same task, not just the
  // same path.
  EXPECT_EQ(by_urn.owner.id, by_uuid.owner.id);
  EXPECT_TRUE(by_urn.IsRunning());
  EXPECT_THAT(by_urn.ToString(), HasSubstr("\"operationName\":\"opName\""));
  // The id is well formed but unknown, so the failure comes from the server and its text reaches
  // the caller.
  EXPECT_THAT(ErrorOf([&] { Get(*client, "0b1c9d1e-2f3a-4b5c-8d6e-000000000000", ""); }),
              HasSubstr("no task"));
}

TEST_F(TaskTest, CancelsARunningTask) {
  auto client = Connect();
  // The status is read before cancelling, because the member function sends nothing unless the
  // task it holds is running.
  Task t = Get(*client, NewTask({"running"}, "op", testing::kTenantOrg), "");
  const std::string org = Control().OrgUuid(testing::kTenantOrg);
  Control().ClearJournal();
  t.RequestCancel(*client, "urn:tarvex:org:" + org);
  auto posts = Requests("POST", "/api/task/.*/action/cancel");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["status"], 204);
  // The request is made without a body, which the journal shows as null.
  EXPECT_EQ(posts[0]["body"], "null");
  EXPECT_EQ(posts[0]["headers"]["x-quorix-tarvex-tenant-context"], org);
  // A new read is needed: cancelling leaves `t` unchanged, so it still says "running".
  EXPECT_EQ(Get(*client, t.id, "").status, "aborted");
  // Cancelling an ended task on the server fails with the server's answer.
  EXPECT_THAT(ErrorOf([&] { RequestCancel(*client, t.id, ""); }), HasSubstr("is not running"));
}

TEST_F(TaskTest, TrackerFollowsProgressUnlessUndetermined) {
  auto client = Connect();
  ProgressOptions options;
  options.delay = std::chrono::seconds(1);
  options.message = "Copying";
  auto op = NewProgressOperation(*client,
                                 NewTask({{{"status", "running"}, {"progress", 30}},
                                          {{"status", "success"}, {"progress", 90}}}),
                                 "", &options);
  op->RunTask();
  // The tracker shows the last progress the server reported; success does not raise it to 100.
  EXPECT_EQ(op->GetTracker()->Value(), 90);
  EXPECT_EQ(op->GetTracker()->Message(), "Copying");

  // Changing the options now has no effect on the first operation, which took its own copies when
  // it was made.
  options.undetermined = true;
  auto quiet = NewProgressOperation(*client, NewTask({{{"status", "success"}, {"progress", 90}}}),
                                    "", &options);
  quiet->RunTask();
  EXPECT_EQ(quiet->GetTracker()->Total(), 0);
  // The task reports 90 percent, but an undetermined operation does not pass progress to its
  // tracker.
  EXPECT_EQ(quiet->GetTracker()->Value(), 0);

  // Null options must give a working operation. Run is called here in place of RunTask to check
  // that the std::any really holds a Task.
  auto defaults = NewProgressOperation(*client, NewTask({"success"}), "", nullptr);
  EXPECT_EQ(std::any_cast<Task>(defaults->Run()).status, "success");

  std::vector<Task> tasks(4);
  tasks[0].status = "queued";
  tasks[1].status = "success";
  tasks[2].status = "preRunning";
  tasks[3].status = "aborted";
  auto running = FilterRunningTasks(tasks);
  ASSERT_EQ(running.size(), 2u);
  // The task at index 2 moves up to index 1: ended tasks drop out and the others keep their order.
  EXPECT_EQ(running[1].status, "preRunning");
}

TEST(TaskLocation, IdFromLocation) {
  const std::string uuid = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
  struct Case {
    std::string location;
    std::string id;  // empty: fails with `error`
    std::string error;
  };
  // The first case has a port, so its second colon must not be taken for the end of the scheme.
  // The last has "%zz", which is no valid escape, and fails before any id is cut out.
  const std::vector<Case> cases = {
      {"https://host:443/api/task/" + uuid, uuid, ""},
      {"https://host/api/task/" + uuid + "?x=1#frag", uuid, ""},
      {"/api/task/" + uuid, uuid, ""},
      {"https://host/t/42", "/t/42", ""},  // shorter than a UUID: the whole path
      {"", "", "no location header"},
      {"https://host/api/task/%zz", "", "invalid URL escape"},
  };
  for (const auto& c : cases) {
    Response response;
    // An empty location stands for an answer without the header, so the header is not set at all.
    if (!c.location.empty()) response.header.Set("location", c.location);
    if (c.id.empty()) {
      EXPECT_THAT(ErrorOf([&] { IdFromLocation(response); }), HasSubstr(c.error)) << c.location;
    } else {
      EXPECT_EQ(IdFromLocation(response), c.id) << c.location;
    }
  }
}

}  // namespace
}  // namespace zandrel::osn::task
