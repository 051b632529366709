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

namespace zandrel::tests {
namespace {

// A run that holds an action refreshes its request's watchdog every 15 s (3 s here); the other
// run takes it for gone after 20 s without a refresh (4 s here): 1 s to spare on a busy machine.
constexpr const char* kLiveScale = "0.2";
// Runs that find a dead run wait out its 20 s (0.2 s here).
constexpr const char* kDeadScale = "0.01";

// Every operation holds in its action ("hold-<operation>") until the test lets it go.
std::string Manifest() {
  return R"(description: Backups.
policies:
  upgradesFrom: "1.0.*"
inputs:
  - name: retention-days
    type: Integer
    default: 30
operations:
  - name: rotate
    description: Rotate the keys.
    action: hold-invoke
    timeout: 5
triggers:
  - event: PostCreate
    action: hold-create
  - event: PostUpgrade
    action: hold-upgrade
  - event: PostScope
    action: hold-publish
  - event: PreDelete
    action: hold-delete
elements:
  - name: r1
    type: role
    spec:
      name: Acme R1
      description: Role of the add-on
      systemScope: true
      rights: ["Catalog: Publish"]
)";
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
    std::vector<std::string> verb = operation == "invoke"
                                        ? std::vector<std::string>{"invoke", "rotate", "instance"}
                                        : std::vector<std::string>{operation, "instance"};
    verb.insert(verb.end(), {"--name", name, "--encryption-key", kKey, "--log-format", "json"});
    return verb;
  }
  ProcessResult Run(const std::string& operation, const char* scale = kLiveScale) {
    if (operation == "upgrade") Version("1.1.0");
    return env_.Run(Args(operation), support::ScaledRun(scale));
  }
  std::unique_ptr<StartedProcess> Start(const std::string& operation,
                                        const char* scale = kLiveScale) {
    if (operation == "upgrade") Version("1.1.0");
    return env_.Start(Args(operation), support::ScaledRun(scale));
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
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      auto [second, ended] = RunAtTheSameInstant(f, pair);
      ExpectSecondRefusedFirstUntouched(f, pair, second, ended, 1);
      if (HasFailure()) return;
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
        Pair{"create", "create", Live("CREATE"), /*same_instant=*/true}),
    [](const ::testing::TestParamInfo<Pair>& info) {
      return info.param.first + "_" + info.param.second;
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

// Killed in its action: every rerun is refused while the history says the creation runs, and
// says that the run behind it is gone and how to end it.
TEST(DeadCreationTest, RerunsAreRefusedNamingTheCancelCommand) {
  OperatorsFixture f;
  f.Hold("create");
  auto first = f.Start("create", kDeadScale);
  f.AwaitHeld("create", *first);
  first->Kill(SIGKILL);
  ASSERT_EQ(first->Wait().signal, SIGKILL);
  f.Release("create");

  ProcessResult again = f.Run("create", kDeadScale);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_THAT(again.out + again.err, HasSubstr("nstance has a running operation 'CREATE'"));
  EXPECT_THAT(again.out + again.err, Not(HasSubstr("still running")));
  EXPECT_THAT(
      support::LogMessages(again.out, "warning"),
      Contains(AllOf(HasSubstr("is gone"), HasSubstr("zandrel cancel instance --name prod"))));

  // The way out it names.
  ProcessResult cancelled = f.env().Run(
      {"cancel", "instance", "--name", "prod", "--encryption-key", kKey, "--log-format", "json"},
      support::ScaledRun(kDeadScale));
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.out << cancelled.err;
  ProcessResult resumed = f.Run("create", kDeadScale);
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  EXPECT_EQ(f.Instances().at(0)["entity"]["status"], "READY");
}

}  // namespace
}  // namespace zandrel::tests
