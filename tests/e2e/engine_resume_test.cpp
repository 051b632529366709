// Crash and resume of the instance engine: the engine driver runs a scripted creation against
// ostrane-sim, is killed with SIGKILL at a chosen point, and is run again; the server's state is
// checked after each run.
#include <csignal>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/engine_driver.hpp"

namespace zandrel::tests {
namespace {

constexpr auto kLineTimeout = std::chrono::seconds(60);

class EngineResumeTest : public ::testing::Test {
 protected:
  EngineResumeTest()
      : env_(ZANDREL_BIN, DriverAddon("  - name: operators\n    type: rights-bundle\n    spec:\n"
                                      "      name: Acme Backup Operators\n"
                                      "  - name: perms\n    type: test-rights-bundle\n    spec:\n"
                                      "      name: Acme Perms\n")) {
    env_.TrustVendor();
  }

  // The script of a creation with the given steps.
  std::string Script(const SimJson& steps, bool rollback = false) {
    return WriteDriverScript(env_, scratch_ / ("script-" + std::to_string(scripts_++) + ".json"),
                             steps, {{"rollback", rollback}});
  }
  SimJson Plain(const std::string& id) { return {{"id", id}, {"operation", "Doing " + id}}; }
  SimJson Blocking(const std::string& id) {
    return {{"id", id},
            {"operation", "Doing " + id},
            {"kind", "wait-file"},
            {"path", (scratch_ / ("go" + id.substr(id.rfind('/') + 1))).string()}};
  }
  SimJson Element(const std::string& name) {
    return {{"id", "/create/element/" + name},
            {"operation", "Creating " + name},
            {"kind", "element"},
            {"element", name}};
  }
  void Release(const std::string& id) {
    std::ofstream(scratch_ / ("go" + id.substr(id.rfind('/') + 1))) << "go";
  }

  // Starts the driver.
  std::unique_ptr<StartedProcess> Start(const std::string& script) {
    return StartDriver(env_, script, "0.01");
  }
  ProcessResult RunToEnd(const std::string& script) {
    return Start(script)->Wait(std::chrono::seconds(120));
  }
  static std::vector<std::string> Lines(const std::string& out, const std::string& prefix) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(start, end - start);
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

  // The transaction log as it loads, every stored entry in the chain.
  std::vector<std::string> Chain() {
    std::vector<std::string> out = records_.Chain();
    EXPECT_EQ(out.size(), records_.LogEntries().size()) << "entries outside the chain";
    return out;
  }
  // The ids of the rights bundles named `name` on the server.
  std::vector<std::string> Bundles(const std::string& name) {
    std::vector<std::string> out;
    SimJson state = env_.control().State();
    for (const auto& b : state["rightsBundles"]) {
      if (b.value("name", "") == name) out.push_back(b["id"]);
    }
    return out;
  }

  // A creation with a test-kind element, killed while `fault` holds the driver, then rerun:
  // the rerun must end as an uninterrupted run would.
  void KillInElementCreateAndRerun(const SimJson& fault, bool lands) {
    SimJson steps = {Plain("/create/a"), Element("perms"), Plain("/create/c")};
    env_.control().AddFault(fault);
    auto first = Start(Script(steps));
    ASSERT_TRUE(AwaitFaultHits(1, *first));
    first->KillAndReap();
    env_.control().ClearFaults();
    EXPECT_THAT(Chain(), ElementsAre("/create/a:success", "/create/element/perms:running"));
    EXPECT_EQ(records_.OnlyInstance()["resources"].size(), 0u);
    if (lands) {
      // The server carries the held creation out after the driver died.
      ASSERT_TRUE(support::AwaitTrue([&] { return !Bundles("Acme Perms").empty(); }));
    }

    ProcessResult second = RunToEnd(Script(steps));
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_THAT(Lines(second.out, "step "),
                ElementsAre("step /create/element/perms start", "step /create/element/perms end",
                            "step /create/c start", "step /create/c end"));
    // One bundle on the server, one record of it, and the element's output.
    std::vector<std::string> bundles = Bundles("Acme Perms");
    ASSERT_EQ(bundles.size(), 1u);
    SimJson instance = records_.OnlyInstance();
    EXPECT_EQ(instance["status"], "READY");
    ASSERT_EQ(instance["resources"].size(), 1u);
    EXPECT_EQ(instance["resources"][0]["ref"], bundles[0]);
    EXPECT_EQ(instance["resources"][0]["owner"], "perms");
    EXPECT_EQ(instance["properties"]["perms.id"], bundles[0]);
    EXPECT_TRUE(Chain().empty());
    auto requests = records_.Stored("solutions_add_on_request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["entity"]["status"], "success");
    // The stale task was failed; the skipped step still has its task in the rerun.
    EXPECT_THAT(records_.Tasks(), ElementsAre("Doing /create/a:success", "Creating perms:error",
                                              "Doing /create/a:success", "Creating perms:success",
                                              "Doing /create/c:success"));
    for (const auto& t : records_.Stored("solutions_add_on_task")) {
      if (t["entity"]["status"] == "error") {
        EXPECT_THAT(t["entity"]["error"].get<std::string>(),
                    HasSubstr("operation cancelled by user"));
      }
    }
  }

  // Waits until the fault rules were hit `hits` times in all; false when the driver ends first.
  bool AwaitFaultHits(int hits, StartedProcess& driver) {
    return env_.AwaitFaultHits(hits, [&] {
      std::string out = driver.Output();
      if (out.find("done") == std::string::npos && out.find("error:") == std::string::npos) {
        return false;
      }
      ADD_FAILURE() << out << driver.Errors();
      return true;
    });
  }
  AddonFixture env_;
  support::SimRecords records_ = env_.records();
  support::TempFolder scratch_;
  int scripts_ = 0;
};

TEST_F(EngineResumeTest, KilledInAStepResumesThatStepAndStopsTheWatchdog) {
  SimJson steps = {Plain("/create/a"), Blocking("/create/b"), Plain("/create/c")};
  auto first = Start(Script(steps));
  ASSERT_TRUE(first->WaitForLine("step /create/b start", kLineTimeout))
      << first->Output() << first->Errors();
  // The watchdog refreshes the stored timer while the driver runs (15 s are 150 ms here).
  auto timer = [&] {
    return records_.Stored("solutions_add_on_request").at(0)["entity"]["watchdogTimer"];
  };
  SimJson seen = timer();
  EXPECT_TRUE(support::AwaitTrue([&] { return timer() != seen; }));
  first->KillAndReap();

  EXPECT_EQ(records_.OnlyInstance()["status"], "IN_PROGRESS");
  EXPECT_THAT(Chain(), ElementsAre("/create/a:success", "/create/b:running"));
  EXPECT_THAT(records_.Tasks(), ElementsAre("Doing /create/a:success", "Doing /create/b:running"));
  // Nobody refreshes the timer any more: the liveness check of a cancel sees it stand still. A
  // refresh the dead driver had sent is answered first.
  ASSERT_TRUE(support::AwaitTrue([&] {
    for (const auto& r : env_.control().Journal()) {
      if (r["status"] == -1) return false;
    }
    return true;
  }));
  SimJson stopped = timer();
  support::WaitRealTime(std::chrono::milliseconds(600));
  EXPECT_EQ(timer(), stopped);

  Release("/create/b");
  ProcessResult second = RunToEnd(Script(steps));
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_THAT(Lines(second.out, "step "),
              ElementsAre("step /create/b start", "step /create/b end", "step /create/c start",
                          "step /create/c end"));
  EXPECT_THAT(second.out, HasSubstr("resumed\n"));
  SimJson instance = records_.OnlyInstance();
  EXPECT_EQ(instance["status"], "READY");
  ASSERT_FALSE(instance["requests"].empty());
  EXPECT_EQ(instance["requests"].back()["status"], "READY");
  EXPECT_TRUE(Chain().empty());
  // The running request was reused and finished: one request, all steps done.
  auto requests = records_.Stored("solutions_add_on_request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["entity"]["status"], "success");
  EXPECT_EQ(requests[0]["entity"]["completedSteps"], 6);
  EXPECT_EQ(requests[0]["entity"]["totalSteps"], 6);
  EXPECT_THAT(records_.Tasks(), ElementsAre("Doing /create/a:success", "Doing /create/b:error",
                                            "Doing /create/a:success", "Doing /create/b:success",
                                            "Doing /create/c:success"));
  for (const auto& t : records_.Stored("solutions_add_on_task")) {
    if (t["entity"]["status"] == "error") {
      EXPECT_THAT(t["entity"]["error"].get<std::string>(),
                  HasSubstr("operation cancelled by user"));
    }
  }
}

TEST_F(EngineResumeTest, KilledBetweenStepsAppendsAfterTheLastSuccess) {
  SimJson steps = {Plain("/create/a"), Plain("/create/b"), Blocking("/create/c")};
  // The second step's task creation is held, and refused once let go: the server never acts.
  env_.control().AddFault({{"method", "POST"},
                           {"path", "/cloudapi/1\\.0\\.0/entityTypes/.*solutions_add_on_task.*"},
                           {"skip", 1},
                           {"hold", true},
                           {"status", 503}});
  auto first = Start(Script(steps));
  ASSERT_TRUE(AwaitFaultHits(1, *first));
  first->KillAndReap();
  env_.control().ClearFaults();
  EXPECT_THAT(Chain(), ElementsAre("/create/a:success"));

  auto second = Start(Script(steps));
  ASSERT_TRUE(second->WaitForLine("step /create/c start", kLineTimeout)) << second->Output();
  EXPECT_THAT(Chain(), ElementsAre("/create/a:success", "/create/b:success", "/create/c:running"));
  Release("/create/c");
  ProcessResult r = second->Wait(std::chrono::seconds(120));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(Lines(r.out, "step "), ElementsAre("step /create/b start", "step /create/b end",
                                                 "step /create/c start", "step /create/c end"));
  EXPECT_EQ(records_.OnlyInstance()["status"], "READY");
  EXPECT_TRUE(Chain().empty());
}

TEST_F(EngineResumeTest, KilledDuringTheCommitLeavesAChainFromTheRoot) {
  SimJson steps = {Plain("/create/a"), Plain("/create/b"), Plain("/create/c")};
  // The second pop waits and is refused: the head was removed, the rest stays.
  env_.control().AddFault({{"method", "DELETE"},
                           {"path", ".*solutions_add_on_saga.*"},
                           {"skip", 1},
                           {"hold", true},
                           {"status", 503}});
  auto first = Start(Script(steps));
  ASSERT_TRUE(AwaitFaultHits(1, *first));
  first->KillAndReap();
  env_.control().ClearFaults();
  EXPECT_THAT(Chain(), ElementsAre("/create/a:success", "/create/b:success"));

  ProcessResult second = RunToEnd(Script(steps));
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  // Only the step whose entry was popped runs again.
  EXPECT_THAT(Lines(second.out, "step "),
              ElementsAre("step /create/c start", "step /create/c end"));
  EXPECT_EQ(records_.OnlyInstance()["status"], "READY");
  EXPECT_TRUE(Chain().empty());
}

TEST_F(EngineResumeTest, KilledInARollbackStepBeforeItsPop) {
  SimJson steps = {Plain("/upgrade/a"), Plain("/upgrade/b"), Plain("/upgrade/c")};
  // A creation whose log is kept: the last step fails, so nothing is committed.
  SimJson failing = steps;
  failing.push_back({{"id", "/upgrade/d"}, {"operation", "Doing /upgrade/d"}, {"fail", true}});
  ProcessResult made = RunToEnd(Script(failing));
  ASSERT_EQ(made.exit_code, 1) << made.out << made.err;
  EXPECT_THAT(Chain(), ElementsAre("/upgrade/a:success", "/upgrade/b:success", "/upgrade/c:success",
                                   "/upgrade/d:error"));

  // The rollback of d pops, c's rollback ran but its pop waits and is refused: killed there.
  env_.control().AddFault({{"method", "DELETE"},
                           {"path", ".*solutions_add_on_saga.*"},
                           {"skip", 1},
                           {"hold", true},
                           {"status", 503}});
  auto first = Start(Script(failing, /*rollback=*/true));
  ASSERT_TRUE(AwaitFaultHits(1, *first));
  first->KillAndReap();
  env_.control().ClearFaults();
  EXPECT_THAT(Lines(first->Output(), "step "),
              ElementsAre("step /upgrade/d start", "step /upgrade/d end", "step /upgrade/c start",
                          "step /upgrade/c end"));
  EXPECT_THAT(Chain(),
              ElementsAre("/upgrade/a:success", "/upgrade/b:success", "/upgrade/c:success"));

  ProcessResult second = RunToEnd(Script(failing, /*rollback=*/true));
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  // c is rolled back again and popped once; d's pop stays.
  EXPECT_THAT(Lines(second.out, "step "),
              ElementsAre("step /upgrade/c start", "step /upgrade/c end", "step /upgrade/b start",
                          "step /upgrade/b end", "step /upgrade/a start", "step /upgrade/a end"));
  EXPECT_TRUE(Chain().empty());
}

TEST_F(EngineResumeTest, KilledWhileTheElementCreateWaitsTheObjectLandsAndIsAdopted) {
  KillInElementCreateAndRerun(
      {{"method", "POST"}, {"path", "/cloudapi/1\\.0\\.0/rightsBundles"}, {"hold", true}},
      /*lands=*/true);
}

TEST_F(EngineResumeTest, KilledWhileTheRecordOfTheObjectWaitsTheObjectIsAdopted) {
  KillInElementCreateAndRerun({{"method", "PUT"},
                               {"path", ".*/entities/.*solutions_add_on_instance.*"},
                               {"hold", true},
                               {"status", 503}},
                              /*lands=*/true);
}

TEST_F(EngineResumeTest, KilledBeforeTheServerActedTheObjectIsCreatedOnce) {
  KillInElementCreateAndRerun({{"method", "POST"},
                               {"path", "/cloudapi/1\\.0\\.0/rightsBundles"},
                               {"hold", true},
                               {"status", 503}},
                              /*lands=*/false);
}

}  // namespace
}  // namespace zandrel::tests
