// `publish instance` and `invoke <operation> instance`: the binary against ostrane-sim, a signed
// add-on with a global role published to the landing zone and the tenants of the scope, a tenant
// role, a day-2 operation with a secure input, and real action executables; tenants seeded.
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"

namespace zandrel::tests {
namespace {

constexpr const char* kManifest = R"(description: Backups.
inputs:
  - name: retention-days
    type: Integer
    title: Retention
    description: Days to keep each backup
    default: 30
operations:
  - name: rotate
    description: Rotate the backup keys.
    friendlyName: Rotate keys
    action: rotate
    timeout: 5
    inputs:
      - name: passPhrase
        type: String
        title: Passphrase
        description: The new passphrase
        secure: true
        required: true
triggers:
  - event: PreScope
    action: prescope
  - event: PostScope
    action: postscope
  - event: OnError
    action: onerr
elements:
  - name: shared
    type: role
    spec:
      name: Acme Shared
      description: Role for every tenant of the add-on
      global: true
      rights: ["Catalog: Publish"]
      publish:
        solutionLandingZone: true
        tenants: true
  - name: local
    type: role
    spec:
      name: Acme Local
      description: Role of the landing zone
      rights: ["Catalog: Publish"]
)";

class PublishInvokeTest : public ::testing::Test {
 protected:
  PublishInvokeTest() : env_(ZANDREL_BIN, Options(scratch_.path())) {
    env_.TrustVendor();
    env_.control().Post("/__sim/landing-zone", SimJson::object());
    for (const char* tenant : {"t1", "t2"}) env_.control().Post("/__sim/orgs", {{"name", tenant}});
  }

  static support::AddonFixtureOptions Options(const std::filesystem::path& scratch) {
    support::AddonFixtureOptions o;
    o.addon.manifest_extra = kManifest;
    support::AddLoggingAction(o.addon, "prescope");
    support::AddLoggingAction(o.addon, "postscope");
    support::AddLoggingAction(o.addon, "onerr");
    support::AddLoggingAction(o.addon, "rotate", RotateScript(scratch));
    return o;
  }
  // Keeps the context it was given and writes a property of its own.
  static ActionScript RotateScript(const std::filesystem::path& scratch) {
    return ActionScript()
        .ReadInput(scratch / "rotate-input.json")
        .Out("property:{\"name\":\"rotated\",\"value\":\"yes\"}\n");
  }

  void RewriteAction(const std::string& name, const ActionScript& then) {
    env_.addon().WriteFile(name + "/script", support::LoggingActionScript(name, then));
  }

  // `scaled`: on the sped-up clock. Its timestamps run ahead of real time, so a run on the real
  // clock (the creation) keeps the instance's first request the oldest.
  ProcessResult Zandrel(std::vector<std::string> args, bool scaled = true) {
    args.insert(args.end(), {"--log-format", "json"});
    return env_.Run(std::move(args), support::ScaledRun(scaled ? "0.01" : ""));
  }
  ProcessResult Create() {
    return Zandrel({"create", "instance", "--name", "prod", "--encryption-key", kKey},
                   /*scaled=*/false);
  }
  ProcessResult Publish(std::vector<std::string> more, bool key = true) {
    std::vector<std::string> args = {"publish", "instance", "--name", "prod"};
    if (key) args.insert(args.end(), {"--encryption-key", kKey});
    args.insert(args.end(), more.begin(), more.end());
    return Zandrel(args);
  }
  std::vector<std::string> InvokeArgs(bool key = true, const std::string& name = "prod") {
    std::vector<std::string> args = {
        "invoke", "rotate", "instance", "--name", name, "--input-passphrase", "s3cret"};
    if (key) args.insert(args.end(), {"--encryption-key", kKey});
    return args;
  }
  ProcessResult Invoke(bool key = true) { return Zandrel(InvokeArgs(key)); }

  // The same run left running, for a kill at a chosen point.
  std::unique_ptr<StartedProcess> Start(std::vector<std::string> args) {
    support::RunOptions options;
    options.env["ZANDREL_TEST_CLOCK_SCALE"] = "0.01";
    args.insert(args.end(), {"--log-format", "json"});
    return env_.Start(std::move(args), options);
  }
  // A publish whose save that starts the operation is held, killed there: its request is left
  // running, the instance untouched.
  void KillPublishBeforeItsStart() {
    env_.control().AddFault({{"method", "PUT"},
                             {"path", ".*/entities/.*solutions_add_on_instance.*"},
                             {"hold", true},
                             {"status", 503}});
    auto first =
        Start({"publish", "instance", "--name", "prod", "--encryption-key", kKey, "--scope", "t1"});
    ASSERT_TRUE(env_.AwaitFaultHits(1)) << first->Output() << first->Errors();
    first->KillAndReap();
    env_.control().ClearFaults();
    ASSERT_EQ(records_.Requests().size(), 2u);
    EXPECT_EQ(records_.Requests()[1]["status"], "running");
    EXPECT_EQ(records_.Instance()["requests"].size(), 1u);
  }

  // The organizations a global role is published to, by name.
  std::set<std::string> Tenants(const std::string& role) {
    SimJson found = records_.Role(role);
    std::set<std::string> out;
    for (const auto& t : found["tenants"])
      out.insert(t.is_string() ? t.get<std::string>() : t["name"].get<std::string>());
    return out;
  }
  // The organization the landing zone entity names (the simulator's default).
  static std::string LandingZone() { return "solutions"; }
  // The action log lines and the scope steps, in the order the run printed them.
  static std::vector<std::string> Steps(const std::string& out) {
    return support::LogSteps(out, {"action ", "Publishing "});
  }
  // Queues a server run of the next "invoke" behaviour that ends at once with success.
  void QueueServerRun() {
    env_.control().Post("/__sim/executor/scripts",
                        {{"behavior", "invoke"},
                         {"vendor", "acme"},
                         {"solution", "backup"},
                         {"instance", "prod"},
                         {"steps", {{{"action", "request"}}, {{"action", "finish_request"}}}}});
  }
  SimJson LastInvocation() {
    SimJson all = env_.control().Get("/__sim/rde/invocations");
    return all.empty() ? SimJson() : all.back();
  }

  support::TempFolder scratch_;
  AddonFixture env_;
  support::SimRecords records_ = env_.records();
};

// --- Publish -------------------------------------------------------------------------------------

TEST_F(PublishInvokeTest, PublishToOneTenantThenAllThenNoneInsideTheScopeTriggers) {
  ProcessResult made = Create();
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  std::string landing_zone = LandingZone();
  ASSERT_FALSE(landing_zone.empty());
  EXPECT_THAT(Tenants("Acme Shared"), ElementsAre(landing_zone));
  SimJson journal_mark = env_.control().Journal();
  int64_t since = journal_mark.empty() ? 0 : journal_mark.back()["seq"].get<int64_t>();

  ProcessResult r = Publish({"--scope", "t1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(Steps(r.out), ElementsAre("action prescope", "Publishing shared (Role)",
                                        "Publishing local (Role)", "action postscope"));
  EXPECT_THAT(support::LogMessages(r.out, "info"), Contains("Successfully published instance"));
  EXPECT_THAT(Tenants("Acme Shared"), UnorderedElementsAre(landing_zone, "t1"));
  SimJson instance = records_.Instance();
  EXPECT_EQ(instance["status"], "READY");
  EXPECT_EQ(instance["scope"]["tenants"], SimJson({"t1"}));
  EXPECT_EQ(instance["requests"].back()["operation"], "PUBLISH");
  EXPECT_EQ(instance["requests"].back()["status"], "READY");
  EXPECT_TRUE(records_.LogEntries().empty());
  auto requests = records_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["operation"], "publish");
  EXPECT_EQ(requests[1]["status"], "success");
  // The tenant role is never published: the only publication calls name the global role.
  std::string shared_id = records_.Role("Acme Shared")["id"];
  for (const auto& call : env_.control().Journal(since, ".*/tenants.*")) {
    EXPECT_THAT(call["path"].get<std::string>(), HasSubstr(shared_id)) << call.dump();
  }

  ProcessResult all = Publish({"--scope-all"});
  ASSERT_EQ(all.exit_code, 0) << all.out << all.err;
  EXPECT_TRUE(records_.Role("Acme Shared")["publishAll"].get<bool>())
      << records_.Role("Acme Shared").dump();
  EXPECT_EQ(records_.Instance()["scope"]["allTenants"], true);

  ProcessResult none = Publish({});
  ASSERT_EQ(none.exit_code, 0) << none.out << none.err;
  EXPECT_THAT(support::LogMessages(none.out, "warning"),
              Contains(HasSubstr("Neither scope nor scope-all is given")));
  EXPECT_THAT(Tenants("Acme Shared"), ElementsAre(landing_zone));
  EXPECT_EQ(records_.Instance()["status"], "READY");
  EXPECT_EQ(records_.Requests().size(), 4u);
}

TEST_F(PublishInvokeTest, PublishRefusals) {
  // Both flags: refused before any server call.
  env_.control().ClearJournal();
  ProcessResult both = Publish({"--scope", "t1", "--scope-all"});
  EXPECT_EQ(both.exit_code, 1);
  EXPECT_THAT(both.err + both.out,
              HasSubstr("Both tenant list and all tenants flag are specified."));
  EXPECT_TRUE(env_.control().Journal().empty());

  // No instance: a warning and success.
  ProcessResult missing = Publish({"--scope", "t1"});
  EXPECT_EQ(missing.exit_code, 0) << missing.out << missing.err;
  EXPECT_THAT(support::LogMessages(missing.out, "warning"),
              Contains(HasSubstr("Instance 'prod' does not exist for solution acme.backup-1.0.0")));

  ASSERT_EQ(Create().exit_code, 0);
  ProcessResult unknown = Publish({"--scope", "t1,nope"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.err + unknown.out, HasSubstr("Organization 'nope' not found"));
  EXPECT_EQ(records_.Instance()["status"], "READY");
  EXPECT_EQ(records_.Instance()["requests"].size(), 1u);
  EXPECT_FALSE(records_.Instance()["scope"].value("tenantScoped", false));

  // An instance under upgrade, on both roads and for invoke: nothing changes.
  records_.PatchInstance({{"properties", {{"__zandrel_upgrade__", {{"sourcePrototype", "a"}}}}}});
  SimJson before = records_.InstanceEntity();
  size_t requests = records_.Requests().size();
  for (bool key : {true, false}) {
    ProcessResult r = Publish({"--scope", "t1"}, key);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.err + r.out, HasSubstr("nstance 'prod' has a pending upgrade operation"));
  }
  ProcessResult invoked = Invoke();
  EXPECT_EQ(invoked.exit_code, 1) << invoked.out;
  EXPECT_THAT(invoked.err + invoked.out,
              HasSubstr("nstance 'prod' has a pending upgrade operation"));
  EXPECT_EQ(records_.InstanceEntity()["etag"], before["etag"]);
  EXPECT_EQ(records_.Requests().size(), requests);
  EXPECT_TRUE(env_.control().Get("/__sim/rde/invocations").empty());
}

TEST_F(PublishInvokeTest, AnElementTheInstanceDoesNotHoldIsPassedOver) {
  ASSERT_EQ(Create().exit_code, 0);
  SimJson states = SimJson::array();
  const SimJson instance = records_.Instance();
  for (const auto& e : instance["elements"]) {
    if (e["name"] != "shared") states.push_back(e);
  }
  records_.PatchInstance({{"elements", states}});
  ProcessResult r = Publish({"--scope", "t1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(Tenants("Acme Shared"), ElementsAre(LandingZone()));
  EXPECT_EQ(records_.Instance()["status"], "READY");
  EXPECT_EQ(records_.Instance()["elements"], states);
}

TEST_F(PublishInvokeTest, PartiallyCreatedInstanceIsRefused) {
  // The creation of the global role is refused: the creation ends FAILED.
  env_.control().AddFault({{"method", "POST"},
                           {"path", "/cloudapi/1\\.0\\.0/globalRoles$"},
                           {"status", 400},
                           {"body", {{"message", "no roles today"}}}});
  ASSERT_NE(Create().exit_code, 0);
  env_.control().ClearFaults();
  ASSERT_EQ(records_.Instance()["status"], "FAILED");
  SimJson before = records_.InstanceEntity();
  size_t requests = records_.Requests().size();

  ProcessResult published = Publish({"--scope", "t1"});
  EXPECT_EQ(published.exit_code, 1);
  EXPECT_THAT(published.err + published.out, HasSubstr("annot publish partially created instance"));
  ProcessResult invoked = Invoke();
  EXPECT_EQ(invoked.exit_code, 1);
  EXPECT_THAT(invoked.err + invoked.out,
              HasSubstr("annot invoke operation 'rotate' on partially created instance"));
  EXPECT_EQ(records_.InstanceEntity()["etag"], before["etag"]);
  EXPECT_EQ(records_.Requests().size(), requests);
}

TEST_F(PublishInvokeTest, FailingPostScopeRunsOnErrorAndARerunSkipsTheDoneSteps) {
  ASSERT_EQ(Create().exit_code, 0);
  RewriteAction("postscope", ActionScript().Exit(3));
  ProcessResult failed = Publish({"--scope", "t1"});
  ASSERT_EQ(failed.exit_code, 1) << failed.out;
  EXPECT_THAT(Steps(failed.out),
              ElementsAre("action prescope", "Publishing shared (Role)", "Publishing local (Role)",
                          "action postscope", "action onerr"));
  SimJson instance = records_.Instance();
  EXPECT_EQ(instance["status"], "FAILED");
  EXPECT_EQ(instance["requests"].back()["operation"], "PUBLISH");
  EXPECT_EQ(instance["requests"].back()["status"], "FAILED");
  EXPECT_EQ(records_.Requests().back()["status"], "error");
  EXPECT_THAT(records_.LogEntries(),
              UnorderedElementsAre("/publish/prelude:success", "/publish/element/shared:success",
                                   "/publish/element/local:success", "/publish/prologue:error"));

  RewriteAction("postscope", ActionScript());
  SimJson mark = env_.control().Journal();
  int64_t since = mark.empty() ? 0 : mark.back()["seq"].get<int64_t>();
  ProcessResult again = Publish({"--scope", "t1"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  // The done steps are passed over: no action but the failed one, no publication again.
  std::vector<std::string> actions;
  for (const auto& step : Steps(again.out)) {
    if (step.rfind("action ", 0) == 0) actions.push_back(step);
  }
  EXPECT_THAT(actions, ElementsAre("action postscope"));
  EXPECT_TRUE(env_.control().Journal(since, ".*/tenants.*").empty());
  EXPECT_THAT(Tenants("Acme Shared"), UnorderedElementsAre(LandingZone(), "t1"));
  EXPECT_EQ(records_.Instance()["status"], "READY");
  EXPECT_TRUE(records_.LogEntries().empty());
  EXPECT_EQ(records_.Requests().back()["status"], "success");
}

TEST_F(PublishInvokeTest, PublishKilledBeforeTheInstanceWasMarkedTakesTheRequestOver) {
  ASSERT_EQ(Create().exit_code, 0);
  KillPublishBeforeItsStart();

  ProcessResult again = Publish({"--scope", "t1"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  // As an uninterrupted run: one publish request, finished; READY; the role published.
  auto requests = records_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["operation"], "publish");
  EXPECT_EQ(requests[1]["status"], "success");
  EXPECT_EQ(records_.Instance()["status"], "READY");
  EXPECT_EQ(records_.Instance()["requests"].back()["operation"], "PUBLISH");
  EXPECT_THAT(Tenants("Acme Shared"), UnorderedElementsAre(LandingZone(), "t1"));
  EXPECT_TRUE(records_.LogEntries().empty());
}

TEST_F(PublishInvokeTest, PublishKilledInAStepIsResumedThereByItsRerun) {
  ASSERT_EQ(Create().exit_code, 0);
  std::filesystem::path pid_file = scratch_.path() / "postscope.pid";
  RewriteAction("postscope", ActionScript().Pid(pid_file).Sleep(100000000));
  auto first =
      Start({"publish", "instance", "--name", "prod", "--encryption-key", kKey, "--scope", "t1"});
  ASSERT_GT(support::ReadPidFile(pid_file), 0) << first->Output() << first->Errors();
  first->KillAndReap();
  EXPECT_THAT(records_.LogEntries(),
              UnorderedElementsAre("/publish/prelude:success", "/publish/element/shared:success",
                                   "/publish/element/local:success", "/publish/prologue:running"));
  EXPECT_EQ(records_.Instance()["status"], "IN_PROGRESS");

  // The run behind the operation is gone: the rerun takes its request over and resumes the step
  // it was killed in, with no cancel.
  RewriteAction("postscope", ActionScript());
  ProcessResult again = Publish({"--scope", "t1"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  std::vector<std::string> actions;
  for (const auto& step : Steps(again.out)) {
    if (step.rfind("action ", 0) == 0) actions.push_back(step);
  }
  EXPECT_THAT(actions, ElementsAre("action postscope"));
  // The end state of an uninterrupted run, with the killed run's entry and request carried on.
  SimJson instance = records_.Instance();
  EXPECT_EQ(instance["status"], "READY");
  EXPECT_EQ(instance["scope"]["tenants"], SimJson({"t1"}));
  EXPECT_EQ(instance["requests"].size(), 2u);
  EXPECT_EQ(instance["requests"].back()["status"], "READY");
  EXPECT_THAT(Tenants("Acme Shared"), UnorderedElementsAre(LandingZone(), "t1"));
  EXPECT_TRUE(records_.LogEntries().empty());
  ASSERT_EQ(records_.Requests().size(), 2u);
  EXPECT_EQ(records_.Requests().back()["status"], "success");
}

TEST_F(PublishInvokeTest, ADeadRunsRequestOfAnotherOperationIsFinishedNotCarriedOn) {
  ASSERT_EQ(Create().exit_code, 0);
  KillPublishBeforeItsStart();
  ProcessResult invoked = Invoke();
  ASSERT_EQ(invoked.exit_code, 0) << invoked.out << invoked.err;
  auto requests = records_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["operation"], "publish");
  EXPECT_EQ(requests[1]["status"], "error");
  EXPECT_THAT(requests[1].dump(), HasSubstr("operation timed out"));
  EXPECT_EQ(requests[2]["operation"], "rotate");
  EXPECT_EQ(requests[2]["status"], "success");
}

// A run whose start of the operation meets another writer's change (412) has started nothing: it
// runs no error actions, withdraws the request it made and reads the instance again before it
// decides; with no other run holding the instance, it then carries its operation out.
TEST_F(PublishInvokeTest, ARunThatLostTheStartReadsTheInstanceAgain) {
  ASSERT_EQ(Create().exit_code, 0);
  for (const std::string operation : {"PUBLISH", "DELETE"}) {
    SCOPED_TRACE(operation);
    env_.control().AddFault(
        {{"method", "PUT"},
         {"path", ".*/entities/.*solutions_add_on_instance.*"},
         {"request_body", "\"status\":\"IN_PROGRESS\",\"operation\":\"" + operation + "\""},
         {"status", 412}});
    ProcessResult r =
        operation == "PUBLISH"
            ? Publish({"--scope", "t1"})
            : Zandrel({"delete", "instance", "--name", "prod", "--encryption-key", kKey});
    env_.control().ClearFaults();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(Steps(r.out), Not(Contains("action onerr")));
    EXPECT_THAT(r.out, HasSubstr("reading the instance again"));
    for (const auto& request : records_.Requests()) EXPECT_EQ(request["status"], "success");
  }
  EXPECT_TRUE(records_.Stored("solutions_add_on_instance").empty());
}

// A finished run whose log could not be emptied leaves entries that all succeeded: the next run
// of the operation starts afresh instead of taking its steps for done.
TEST_F(PublishInvokeTest, ALogLeftByAFinishedRunDoesNotMakeTheNextOneSkipItsSteps) {
  ASSERT_EQ(Create().exit_code, 0);
  for (const std::string operation : {"invoke", "publish"}) {
    SCOPED_TRACE(operation);
    auto run = [&] { return operation == "invoke" ? Invoke() : Publish({"--scope", "t1"}); };
    const std::string action = operation == "invoke" ? "action rotate" : "action postscope";
    env_.control().AddFault({{"method", "DELETE"},
                             {"path", ".*solutions_add_on_saga.*"},
                             {"count", 1000},
                             {"status", 400}});
    ProcessResult first = run();
    env_.control().ClearFaults();
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_THAT(support::LogMessages(first.out, "warning"),
                Contains("Failed to clear the transaction log of the instance"));
    ASSERT_FALSE(records_.LogEntries().empty());

    ProcessResult second = run();
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_THAT(Steps(second.out), Contains(action));
    EXPECT_TRUE(records_.LogEntries().empty());
  }
}

TEST_F(PublishInvokeTest, PublishWithoutKeyHandsTheScopeToTheServer) {
  ASSERT_EQ(Create().exit_code, 0);
  QueueServerRun();
  ProcessResult r = Publish({"--scope", "t1,t2"}, /*key=*/false);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson invocation = LastInvocation();
  EXPECT_THAT(invocation["behavior"].get<std::string>(), HasSubstr("invoke"));
  const SimJson& arguments = invocation["arguments"];
  EXPECT_EQ(arguments["operation"], "publish instance") << arguments.dump();
  EXPECT_EQ(arguments["name"], "prod");
  EXPECT_EQ(arguments["scope"], "t1,t2");
  EXPECT_EQ(arguments["scope-all"], false);
}

// --- Invoke --------------------------------------------------------------------------------------

TEST_F(PublishInvokeTest, ServiceAccountCarriesOnlyAHandedOverOperationOfTheManifest) {
  ASSERT_EQ(Create().exit_code, 0);
  const std::string account = "service-account-solutions-system-user";
  env_.control().AddUser(account, "sa-secret");
  auto run_as_account = [&] {
    std::vector<std::string> args = InvokeArgs();
    args.insert(args.end(), {"--host", "127.0.0.1", "--port", std::to_string(env_.sim().Port()),
                             "--username", account, "--password", "sa-secret", "--certificate-file",
                             env_.sim().CaFile(), "--accept", "--log-format", "json"});
    support::RunOptions options;
    options.connection = false;
    options.env["ZANDREL_TEST_CLOCK_SCALE"] = "0.01";
    options.timeout = std::chrono::seconds(120);
    return env_.Run(args, options);
  };
  // The server handed an operation over: the instance and its new entry are PENDING.
  SimJson entries = records_.Instance()["requests"];
  SimJson pending = entries.back();
  pending["status"] = "PENDING";
  pending["operation"] = "bogus";
  pending.erase("completedOn");
  entries.push_back(pending);
  records_.PatchInstance({{"status", "PENDING"}, {"requests", entries}});

  ProcessResult refused = run_as_account();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(
      refused.err + refused.out,
      HasSubstr("xpected an instance 'prod' operation to be one of 'rotate' but was 'bogus'"));
  EXPECT_FALSE(records_.Instance()["properties"].contains("rotated"));

  entries.back()["operation"] = "rotate";
  records_.PatchInstance({{"requests", entries}});
  ProcessResult carried = run_as_account();
  ASSERT_EQ(carried.exit_code, 0) << carried.out << carried.err;
  EXPECT_EQ(records_.Instance()["properties"]["rotated"], "yes");
  // The status is the handing-over run's to set.
  EXPECT_EQ(records_.Instance()["status"], "PENDING");
}

TEST_F(PublishInvokeTest, InvokeRunsTheOperationActionAndLeavesTheInstanceAlone) {
  ASSERT_EQ(Create().exit_code, 0);
  SimJson before = records_.Instance();
  ProcessResult r = Invoke();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(support::LogMessages(r.out, "info"),
              Contains("Successfully executed operation instance"));

  // The action read the input over a property of its name; its own property was saved.
  std::ifstream in(scratch_.path() / "rotate-input.json");
  SimJson context = SimJson::parse(in);
  EXPECT_EQ(context["properties"]["passPhrase"], "s3cret");
  EXPECT_EQ(context["event"], "OnOperation");
  SimJson instance = records_.Instance();
  EXPECT_EQ(instance["properties"]["rotated"], "yes");
  EXPECT_EQ(instance["status"], before["status"]);
  EXPECT_EQ(instance["requests"], before["requests"]);
  EXPECT_TRUE(records_.LogEntries().empty());
  auto requests = records_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["operation"], "rotate");
  EXPECT_EQ(requests[1]["status"], "success");
  // The secure input is stored ciphered.
  ASSERT_TRUE(requests[1]["inputs"]["passPhrase"].is_string()) << requests[1].dump();
  EXPECT_THAT(requests[1]["inputs"]["passPhrase"].get<std::string>(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(requests[1].dump(), Not(HasSubstr("s3cret")));
}

TEST_F(PublishInvokeTest, FailedInvokeLeavesItsEntryAndTheNextOneResumesIt) {
  ASSERT_EQ(Create().exit_code, 0);
  RewriteAction("rotate", ActionScript().Exit(2));
  ProcessResult failed = Invoke();
  ASSERT_EQ(failed.exit_code, 1) << failed.out;
  EXPECT_THAT(records_.LogEntries(), ElementsAre("/invoke/operation:error"));
  EXPECT_EQ(records_.Requests().back()["status"], "error");
  EXPECT_EQ(records_.Instance()["status"], "READY");

  RewriteAction("rotate", RotateScript(scratch_.path()));
  ProcessResult again = Invoke();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_TRUE(records_.LogEntries().empty());
  auto requests = records_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2]["status"], "success");
  EXPECT_EQ(records_.Instance()["properties"]["rotated"], "yes");
}

TEST_F(PublishInvokeTest, InvokeKilledInTheActionIsTakenOverByTheNextOne) {
  ASSERT_EQ(Create().exit_code, 0);
  std::filesystem::path pid_file = scratch_.path() / "rotate.pid";
  RewriteAction("rotate", ActionScript().Pid(pid_file).Sleep(100000000));
  auto first = Start(InvokeArgs());
  int action = support::ReadPidFile(pid_file);
  ASSERT_GT(action, 0) << first->Output() << first->Errors();
  first->KillAndReap();
  // The action dies with the tool.
  for (int i = 0; i < 500 && support::ProcessAlive(action); ++i) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(10), [] { return false; });
  }
  EXPECT_FALSE(support::ProcessAlive(action));
  EXPECT_THAT(records_.LogEntries(), ElementsAre("/invoke/operation:running"));
  ASSERT_EQ(records_.Requests().size(), 2u);
  EXPECT_EQ(records_.Requests()[1]["status"], "running");
  EXPECT_THAT(records_.Tasks(), Contains("Executing 'on-operation' action:running"));

  RewriteAction("rotate", RotateScript(scratch_.path()));
  SimJson mark = env_.control().Journal();
  int64_t since = mark.empty() ? 0 : mark.back()["seq"].get<int64_t>();
  ProcessResult again = Invoke();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  // The dead run's entry was given up as timed out before the run, then emptied on success.
  bool timed_out = false;
  for (const auto& call : env_.control().Journal(since, ".*/entities/.*", "PUT")) {
    timed_out = timed_out || call["body"].get<std::string>().find("timed out") != std::string::npos;
  }
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(records_.LogEntries().empty());
  // The dead request was taken over and finished: no request is left running.
  auto requests = records_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["status"], "success");
  EXPECT_EQ(requests[1]["operation"], "rotate");
  EXPECT_THAT(records_.Tasks(), Not(Contains(HasSubstr(":running"))));
  EXPECT_EQ(records_.Instance()["properties"]["rotated"], "yes");
  EXPECT_EQ(records_.Instance()["status"], "READY");
}

TEST_F(PublishInvokeTest, InvokeRefusals) {
  ASSERT_EQ(Create().exit_code, 0);
  // A running entry of the instance.
  SimJson record = records_.Instance();
  SimJson entries = record["requests"];
  entries.back()["status"] = "IN_PROGRESS";
  records_.PatchInstance({{"requests", entries}});
  ProcessResult running = Invoke();
  EXPECT_EQ(running.exit_code, 1);
  EXPECT_THAT(running.err + running.out, HasSubstr("nstance has a running operation 'CREATE'"));
  entries.back()["status"] = "READY";
  records_.PatchInstance({{"requests", entries}});

  // Without a key the server runs it, with the operation's inputs under their names.
  QueueServerRun();
  ProcessResult remote = Invoke(/*key=*/false);
  ASSERT_EQ(remote.exit_code, 0) << remote.out << remote.err;
  const SimJson arguments = LastInvocation()["arguments"];
  EXPECT_EQ(arguments["operation"], "invoke rotate instance") << arguments.dump();
  EXPECT_EQ(arguments["name"], "prod");
  // The input under its declared name, not the option's.
  EXPECT_EQ(arguments["input-passPhrase"], "s3cret");
  EXPECT_FALSE(arguments.contains("debug") || arguments.contains("trace")) << arguments.dump();
  // At trace level the server's run traces too.
  QueueServerRun();
  std::vector<std::string> traced_args = InvokeArgs(/*key=*/false);
  traced_args.push_back("--trace");
  ProcessResult traced = Zandrel(traced_args);
  ASSERT_EQ(traced.exit_code, 0) << traced.out << traced.err;
  const SimJson traced_arguments = LastInvocation()["arguments"];
  EXPECT_EQ(traced_arguments["trace"], true) << traced_arguments.dump();
  EXPECT_FALSE(traced_arguments.contains("debug"));
  // The secure input goes to the server, never into the trace.
  EXPECT_THAT(traced.out + traced.err, Not(HasSubstr("s3cret")));

  // No such instance, on either road.
  ProcessResult ghost_remote = Zandrel(InvokeArgs(/*key=*/false, "ghost"));
  EXPECT_EQ(ghost_remote.exit_code, 1);
  EXPECT_THAT(ghost_remote.err + ghost_remote.out, HasSubstr("nstance 'ghost' not found"));
  ProcessResult ghost_local = Zandrel(InvokeArgs(/*key=*/true, "ghost"));
  EXPECT_EQ(ghost_local.exit_code, 1);
  EXPECT_THAT(ghost_local.err + ghost_local.out,
              HasSubstr("olution instance 'ghost' does not exist"));

  // A server that cannot run operations itself needs the key.
  env_.control().Settings({{"product_version", "10.4.0.1234"}});
  ProcessResult old_server = Invoke(/*key=*/false);
  EXPECT_EQ(old_server.exit_code, 1);
  EXPECT_THAT(old_server.err + old_server.out,
              HasSubstr("ncryption key is required to create solution instance on Ostrane 10.4.0"));
  env_.control().Settings({{"product_version", "10.6.0.23456789"}});

  // A newer package than the instance's.
  std::string manifest;
  {
    std::ifstream in(env_.addon().path() / "manifest.yaml");
    manifest.assign(std::istreambuf_iterator<char>(in), {});
  }
  size_t at = manifest.find("version: 1.0.0");
  ASSERT_NE(at, std::string::npos) << manifest;
  manifest.replace(at, 14, "version: 1.1.0");
  env_.addon().WriteFile("manifest.yaml", manifest);
  ProcessResult newer = Invoke();
  EXPECT_EQ(newer.exit_code, 1);
  EXPECT_THAT(newer.err + newer.out,
              HasSubstr("olution instance 'prod' was created with version '1.0.0' while current "
                        "version is '1.1.0'"));
}

}  // namespace
}  // namespace zandrel::tests
