// The activity list against the simulator: skipping, resuming and logging steps, their tasks
// and counts, cancellation between steps, and rollback from the head of the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "engine/activity.hpp"
#include "engine/context_test_fixture.hpp"
#include "instance/saga/saga.hpp"
#include "instance/task/task.hpp"

namespace zandrel::engine {
namespace {

using osn::testing::ErrorOf;
using testing::ContextSimTest;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// A scripted activity. Run notes the identifier before it calls the body, so a step whose body
// throws still appears among the steps that ran. The vector behind ran_ belongs to the test and
// must outlive the step.
class Step : public Activity {
 public:
  Step(std::string id, std::string operation, std::vector<std::string>* ran,
       std::function<void()> body = {})
      : id_(std::move(id)), operation_(std::move(operation)), ran_(ran), body_(std::move(body)) {}
  std::string GetIdentifier() const override { return id_; }
  std::string GetOperation() const override { return operation_; }
  void Run() override {
    ran_->push_back(id_);
    if (body_) body_();
  }

 private:
  std::string id_;
  std::string operation_;
  std::vector<std::string>* ran_;
  std::function<void()> body_;
};

class ActivityTest : public ContextSimTest {
 protected:
  // The op value "op" is a marker for the default text: S("/x") yields the operation "Doing /x".
  // Any other value is passed on as it is, so an empty one makes a hidden step.
  ActivityPtr S(const std::string& id, std::function<void()> body = {}, std::string op = "op") {
    return std::make_shared<Step>(id, op == "op" ? "Doing " + id : op, &ran_, std::move(body));
  }
  // Identifier and status of each entry, root first, as stored now.
  std::vector<std::string> Log(Context& ctx) {
    auto t = instance::saga::LoadTransaction(client_, ctx.manifest->vendor, ctx.manifest->name,
                                             ctx.instance_name);
    std::vector<std::string> out;
    for (const auto& l : t->Logs()) out.push_back(l->Identifier() + ":" + l->Status());
    return out;
  }
  std::vector<std::string> Tasks(Context& ctx) {
    std::vector<std::string> out;
    for (const auto& t : ctx.request->GetTasks()) out.push_back(t->Operation() + ":" + t->Status());
    return out;
  }
  // Shared by the steps of one test, even across contexts, so a test clears it before it checks
  // the next run on its own.
  std::vector<std::string> ran_;
};

TEST_F(ActivityTest, FailureStopsTheListAndTheRerunResumesIt) {
  auto ctx = Created("prod");
  // Captured by reference, so the same list can fail in the first run and succeed in the rerun.
  bool fail = true;
  ActivityList list = {S("/create/a"), S("/create/b"),
                       S("/create/c",
                         [&] {
                           if (fail) throw errors::New("c broke");
                         }),
                       S("/create/d"), S("/create/e")};
  // RunStep catches the error, finishes the log entry and the task with it, and only then throws
  // it again, which ends the loop before /create/d.
  EXPECT_EQ(ErrorOf([&] { list.Execute(*ctx); }), "c broke");
  EXPECT_THAT(ran_, ElementsAre("/create/a", "/create/b", "/create/c"));
  EXPECT_THAT(Log(*ctx), ElementsAre("/create/a:success", "/create/b:success", "/create/c:error"));
  EXPECT_THAT(Tasks(*ctx), ElementsAre("Doing /create/a:success", "Doing /create/b:success",
                                       "Doing /create/c:error"));
  ctx->request->Reload();
  // A failed step is counted too: a, b and c make 3.
  EXPECT_EQ(ctx->request->CompletedSteps(), 3);
  // Of five steps a and b have succeeded, which leaves c, d and e. The second filter looks only
  // for an entry, whatever its status, and so keeps a, b and c.
  EXPECT_EQ(list.FilterOutSuccessfulActivities(ctx->transaction.get()).size(), 3u);
  EXPECT_EQ(list.FilterOutNotExecutedActivities(ctx->transaction.get()).size(), 3u);

  // The rerun skips what is done (still counting its tasks) and resumes the failed head.
  ran_.clear();
  fail = false;
  ctx->LoadTransaction();
  list.Execute(*ctx);
  EXPECT_THAT(ran_, ElementsAre("/create/c", "/create/d", "/create/e"));
  EXPECT_THAT(Log(*ctx), ElementsAre("/create/a:success", "/create/b:success", "/create/c:success",
                                     "/create/d:success", "/create/e:success"));
  ctx->request->Reload();
  // The 3 of the first run plus 5 of the rerun, where a and b are skipped but still get a task and
  // a count.
  EXPECT_EQ(ctx->request->CompletedSteps(), 8);

  // All done: nothing runs, every visible step still gets a successful, counted task.
  ran_.clear();
  ctx->LoadTransaction();
  list.Execute(*ctx);
  EXPECT_TRUE(ran_.empty());
  ctx->request->Reload();
  EXPECT_EQ(ctx->request->CompletedSteps(), 13);
  EXPECT_EQ(Tasks(*ctx).size(), 13u);
}

TEST_F(ActivityTest, HiddenStepsAndListsWithoutLog) {
  auto ctx = Created("prod");
  // With an empty operation NewStepTask answers no task and FinishTask returns early, so the
  // hidden step is logged but not counted.
  ActivityList list = {S("/create/hidden", {}, ""), S("/create/shown")};
  list.Execute(*ctx);
  EXPECT_THAT(Log(*ctx), ElementsAre("/create/hidden:success", "/create/shown:success"));
  EXPECT_THAT(Tasks(*ctx), ElementsAre("Doing /create/shown:success"));
  ctx->request->Reload();
  EXPECT_EQ(ctx->request->CompletedSteps(), 1);

  // Without a log every step runs and nothing is logged.
  ran_.clear();
  // Execute checks for repeated identifiers only when there is a transaction, so the list below
  // may hold /create/shown twice and runs it both times.
  ctx->transaction.reset();
  ActivityList again = {S("/create/hidden", {}, ""), S("/create/shown"), S("/create/shown")};
  again.Execute(*ctx);
  EXPECT_THAT(ran_, ElementsAre("/create/hidden", "/create/shown", "/create/shown"));
  EXPECT_EQ(Log(*ctx).size(), 2u);
}

TEST_F(ActivityTest, RepeatedIdentifierFailsBeforeAnyStep) {
  auto ctx = Created("prod");
  // The check covers the whole list before the first step. Without it the second step would find
  // the first one's success entry and be skipped silently.
  ActivityList list = {S("/create/element/db"), S("/create/element/db")};
  EXPECT_EQ(ErrorOf([&] { list.Execute(*ctx); }),
            "activity /create/element/db is listed more than once");
  EXPECT_TRUE(ran_.empty());
  EXPECT_TRUE(Log(*ctx).empty());
}

TEST_F(ActivityTest, CancellationIsSeenAtTheNextStep) {
  auto ctx = Created("prod");
  std::string request_id = ctx->request->EntityId();
  // The flag is set in the stored request while b is running. That step still finishes as a
  // success, and the check made before c is the one that throws.
  ActivityList list = {S("/create/a"),
                       S("/create/b",
                         [&] {
                           PatchStored(request_id, {{"entity", {{"cancelling", true}}}});
                         }),
                       S("/create/c")};
  EXPECT_EQ(ErrorOf([&] { list.Execute(*ctx); }), "operation cancelled by user");
  EXPECT_THAT(ran_, ElementsAre("/create/a", "/create/b"));
  EXPECT_THAT(Log(*ctx), ElementsAre("/create/a:success", "/create/b:success"));

  // A request that is no longer running stops the list as well.
  auto other = Created("other");
  other->request->Complete();
  EXPECT_EQ(ErrorOf([&] { ActivityList{S("/x")}.Execute(*other); }),
            "request is not in running state");
}

TEST_F(ActivityTest, StoredRunningHeadIsResumedByExecute) {
  auto ctx = Created("prod");
  // Completing a and leaving b running at the head leads RunStep to fail b's entry as timed out,
  // resume it and run the step.
  ctx->transaction->NewLog("/create/a")->Complete();
  ctx->transaction->NewLog("/create/b");  // a run killed in this step
  ctx->LoadTransaction();
  ActivityList list = {S("/create/a"), S("/create/b"), S("/create/c")};
  list.Execute(*ctx);
  EXPECT_THAT(ran_, ElementsAre("/create/b", "/create/c"));
  EXPECT_THAT(Log(*ctx),
              ElementsAre("/create/a:success", "/create/b:success", "/create/c:success"));

  // Entries that cannot be resumed fail the step without running it.
  auto other = Created("other");
  // The failed /x lies below /y, so it is not the head. RunStep goes straight to Resume, which
  // throws before Run is reached.
  other->transaction->NewLog("/x")->Fail(errors::New("old").node());
  other->transaction->NewLog("/y")->Complete();
  other->LoadTransaction();
  EXPECT_EQ(ErrorOf([&] { ActivityList{S("/x")}.Execute(*other); }),
            "cannnot resume transaction log which is not at the head");
  EXPECT_TRUE(std::find(ran_.begin(), ran_.end(), "/x") == ran_.end());
}

TEST_F(ActivityTest, RollbackFromTheHead) {
  auto ctx = Created("prod");
  ActivityList forward = {S("/upgrade/a"), S("/upgrade/b"), S("/upgrade/c")};
  forward.Execute(*ctx);
  ran_.clear();
  bool fail = true;
  // Newest first, the reverse of the forward list, because RollbackStep accepts only the step
  // whose entry is the head.
  ActivityList back = {S("/upgrade/c"),
                       S("/upgrade/b",
                         [&] {
                           if (fail) throw errors::New("no");
                         }),
                       S("/upgrade/a")};
  EXPECT_EQ(ErrorOf([&] { back.ExecuteRollback(*ctx); }), "no");
  // The entry of c was popped. A failing rollback neither pops nor rewrites its entry, so b keeps
  // the status of its forward run and can be tried again.
  EXPECT_THAT(Log(*ctx), ElementsAre("/upgrade/a:success", "/upgrade/b:success"));
  // Not at the head.
  EXPECT_EQ(ErrorOf([&] { ActivityList{S("/upgrade/a")}.ExecuteRollback(*ctx); }),
            "cannot rollback activity /upgrade/a since its not at the head of the transaction log");
  // A step without entry stops the rollback; what was rolled back stays removed.
  fail = false;
  // The entry of b is popped, /upgrade/zz then fails for want of one, and a is never reached.
  ActivityList gap = {S("/upgrade/b"), S("/upgrade/zz"), S("/upgrade/a")};
  EXPECT_EQ(ErrorOf([&] { gap.ExecuteRollback(*ctx); }),
            "transaction log not found for activity /upgrade/zz");
  EXPECT_THAT(Log(*ctx), ElementsAre("/upgrade/a:success"));
  ActivityList{S("/upgrade/a")}.ExecuteRollback(*ctx);
  EXPECT_TRUE(Log(*ctx).empty());
  ctx->request->Reload();
  // Forward 3, then c and the failing b, the refused a, b and the unknown zz, and the last a: 9 in
  // all. The task is created before the log is checked, so refused steps count as well.
  EXPECT_EQ(ctx->request->CompletedSteps(), 3 + 2 + 1 + 2 + 1);
}

}  // namespace
}  // namespace zandrel::engine
