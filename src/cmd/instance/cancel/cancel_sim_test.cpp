// The cancel wait against the in-process simulator over TLS, on a clock the test moves.
#include "cmd/instance/cancel/cancel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/context_test_fixture.hpp"
#include "instance/request/request.hpp"

namespace zandrel::cmd::instance::cancel {
namespace {

namespace req = ::zandrel::instance::request;
using ::testing::HasSubstr;
using tests::support::SimJson;

class CancelWaitTest : public engine::testing::ContextSimTest {
 protected:
  void TearDown() override {
    if (worker_.joinable()) {
      // A wait left behind by a failed assertion: let it run out.
      while (!done_) {
        manual_->Advance(kCancelLimit);
        RealPause();
      }
      worker_.join();
    }
    ContextSimTest::TearDown();
  }

  // Runs the wait in a worker on a clock that moves only when the test advances it.
  void StartWait(req::RequestPtr request) {
    StartWork([request] { NewCancelOperation(request)->Run(); });
  }
  void StartWork(std::function<void()> work) {
    manual_ = std::make_shared<utils::FakeClock>(false, utils::Now());
    utils::SetClock(manual_);
    worker_ = std::thread([this, work] {
      try {
        work();
      } catch (...) {
        error_ = errors::FromCurrentException();
      }
      done_ = true;
    });
  }
  // Waits (in real time) until the wait has made `polls` reads and sleeps before the next.
  bool AwaitPolls(size_t polls) {
    for (int i = 0; i < 2000; ++i) {
      if (done_) return false;
      size_t made = 0;
      for (auto d : manual_->Sleeps()) made += d == kCancelDelay ? 1 : 0;
      if (made >= polls && manual_->Sleepers() >= 1) return true;
      RealPause();
    }
    return false;
  }
  errors::NodePtr Finish() {
    worker_.join();
    return error_;
  }
  static void RealPause() {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(5), [] { return false; });
  }

  SimJson Entity(const std::string& id) { return Stored(id)["entity"]; }

  std::shared_ptr<utils::FakeClock> manual_;
  std::thread worker_;
  std::atomic<bool> done_ = false;
  errors::NodePtr error_;
};

TEST_F(CancelWaitTest, ARequestThatLeavesRunningEndsTheWait) {
  auto ctx = Created("prod");
  req::RequestPtr carrier = ctx->request;
  auto task = carrier->NewTask("Doing a");
  StartWait(req::GetRequestById(client_, carrier->EntityId()));
  ASSERT_TRUE(AwaitPolls(1));
  carrier->Complete();
  manual_->Advance(kCancelDelay);
  EXPECT_EQ(Finish(), nullptr);
  EXPECT_EQ(Entity(carrier->EntityId())["status"], "success");
  EXPECT_EQ(Entity(task->Identifier())["status"], "running");

  // A request that has ended already is read once.
  auto other = Created("other");
  other->request->Fail("broken");
  utils::SetClock(std::make_shared<utils::FakeClock>(true, utils::Now()));
  EXPECT_NO_THROW(NewCancelOperation(other->request)->Run());
}

TEST_F(CancelWaitTest, ARefreshedWatchdogIsNeverTakenOver) {
  auto ctx = Created("prod");
  std::string id = ctx->request->EntityId();
  auto task = ctx->request->NewTask("Doing a");
  StartWait(req::GetRequestById(client_, id));
  // A minute of refreshes; the carrier's clock is far behind ours, which must not matter.
  for (int poll = 1; poll <= 12; ++poll) {
    ASSERT_TRUE(AwaitPolls(poll));
    PatchStored(id,
                {{"entity", {{"watchdogTimer", fmt::format("2001-01-01T00:00:{:02}Z", poll)}}}});
    manual_->Advance(kCancelDelay);
  }
  ASSERT_TRUE(AwaitPolls(13));
  EXPECT_EQ(Entity(id)["status"], "running");
  EXPECT_EQ(Entity(task->Identifier())["status"], "running");
  req::GetRequestById(client_, id)->Complete();
  manual_->Advance(kCancelDelay);
  EXPECT_EQ(Finish(), nullptr);
  EXPECT_EQ(Entity(id)["status"], "success");
}

TEST_F(CancelWaitTest, AStaleWatchdogIsTakenOverAfterItsIntervalAndFiveSeconds) {
  auto ctx = Created("prod");
  std::string id = ctx->request->EntityId();
  auto task = ctx->request->NewTask("Doing a");
  auto child = task->NewTask("Doing a.1");
  // An older request of the same instance, with a running step of its own.
  auto older = req::NewRequest(client_, ctx->manifest->vendor, ctx->manifest->name, "prod",
                               "create", nullptr, "admin", 0, "");
  auto foreign = older->NewTask("Doing other");
  auto done = ctx->request->NewTask("Doing z");
  done->Complete();

  StartWait(req::GetRequestById(client_, id));
  // Reads at 0, 5, ..., 20 s: unchanged for 20 s is not yet more than 15 + 5 s.
  for (int poll = 1; poll <= 4; ++poll) {
    ASSERT_TRUE(AwaitPolls(poll));
    manual_->Advance(kCancelDelay);
  }
  ASSERT_TRUE(AwaitPolls(5));
  EXPECT_EQ(Entity(id)["status"], "running");
  EXPECT_EQ(Entity(task->Identifier())["status"], "running");

  manual_->Advance(kCancelDelay);  // 25 s
  ASSERT_TRUE(AwaitPolls(6));
  SimJson request = Entity(id);
  EXPECT_EQ(request["status"], "error");
  EXPECT_THAT(request["error"].get<std::string>(), HasSubstr("operation cancelled by user"));
  for (const auto& t : {task, child}) {
    SimJson stored = Entity(t->Identifier());
    EXPECT_EQ(stored["status"], "error") << stored.dump();
    EXPECT_THAT(stored["error"].get<std::string>(), HasSubstr("operation cancelled by user"));
  }
  EXPECT_EQ(Entity(done->Identifier())["status"], "success");
  EXPECT_EQ(Entity(foreign->Identifier())["status"], "running");
  EXPECT_EQ(Entity(older->EntityId())["status"], "running");

  // The next read sees the request finished.
  manual_->Advance(kCancelDelay);
  EXPECT_EQ(Finish(), nullptr);
}

TEST_F(CancelWaitTest, TheWaitEndsAfterTenMinutes) {
  auto ctx = Created("prod");
  std::string id = ctx->request->EntityId();
  // A carrier that refreshes far less often than the wait lasts is never taken as gone.
  PatchStored(id, {{"entity", {{"watchdogInterval", 3600}}}});
  auto handle = req::GetRequestById(client_, id);
  const utils::TimePoint start = utils::Now();
  try {
    NewCancelOperation(handle)->Run();
    FAIL() << "the wait ended";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "timed out while waiting for request: " + handle->Identifier());
  }
  EXPECT_EQ(utils::Now() - start, kCancelLimit);
  EXPECT_EQ(Entity(id)["status"], "running");
}

TEST_F(CancelWaitTest, CancelRequestMarksTheRequestAndWaitsBehindADisplay) {
  auto ctx = Created("prod");
  std::string id = ctx->request->EntityId();
  auto handle = req::GetRequestById(client_, id);
  // Nobody carries the request: the wait takes it over (the clock moves by itself).
  CancelRequest(handle);
  SimJson request = Entity(id);
  EXPECT_EQ(request["status"], "error");
  EXPECT_THAT(request["error"].get<std::string>(), HasSubstr("operation cancelled by user"));
  auto marks = Control().Journal(0, ".*/entities/.*", "PUT");
  bool marked = false;
  for (const auto& m : marks) {
    if (m.contains("body") && m["body"].is_string()) {
      marked =
          marked || m["body"].get<std::string>().find("\"cancelling\":true") != std::string::npos;
    }
  }
  EXPECT_TRUE(marked) << marks.dump();
  // A request that is not running is left alone, also when the handle still shows it running.
  EXPECT_NO_THROW(CancelRequest(handle));
  auto ended = Created("ended");
  auto stale = req::GetRequestById(client_, ended->request->EntityId());
  ended->request->Complete();
  ASSERT_TRUE(stale->IsRunning());
  EXPECT_NO_THROW(CancelRequest(stale));
  EXPECT_EQ(Entity(stale->EntityId())["status"], "success");
}

TEST_F(CancelWaitTest, AnOperationThatEndsReadyDuringTheWaitStaysReady) {
  auto ctx = Created("prod");
  std::string request_id = ctx->request->EntityId();
  std::string instance_id = ctx->entity_instance->Identifier();
  StartWork([&] { RealizeContext(*ctx).CancelInstance(); });
  ASSERT_TRUE(AwaitPolls(1));
  EXPECT_TRUE(Entity(request_id).value("cancelling", false));
  // The carrier had passed its last check: it completes the instance and the request.
  SimJson record = Entity(instance_id);
  record["status"] = "READY";
  record["requests"].back()["status"] = "READY";
  PatchStored(instance_id, {{"entity", record}});
  req::GetRequestById(client_, request_id)->Complete();
  std::string etag = Control().Get("/__sim/rde/entities/" + instance_id)["etag"];
  manual_->Advance(kCancelDelay);
  EXPECT_EQ(Finish(), nullptr);
  EXPECT_EQ(Control().Get("/__sim/rde/entities/" + instance_id)["etag"], etag);
  EXPECT_EQ(Entity(instance_id)["status"], "READY");
}

}  // namespace
}  // namespace zandrel::cmd::instance::cancel
