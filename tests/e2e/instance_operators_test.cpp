// Two operators at once: a second instance command started while the first one runs, and runs
// that died. The binary against ostrane-sim, a signed add-on whose every operation holds in an
// action until the test lets it go, so the second command meets the first one mid-run. The
// second must refuse with a named error and leave the first alone; a dead run's leftovers are
// finished or removed by the next command.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e.hpp"
#include "tests/e2e/operators_addon.hpp"

namespace zandrel::tests {
namespace {

// A run that holds an action renews its request every 6 s (1.2 s here); the other run takes it
// for gone after 20 s without a renewal (4 s here).
constexpr const char* kLiveScale = "0.2";
// Runs that find a dead run wait out its 20 s (0.2 s here).
constexpr const char* kDeadScale = "0.01";

// Every operation holds in its action ("hold-<operation>") until the test lets it go.
std::string Manifest() {
  return OperatorsManifest([](const char* operation) { return fmt::format("hold-{}", operation); });
}

const std::vector<std::string> kOperations = {"create", "invoke", "upgrade", "publish", "delete"};

class OperatorsFixture {
 public:
  OperatorsFixture() : env_(ZANDREL_BIN, Options(scratch_.path())) {
    env_.TrustVendor();
    env_.control().Post("/__sim/landing-zone", SimJson::object());
    for (const auto& operation : kOperations) Release(operation);
  }

  static support::AddonFixtureOptions Options(const std::filesystem::path& scratch) {
    support::AddonFixtureOptions o;
    o.addon.manifest_extra = Manifest();
    for (const auto& operation : kOperations) {
      support::AddLoggingAction(o.addon, "hold-" + operation,
                                ActionScript()
                                    .Pid(scratch / (operation + ".pid"))
                                    .WaitFile(scratch / (operation + ".go")));
    }
    return o;
  }

  AddonFixture& env() { return env_; }
  const std::filesystem::path& Scratch() const { return scratch_.path(); }

  // The operation's action holds (until Release) in the next run that gets to it.
  void Hold(const std::string& operation) {
    std::filesystem::remove(scratch_.path() / (operation + ".go"));
    std::filesystem::remove(scratch_.path() / (operation + ".pid"));
  }
  void Release(const std::string& operation) {
    std::ofstream(scratch_.path() / (operation + ".go")) << "go";
  }
  // Waits until a run holds in the operation's action.
  void AwaitHeld(const std::string& operation, StartedProcess& run) {
    ASSERT_GT(support::ReadPidFile(scratch_.path() / (operation + ".pid")), 0)
        << run.Output() << run.Errors();
  }
  // The folder is the add-on at `version` (both versions hold the same actions).
  void Version(const std::string& version) {
    if (version_ == version) return;
    env_.addon().Rewrite(version, Manifest());
    version_ = version;
  }

  std::vector<std::string> Args(const std::string& operation, const std::string& name = "prod") {
    return OperatorsArgs(operation, name);
  }
  ProcessResult Run(const std::string& operation, const char* scale = kLiveScale) {
    if (operation == "upgrade") Version("1.1.0");
    return env_.Run(Args(operation), support::ScaledRunOnOneLine(scale));
  }
  std::unique_ptr<StartedProcess> Start(const std::string& operation,
                                        const char* scale = kLiveScale) {
    if (operation == "upgrade") Version("1.1.0");
    return env_.Start(Args(operation), support::ScaledRunOnOneLine(scale));
  }

  std::vector<SimJson> Stored(const std::string& nss) { return env_.records().Stored(nss); }
  std::vector<SimJson> Instances() { return Stored(support::SimRecords::kInstanceNss); }
  std::vector<std::string> Statuses(const std::string& nss) {
    std::vector<std::string> out;
    for (const auto& e : Stored(nss)) out.push_back(e["entity"]["status"]);
    return out;
  }

 private:
  support::TempFolder scratch_;
  AddonFixture env_;
  std::string version_ = "1.0.0";
};

// How many times a run logged that the action ran.
int ActionRuns(const ProcessResult& r, const std::string& operation) {
  auto messages = support::LogMessages(r.out + "\n" + r.err, "info");
  return static_cast<int>(std::count(messages.begin(), messages.end(), "action hold-" + operation));
}

// --- Two operators -------------------------------------------------------------------------------

struct Pair {
  std::string first;
  std::string second;
  // The second command's refusal.
  std::string refusal;
  // Both started at the same instant, round after round, to meet the race of their starts;
  // which one is the first is known only once the other has ended.
  bool same_instant = false;
};

void PrintTo(const Pair& p, std::ostream* os) { *os << p.first << "/" << p.second; }

// The second command refused with a named error and ran no action; the first ended as it would
// alone: its action ran once, one instance left, READY, its request and every task done.
// `requests`: how many requests the instance has then, all finished as succeeded.
void ExpectSecondRefusedFirstUntouched(OperatorsFixture& f, const Pair& pair,
                                       const ProcessResult& second, const ProcessResult& ended,
                                       size_t requests) {
  EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
  EXPECT_THAT(second.out + second.err, HasSubstr(pair.refusal)) << second.out << second.err;
  EXPECT_EQ(ActionRuns(second, pair.first), 0) << second.out;
  ASSERT_EQ(ended.exit_code, 0) << ended.out << ended.err;
  EXPECT_EQ(ActionRuns(ended, pair.first), 1) << ended.out;
  ASSERT_EQ(f.Instances().size(), 1u);
  SimJson instance = f.Instances()[0]["entity"];
  EXPECT_EQ(instance["status"], "READY");
  EXPECT_EQ(instance["requests"].back()["status"], "READY");
  EXPECT_EQ(f.Statuses("solutions_add_on_request"), std::vector<std::string>(requests, "success"));
  EXPECT_THAT(f.Statuses("solutions_add_on_task"), Not(Contains("running")));
  EXPECT_THAT(f.Statuses("solutions_add_on_task"), Not(Contains("error")));
  EXPECT_TRUE(f.Stored("solutions_add_on_saga").empty());
}

// Starts both commands of the pair at once and returns the refused one's result and the other
// one's (released from its action once the refused one has ended).
std::pair<ProcessResult, ProcessResult> RunAtTheSameInstant(OperatorsFixture& f, const Pair& pair) {
  f.Hold(pair.first);
  auto a = f.Start(pair.first);
  auto b = f.Start(pair.second);
  // The refused one ends by itself; the other holds in its action.
  bool a_ended = false;
  support::AwaitTrue(
      [&] {
        if (support::ProcessAlive(a->Pid()) && support::ProcessAlive(b->Pid())) return false;
        a_ended = !support::ProcessAlive(a->Pid());
        return true;
      },
      6000);
  StartedProcess& held = a_ended ? *b : *a;
  StartedProcess& refused = a_ended ? *a : *b;
  ProcessResult second = refused.Wait(std::chrono::seconds(120));
  f.AwaitHeld(pair.first, held);
  f.Release(pair.first);
  return {second, held.Wait(std::chrono::seconds(120))};
}

class TwoOperatorsTest : public ::testing::TestWithParam<Pair> {};

TEST_P(TwoOperatorsTest, TheSecondRefusesAndTheFirstEndsUntouched) {
  const Pair& pair = GetParam();
  OperatorsFixture f;
  if (pair.same_instant) {
    // The add-on version is registered (the race of two first registrations is not this one).
    ProcessResult registered = f.env().Run({"create", "solution"});
    ASSERT_EQ(registered.exit_code, 0) << registered.out << registered.err;
    const bool creates = pair.first == "create";
    if (!creates) {
      ProcessResult made = f.Run("create");
      ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    }
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      auto [second, ended] = RunAtTheSameInstant(f, pair);
      // A creation's own request, or the setup's creation and each round's winner.
      ExpectSecondRefusedFirstUntouched(f, pair, second, ended, creates ? 1 : 2 + round);
      if (HasFailure()) return;
      if (!creates) continue;
      ProcessResult removed = f.Run("delete");
      ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
      ASSERT_TRUE(f.Instances().empty());
    }
    return;
  }
  if (pair.first != "create") {
    ProcessResult made = f.Run("create");
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  }
  f.Hold(pair.first);
  auto first = f.Start(pair.first);
  f.AwaitHeld(pair.first, *first);
  // The second one runs from the package of the version the instance runs (the first one's
  // upgrade has not switched it yet), unless it upgrades.
  if (pair.second != "upgrade") f.Version("1.0.0");
  ProcessResult second = f.Run(pair.second);
  f.Release(pair.first);
  ProcessResult ended = first->Wait(std::chrono::seconds(120));
  // The setup's creation and the first command's request.
  ExpectSecondRefusedFirstUntouched(f, pair, second, ended, pair.first == "create" ? 1 : 2);
}

std::string Live(const std::string& operation) {
  return fmt::format("nstance has a running operation '{}': it is still running", operation);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, TwoOperatorsTest,
    ::testing::Values(
        Pair{"invoke", "invoke", Live("ROTATE")}, Pair{"invoke", "publish", Live("ROTATE")},
        Pair{"invoke", "delete", Live("ROTATE")}, Pair{"invoke", "upgrade", Live("ROTATE")},
        Pair{"create", "invoke", Live("CREATE")}, Pair{"create", "publish", Live("CREATE")},
        Pair{"create", "delete", Live("CREATE")}, Pair{"create", "upgrade", Live("CREATE")},
        Pair{"upgrade", "invoke", Live("UPGRADE")}, Pair{"upgrade", "publish", Live("UPGRADE")},
        Pair{"upgrade", "upgrade", Live("UPGRADE")},
        // Refused before the history is looked at: the marker says it.
        Pair{"upgrade", "delete", "nstance 'prod' has a pending upgrade operation"},
        // Whichever run meets the other's request or instance first refuses as a later one
        // would; at most one instance of the name survives.
        Pair{"create", "create", Live("CREATE"), /*same_instant=*/true},
        // Two day-2 operations at once: the server takes the instance from one of them.
        Pair{"invoke", "invoke", Live("ROTATE"), /*same_instant=*/true}),
    [](const ::testing::TestParamInfo<Pair>& info) {
      return info.param.first + "_" + info.param.second +
             (info.param.same_instant ? "_at_once" : "");
    });

// --- Dead runs -----------------------------------------------------------------------------------

class DeadRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessResult made = f_.Run("create", kDeadScale);
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  }
  // Starts `operation` with `fault` on its writes and kills it once the fault holds one.
  void KillAt(const std::string& operation, SimJson fault) {
    fault.update({{"delay_ms", 60000}, {"status", 503}});
    f_.env().control().AddFault(fault);
    auto run = f_.Start(operation, kDeadScale);
    ASSERT_TRUE(f_.env().AwaitFaultHits(1)) << run->Output() << run->Errors();
    run->Kill(SIGKILL);
    ASSERT_EQ(run->Wait().signal, SIGKILL);
    f_.env().control().ClearFaults();
  }
  // The fault on a request's final write, the one that finishes it as succeeded.
  static SimJson RequestFinish() {
    return {{"method", "PUT"},
            {"path", ".*/entities/.*solutions_add_on_request.*"},
            {"request_body", "\"status\":\"success\""}};
  }

  OperatorsFixture f_;
};

// Killed after the instance entity went: the rerun finds no instance, says so and removes the
// requests, tasks and log left under its name.
TEST_F(DeadRunTest, DeleteKilledAfterTheInstanceWentIsCleanedUpByTheRerun) {
  KillAt("delete", RequestFinish());
  ASSERT_TRUE(f_.Instances().empty());
  ASSERT_THAT(f_.Statuses("solutions_add_on_request"), Contains("running"));
  ASSERT_FALSE(f_.Stored("solutions_add_on_task").empty());

  ProcessResult again = f_.Run("delete", kDeadScale);
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_THAT(support::LogMessages(again.out, "warning"),
              Contains("Instance 'prod' does not exist for solution acme.backup-1.0.0"));
  EXPECT_THAT(f_.Stored("solutions_add_on_request"), IsEmpty());
  EXPECT_THAT(f_.Stored("solutions_add_on_task"), IsEmpty());
  EXPECT_THAT(f_.Stored("solutions_add_on_saga"), IsEmpty());
}

// Killed while it removes what the deleted instance left: it has not said that the instance is
// deleted, and its rerun removes the rest.
TEST_F(DeadRunTest, DeleteSaysItIsDoneOnlyOnceNothingIsLeft) {
  int purge = f_.env().control().AddFault({{"method", "DELETE"},
                                           {"path", ".*/entities/.*solutions_add_on_request.*"},
                                           {"hold", true}})["id"];
  auto run = f_.Start("delete", kDeadScale);
  ASSERT_TRUE(f_.env().control().AwaitHeld(purge)) << run->Output() << run->Errors();
  ProcessResult killed = run->KillAndReap();
  f_.env().control().ClearFaults();
  EXPECT_THAT(killed.out + killed.err, Not(HasSubstr("Successfully deleted instance")));
  ASSERT_TRUE(f_.Instances().empty());

  ProcessResult again = f_.Run("delete", kDeadScale);
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_THAT(f_.Stored("solutions_add_on_request"), IsEmpty());
  EXPECT_THAT(f_.Stored("solutions_add_on_task"), IsEmpty());
  EXPECT_THAT(f_.Stored("solutions_add_on_saga"), IsEmpty());
}

// What a removed instance left does not stand in the way of a new one of the name.
TEST_F(DeadRunTest, ACreationAfterTheLeftoversOfARemovedInstanceSucceeds) {
  KillAt("delete", RequestFinish());
  ASSERT_TRUE(f_.Instances().empty());
  ASSERT_THAT(f_.Statuses("solutions_add_on_request"), Contains("running"));

  ProcessResult made = f_.Run("create", kDeadScale);
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  EXPECT_EQ(f_.Instances().at(0)["entity"]["status"], "READY");
  EXPECT_EQ(f_.Statuses("solutions_add_on_request"), std::vector<std::string>{"success"});
}

// The records of an instance are found by its name, whatever the version: a delete run from the
// folder of a version that has no instance of the name leaves those of the existing one alone.
TEST_F(DeadRunTest, DeleteFromAnotherVersionsFolderLeavesTheInstanceAlone) {
  f_.Version("1.2.0");
  ProcessResult elsewhere = f_.Run("delete", kDeadScale);
  ASSERT_EQ(elsewhere.exit_code, 0) << elsewhere.out << elsewhere.err;
  EXPECT_THAT(support::LogMessages(elsewhere.out, "warning"),
              Contains("Instance 'prod' does not exist for solution acme.backup-1.2.0"));
  EXPECT_EQ(f_.Statuses("solutions_add_on_request"), std::vector<std::string>{"success"});
  EXPECT_FALSE(f_.Stored("solutions_add_on_task").empty());

  f_.Version("1.0.0");
  ProcessResult removed = f_.Run("delete", kDeadScale);
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_TRUE(f_.Instances().empty());
  EXPECT_THAT(f_.Stored("solutions_add_on_request"), IsEmpty());
}

// A creation that fails once its instance entity exists is this run's to end: the instance is
// left failed, not in progress for good, and the rerun creates it.
TEST(FailedCreationTest, AFailureRightAfterTheEntityExistsLeavesTheInstanceFailed) {
  OperatorsFixture f;
  f.env().control().AddFault({{"method", "POST"},
                              {"path", ".*/entities/.*solutions_add_on_instance.*/resolve"},
                              {"status", 400},
                              {"count", 1}});
  ProcessResult failed = f.Run("create", kDeadScale);
  EXPECT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  ASSERT_EQ(f.Instances().size(), 1u);
  EXPECT_EQ(f.Instances()[0]["entity"]["status"], "FAILED");
  EXPECT_THAT(f.Statuses("solutions_add_on_request"), Not(Contains("running")));

  ProcessResult again = f.Run("create", kDeadScale);
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(f.Instances().at(0)["entity"]["status"], "READY");
}

// Killed after its work was done, before its request was finished: the next command finishes
// the request with the recorded outcome, whatever it then decides itself.
TEST_F(DeadRunTest, AnUpgradeKilledAfterItsCompletionHasItsRequestFinishedByTheRerun) {
  KillAt("upgrade", RequestFinish());
  SimJson instance = f_.Instances().at(0)["entity"];
  ASSERT_EQ(instance["status"], "READY");
  ASSERT_EQ(instance["addonInstanceSolutionVersion"], "1.1.0");
  ASSERT_EQ(f_.Statuses("solutions_add_on_request"),
            (std::vector<std::string>{"success", "running"}));

  ProcessResult again = f_.Run("upgrade", kDeadScale);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_THAT(again.out + again.err,
              HasSubstr("cannot be upgrade to version 1.1.0 since its already at version 1.1.0"));
  EXPECT_EQ(f_.Statuses("solutions_add_on_request"),
            (std::vector<std::string>{"success", "success"}));
}

// Killed in its action: the rerun of the creation resumes it, with no cancel; another operation
// meanwhile is refused, says that the run behind the creation is gone and names the way out.
TEST(DeadCreationTest, TheRerunResumesItAndOtherOperationsAreRefused) {
  OperatorsFixture f;
  f.Hold("create");
  auto first = f.Start("create", kDeadScale);
  f.AwaitHeld("create", *first);
  first->Kill(SIGKILL);
  ASSERT_EQ(first->Wait().signal, SIGKILL);
  f.Release("create");

  ProcessResult other = f.Run("publish", kDeadScale);
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_THAT(other.out + other.err, HasSubstr("nstance has a running operation 'CREATE'"));
  EXPECT_THAT(other.out + other.err, Not(HasSubstr("still running")));
  EXPECT_THAT(
      support::LogMessages(other.out, "warning"),
      Contains(AllOf(HasSubstr("is gone"), HasSubstr("zandrel cancel instance --name prod"))));
  EXPECT_EQ(ActionRuns(other, "publish"), 0);

  ProcessResult resumed = f.Run("create", kDeadScale);
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  EXPECT_EQ(ActionRuns(resumed, "create"), 1);
  SimJson instance = f.Instances().at(0)["entity"];
  EXPECT_EQ(instance["status"], "READY");
  // The creation's own entry, resumed, and its own request, carried on.
  ASSERT_EQ(instance["requests"].size(), 1u);
  EXPECT_EQ(instance["requests"][0]["status"], "READY");
  EXPECT_EQ(f.Statuses("solutions_add_on_request"), std::vector<std::string>{"success"});
  EXPECT_TRUE(f.Stored("solutions_add_on_saga").empty());
}

// --- Leases --------------------------------------------------------------------------------------

// Stopped by a signal, a run lets go of its request: the rerun resumes at once, on the real clock,
// without waiting out the 20 s in which a killed run's request would still count as alive.
TEST(StoppedRunTest, TheRerunResumesAtOnce) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    OperatorsFixture f;
    f.Hold("create");
    auto first = f.Start("create");
    f.AwaitHeld("create", *first);
    first->Kill(signal);
    ProcessResult stopped = first->Wait(std::chrono::seconds(60));
    ASSERT_EQ(stopped.signal, signal) << stopped.out << stopped.err;
    std::vector<SimJson> requests = f.Stored("solutions_add_on_request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["entity"]["status"], "running");
    EXPECT_EQ(requests[0]["entity"]["released"], true);
    f.Release("create");

    support::RunOptions real;
    real.timeout = std::chrono::seconds(60);
    const auto began = std::chrono::steady_clock::now();
    ProcessResult resumed = f.env().Run(f.Args("create"), real);
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
    EXPECT_EQ(ActionRuns(resumed, "create"), 1);
    EXPECT_EQ(f.Instances().at(0)["entity"]["status"], "READY");
    EXPECT_EQ(f.Statuses("solutions_add_on_request"), std::vector<std::string>{"success"});
  }
}

class LeaseTest : public ::testing::Test {
 protected:
  // An invoke holding in its action while the server answers 503 to `count` writes of requests
  // (its renewals).
  std::unique_ptr<StartedProcess> HeldInvokeWhoseRenewalsFail(int count) {
    ProcessResult made = f_.Run("create");
    EXPECT_EQ(made.exit_code, 0) << made.out << made.err;
    f_.Hold("invoke");
    auto run = f_.Start("invoke");
    f_.AwaitHeld("invoke", *run);
    f_.env().control().AddFault({{"method", "PUT"},
                                 {"path", ".*/entities/.*solutions_add_on_request.*"},
                                 {"status", 503},
                                 {"count", count}});
    return run;
  }

  OperatorsFixture f_;
};

// A server that refuses a few renewals of a live run's request: each is tried again at once
// rather than after the client's long back-off, so another command that meets the run in the
// meantime still finds it alive and refuses; the run ends as it would have.
TEST_F(LeaseTest, ALiveRunWhoseRenewalsFailForAWhileIsNotTakenForGone) {
  OperatorsFixture& f = f_;
  auto run = HeldInvokeWhoseRenewalsFail(4);
  ProcessResult other = f.Run("delete");
  EXPECT_EQ(other.exit_code, 1) << other.out << other.err;
  EXPECT_THAT(other.out + other.err, HasSubstr(Live("ROTATE")));
  EXPECT_EQ(ActionRuns(other, "delete"), 0);
  f.Release("invoke");
  ProcessResult ended = run->Wait(std::chrono::seconds(120));
  ASSERT_EQ(ended.exit_code, 0) << ended.out << ended.err;
  EXPECT_EQ(f.Instances().at(0)["entity"]["status"], "READY");
}

// A server that refuses every renewal: the run stops itself (its action ended with it) before any
// watcher could take it for gone, says why, and fails; the rerun, the server well again, resumes.
TEST_F(LeaseTest, ARunThatCannotRenewItsRequestStopsItself) {
  OperatorsFixture& f = f_;
  auto run = HeldInvokeWhoseRenewalsFail(1000000);
  ProcessResult stopped = run->Wait(std::chrono::seconds(60));
  EXPECT_EQ(stopped.exit_code, 1) << stopped.out << stopped.err;
  EXPECT_THAT(support::LogMessages(stopped.out + "\n" + stopped.err, "error"),
              Contains(HasSubstr("could not be renewed on the server in time")));
  EXPECT_FALSE(support::ProcessAlive(support::ReadPidFile(f.Scratch() / "invoke.pid")));
  f.env().control().ClearFaults();
  f.Release("invoke");

  ProcessResult again = f.Run("invoke");
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(ActionRuns(again, "invoke"), 1);
  EXPECT_EQ(f.Statuses("solutions_add_on_request"),
            (std::vector<std::string>{"success", "success"}));
}

// --- Waiting for another run ---------------------------------------------------------------------

// A run that waited for another one to end reads the instance and its requests again before it
// decides: it then runs its own action on the instance as that run left it, and succeeds.
TEST(WaitingRunTest, ARunThatWaitedForAnotherReadsTheInstanceAgain) {
  OperatorsFixture f;
  ProcessResult made = f.Run("create");
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  // The first run's request is finishing (its watchdog stopped) when the second one meets it.
  int finishing = f.env().control().AddFault({{"method", "PUT"},
                                              {"path", ".*/entities/.*solutions_add_on_request.*"},
                                              {"request_body", "\"status\":\"success\""},
                                              {"hold", true}})["id"];
  auto first = f.Start("invoke");
  ASSERT_TRUE(f.env().control().AwaitHeld(finishing)) << first->Output() << first->Errors();
  auto second = f.Start("invoke");
  ASSERT_TRUE(support::AwaitTrue(
      [&] {
        return second->Output().find("checking whether its run is alive") != std::string::npos;
      },
      3000))
      << second->Output() << second->Errors();
  f.env().control().ClearFaults();
  ProcessResult one = first->Wait(std::chrono::seconds(120));
  ProcessResult two = second->Wait(std::chrono::seconds(120));
  ASSERT_EQ(one.exit_code, 0) << one.out << one.err;
  ASSERT_EQ(two.exit_code, 0) << two.out << two.err;
  EXPECT_EQ(ActionRuns(one, "invoke"), 1);
  EXPECT_EQ(ActionRuns(two, "invoke"), 1);
  EXPECT_THAT(support::LogMessages(two.out, "info"),
              Contains("Another run of the instance ended meanwhile; reading the instance again"));
  EXPECT_EQ(f.Statuses("solutions_add_on_request"),
            (std::vector<std::string>{"success", "success", "success"}));
}

}  // namespace
}  // namespace zandrel::tests
