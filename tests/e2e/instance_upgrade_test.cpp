// `upgrade instance` and `rollback instance`: the binary against ostrane-sim, one signed add-on
// folder rewritten from 1.0.0 to 1.1.0 (a common role renamed with other rights, a new role, a
// dropped role, a new secure required input, real trigger actions, one of them writing a
// property) and to 1.2.0.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e.hpp"

namespace zandrel::tests {
namespace {

using support::RoleElement;
using support::TriggerYaml;

// Key inside the instance's own properties under which an unfinished upgrade keeps its source and
// target prototypes and the staged input values. The tests expect it after a failed or interrupted
// upgrade and expect it gone once the upgrade or its rollback has completed.
constexpr const char* kMarker = "__zandrel_upgrade__";

// The output shows an error with its first letter capitalised.
::testing::Matcher<std::string> HasError(std::string message) {
  // Accepts the message in either spelling: "instance prod ..." matches both that text and
  // "Instance prod ...". An empty message skips the index into the string and then matches
  // whatever was printed.
  std::string shown = message;
  if (!shown.empty()) shown[0] = static_cast<char>(std::toupper(shown[0]));
  return ::testing::AnyOf(HasSubstr(message), HasSubstr(shown));
}

// The delete triggers sit on "dropped" alone, because that is the element 1.1.0 no longer has:
// upgrading must run del-pre and del-post around its removal, although the 1.1.0 manifest does not
// mention them.
std::string Manifest10() {
  return "description: Backups.\n" + std::string(support::kDefaultAddonInputs) + "elements:\n" +
         RoleElement("common", "Acme Common").Description("Common role").Yaml() +
         RoleElement("dropped", "Acme Dropped")
             .Description("Dropped role")
             .Trigger("PreDelete", "del-pre")
             .Trigger("PostDelete", "del-post")
             .Yaml();
}

// The element keeps the name "common" while its role is renamed, so the upgrade sees one element
// that changed and not a removal plus an addition. The api-token entry continues the input list
// that kDefaultAddonInputs leaves open, so it has to follow directly, before "triggers:" starts a
// new section. The default range takes 1.0.* as well as 1.1.*, which lets the same manifest serve
// for 1.2.0.
std::string Manifest11(const std::string& upgrades_from = "1.0.*, 1.1.*") {
  return "description: Backups.\npolicies:\n  upgradesFrom: \"" + upgrades_from + "\"\n" +
         std::string(support::kDefaultAddonInputs) +
         "  - name: api-token\n    type: String\n    secure: true\n    required: true\n"
         "triggers:\n" +
         TriggerYaml("PreUpgrade", "pre-up", "  ") + TriggerYaml("PostUpgrade", "post-up", "  ") +
         "elements:\n" +
         RoleElement("common", "Acme Common 2")
             .Description("Common role renamed")
             .Rights("\"Role: View\", \"Audit: View\"")
             .Trigger("PreUpgrade", "common-pre")
             .Yaml() +
         RoleElement("added", "Acme Added")
             .Description("Added role")
             .Trigger("PreCreate", "added-pre")
             .Trigger("PostCreate", "added-post")
             .Yaml();
}

// Scripts for the actions of both manifests are put in the folder from the start, since To11 hands
// over just a version and a manifest. Each script logs its name when it runs, and Steps picks
// those lines up to show the order.
support::AddonFixtureOptions Options() {
  support::AddonFixtureOptions o;
  o.addon.manifest_extra = Manifest10();
  for (const char* name :
       {"pre-up", "common-pre", "added-pre", "added-post", "del-pre", "del-post"}) {
    support::AddLoggingAction(o.addon, name);
  }
  // This action also prints a property line, which the upgrade has to store on the instance;
  // ExpectUpgradedTo11 looks for upgraded = yes.
  support::AddLoggingAction(
      o.addon, "post-up",
      ActionScript().Out("property:{\"name\":\"upgraded\",\"value\":\"yes\"}\n"));
  return o;
}

class InstanceUpgradeTest : public ::testing::Test {
 protected:
  // The vendor is trusted here, before a test's first run, because the add-on folder is signed.
  InstanceUpgradeTest() : env_(ZANDREL_BIN, Options()) { env_.TrustVendor(); }

  static support::RunOptions Opts() { return support::ScaledRun(); }
  // The JSON format is forced on these runs because IgnoredInputs, Steps and LogRecord parse the
  // output as JSON log records. Start appends the same flags for background runs.
  ProcessResult Zandrel(std::vector<std::string> args) {
    args.insert(args.end(), {"--log-format", "json"});
    return env_.Run(std::move(args), Opts());
  }
  // Fixes the instance name to "prod" and passes the key; a test that needs another name or no key
  // has to build its arguments by hand.
  std::vector<std::string> Args(const std::string& verb, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {verb, "instance", "--name", "prod", "--encryption-key", kKey};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  ProcessResult Create() { return Zandrel(Args("create")); }
  // The token is given by default because 1.1.0 requires it. Upgrade({}) passes an empty list, not
  // the default, and so tests that a resumed upgrade finds the token among the values stored by
  // the earlier run.
  ProcessResult Upgrade(std::vector<std::string> more = {"--input-api-token", "t0k3n"}) {
    return Zandrel(Args("upgrade", std::move(more)));
  }
  ProcessResult Rollback() { return Zandrel(Args("rollback")); }
  // The inputs the warnings say were given but ignored.
  static std::vector<std::string> IgnoredInputs(const std::string& out) {
    // Repeated warnings would give repeated names, so an exact match on the result also catches an
    // input that is warned about twice.
    std::vector<std::string> names;
    for (const auto& record : support::JsonLogRecords(out)) {
      if (record["level"] == "warning" && record.contains("inputs")) {
        names.push_back(record["inputs"]);
      }
    }
    return names;
  }

  // The folder as version 1.0.0 with an instance "prod" made from it.
  void CreateOn10() {
    // Uses the folder as Options() left it, so it has to come before a test rewrites the version.
    // It returns void because gtest's ASSERT macros need that.
    ProcessResult r = Create();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_EQ(records_.OnlyInstance()["status"], "READY");
  }
  // Changes the folder on disk and nothing on the server: 1.1.0 gets registered by the upgrade run
  // itself. Passing a range such as "0.9.*" makes a package that does not accept an instance on
  // 1.0.0.
  void To11(const std::string& upgrades_from = "1.0.*, 1.1.*") {
    env_.addon().Rewrite("1.1.0", Manifest11(upgrades_from));
  }
  // Swaps what the script does after logging its name, so the action still shows up in Steps.
  // Exit(3) makes it fail; a plain ActionScript() lets it succeed again.
  void SetAction(const std::string& name, const ActionScript& then) {
    env_.addon().WriteFile(name + "/script", support::LoggingActionScript(name, then));
  }

  // The id of the registered solution entity of a version.
  std::string SolutionId(const std::string& version) {
    // An unregistered version gives an empty string, and tests compare with "" to show that a
    // version was removed or was not registered in the first place.
    for (const auto& e : records_.Stored("solutions_add_on")) {
      if (e["name"] == "acme.backup-" + version) return e["id"];
    }
    return "";
  }
  // The instance is READY on 1.0.0 again, with the properties and roles it had there
  // (`before`, `roles_before`), and no log is left.
  template <class Roles10>
  void ExpectRolledBackTo10(const SimJson& before, const Roles10& roles_before) {
    // `before` is the whole entity as returned by OnlyInstanceEntity, not just its properties, and
    // has to be taken before the upgrade starts. Comparing the complete properties also shows that
    // the marker is gone, because the instance on 1.0.0 did not have one.
    SimJson entity = records_.OnlyInstanceEntity();
    EXPECT_EQ(entity["name"], "acme.backup-1.0.0-prod");
    EXPECT_EQ(entity["entity"]["status"], "READY");
    EXPECT_EQ(entity["entity"]["properties"], before["entity"]["properties"]);
    EXPECT_TRUE(records_.Chain().empty());
    EXPECT_EQ(Roles(), roles_before);
  }
  // The server's roles of the add-on: name -> {description, right names}.
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> Roles() {
    // The prefix limits the result to this add-on's roles, so other roles on the server do not
    // disturb the exact comparisons.
    return records_.Roles("Acme ");
  }
  // Their names, sorted.
  std::vector<std::string> RoleNames() {
    // The order comes from std::map, which iterates by key; the ElementsAre checks on the result
    // depend on it.
    std::vector<std::string> out;
    for (const auto& [name, role] : Roles()) out.push_back(name);
    return out;
  }
  // The actions' log lines and the element and instance steps, in the order the run printed them.
  static std::vector<std::string> Steps(const std::string& out) {
    // "Deleting " covers two messages that tests tell apart: "Deleting dropped (Role)" from an
    // upgrade and "Deleting element added (Role)" from a rollback. A new kind of step message
    // needs its beginning added here, or the order checks will not see it.
    return support::LogSteps(out,
                             {"action ", "Realizing ", "Deleting ", "Upgrading ", "Rolling back ",
                              "Updating instance metadata", "Performing post-upgrade cleanup"});
  }
  static SimJson LogRecord(const std::string& out, const std::string& msg) {
    // Takes the first record with that message. Without a match the result is null, and reading a
    // field of it gives null again, so the caller's comparison fails instead of crashing.
    for (const auto& record : support::JsonLogRecords(out)) {
      if (record["msg"] == msg) return record;
    }
    return SimJson();
  }
  // Waits until the fault rules were hit `hits` times in all.
  bool AwaitFaultHits(int hits, StartedProcess& run) {
    // The callback ends the wait early: once the run has logged an error, the awaited request is
    // not expected any more, and the output is reported at once instead of after a timeout. The
    // search is on the raw text, so it relies on the JSON log format that Start sets.
    return env_.AwaitFaultHits(hits, [&] {
      if (run.Output().find("\"level\":\"error\"") == std::string::npos) return false;
      ADD_FAILURE() << run.Output() << run.Errors();
      return true;
    });
  }
  // Starts the upgrade to the folder's version with `fault` on the commit's save of the
  // instance, the one save that renames the instance entity to the new version.
  std::unique_ptr<StartedProcess> StartUpgradeWithCommitFault(const SimJson& fault) {
    // Earlier saves of the instance still carry the 1.0.0 name, so they do not match the body
    // pattern and pass. That is how the fault singles out the commit without counting requests.
    SimJson commit_save = {{"method", "PUT"},
                           {"path", ".*/entities/.*solutions_add_on_instance.*"},
                           {"request_body", "\"name\":\"acme\\.backup-1\\.1\\.0-prod\""}};
    // The caller adds how the request fails, for example count, status and body for a refusal, or
    // hold to keep it open.
    commit_save.update(fault);
    // The rule has to be in place before the process starts, otherwise the commit could slip past
    // it.
    env_.control().AddFault(commit_save);
    return Start(Args("upgrade", {"--input-api-token", "t0k3n"}));
  }
  // Runs in the background so that a test can act while a request is held: kill the process, add
  // another fault or release the held one. Zandrel, by contrast, returns when the run has ended.
  std::unique_ptr<StartedProcess> Start(std::vector<std::string> args) {
    args.insert(args.end(), {"--log-format", "json"});
    return env_.Start(std::move(args), Opts());
  }

  // The scaled clock of a run runs ahead of real time, each run's from its own start, so the
  // dates of requests made by different runs need not follow the order the runs made them in.
  // They are set to that order, as real clocks give it.
  void OrderRequestsAsMade() {
    // The first request gets 2020-01-01T00:00:00Z, the second 00:00:01Z and so on, in the order
    // Stored lists them. The two-digit seconds hold for up to 60 requests. Just startedOn is
    // patched; the rest of the request stays as the runs left it.
    int i = 0;
    for (const auto& r : records_.Stored("solutions_add_on_request")) {
      env_.control().Post(
          "/__sim/rde/entities/" + r["id"].get<std::string>(),
          {{"patch", {{"entity", {{"startedOn", fmt::format("2020-01-01T00:00:{:02}Z", i++)}}}}}});
    }
  }

  // Checks the state of an instance that ended its upgrade to 1.1.0.
  void ExpectUpgradedTo11() {
    // The end state has to be the same whichever way it was reached: in one run, resumed after a
    // failure, or taken over from a killed process. That is why tests of quite different paths
    // share this check.
    SimJson entity = records_.OnlyInstanceEntity();
    SimJson instance = entity["entity"];
    EXPECT_EQ(entity["name"], "acme.backup-1.1.0-prod");
    EXPECT_EQ(instance["status"], "READY");
    EXPECT_EQ(instance["addonInstanceSolutionVersion"], "1.1.0");
    // The prototype is what ties the instance to a registered version; the entity name and the
    // version field have to change together with it.
    EXPECT_EQ(instance["prototype"], SolutionId("1.1.0"));
    EXPECT_FALSE(instance["properties"].contains(kMarker)) << instance["properties"].dump();
    // The token was given in plain text and has to be stored in its encrypted form.
    EXPECT_THAT(instance["properties"]["api-token"].get<std::string>(), StartsWith("secure@"));
    EXPECT_EQ(instance["properties"]["upgraded"], "yes");
    // 30 is the value the instance had from its creation. One test passes 9 to the upgrade and
    // still has to find 30 here.
    EXPECT_EQ(instance["properties"]["retention-days"], 30);
    // Name and status are joined into one string, such as "common:READY", so a single matcher
    // checks both. It also rejects extra entries, so a leftover "dropped" element would fail the
    // test.
    std::vector<std::string> elements;
    for (const auto& e : instance["elements"]) {
      elements.push_back(e["name"].get<std::string>() + ":" + e["status"].get<std::string>());
    }
    EXPECT_THAT(elements, ::testing::UnorderedElementsAre("common:READY", "added:READY"));
    EXPECT_TRUE(records_.Chain().empty());
    EXPECT_THAT(RoleNames(), ElementsAre("Acme Added", "Acme Common 2"));
    EXPECT_EQ(Roles()["Acme Common 2"].first, "Common role renamed");
    // The manifest lists "Role: View" first; the rights come back in a different order, and
    // ElementsAre is strict about it.
    EXPECT_THAT(Roles()["Acme Common 2"].second, ElementsAre("Audit: View", "Role: View"));
  }

  // Has to be declared before records_, which is initialised from it: members are constructed in
  // the order of declaration.
  AddonFixture env_;
  support::SimRecords records_ = env_.records();
  support::TempFolder scratch_;
};

TEST_F(InstanceUpgradeTest, UpgradeRunsThePlanAndSwitchesTheInstance) {
  CreateOn10();
  ASSERT_THAT(RoleNames(), ElementsAre("Acme Common", "Acme Dropped"));
  To11();
  // retention-days is an input the instance already has from 1.0.0, so this value tests that an
  // upgrade takes values for new inputs and leaves existing ones alone.
  ProcessResult r = Upgrade({"--input-api-token", "t0k3n", "--input-retention-days", "9"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The package's own pre action comes first and its post action last, with the elements between
  // them. "Updating instance metadata" is the commit. The dropped element is removed after it, so
  // up to the commit nothing of 1.0.0 has been deleted and a rollback is still possible.
  EXPECT_THAT(
      Steps(r.out),
      ElementsAre("action pre-up", "action common-pre", "Upgrading common (Role)",
                  "action added-pre", "Realizing added (Role)", "action added-post",
                  "action post-up", "Updating instance metadata", "action del-pre",
                  "Deleting dropped (Role)", "action del-post", "Performing post-upgrade cleanup"));
  // A value for an input the instance has already is not taken; the warning names the input.
  EXPECT_THAT(IgnoredInputs(r.out), ElementsAre("retention-days")) << r.out;
  // The secret must not show up in the output, neither in the log nor in an error.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("t0k3n")));
  SimJson done = LogRecord(r.out, "Successfully upgraded instance");
  EXPECT_EQ(done["sourceVersion"], "1.0.0");
  EXPECT_EQ(done["targetVersion"], "1.1.0");
  EXPECT_EQ(done["name"], "prod");
  ExpectUpgradedTo11();
  EXPECT_THAT(records_.History(), ElementsAre("CREATE:READY", "UPGRADE:READY"));

  // Nothing needs the old version any more.
  env_.addon().Rewrite("1.0.0", Manifest10());
  // "delete solution" works on the version in the folder, which is why the folder was set back to
  // 1.0.0 first. It would be refused if the instance still depended on that version.
  ProcessResult removed = Zandrel({"delete", "solution"});
  EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_EQ(SolutionId("1.0.0"), "");

  // Upgrading again to the same version is refused without a change.
  To11();
  // An unchanged etag shows that the refused run saved nothing to the instance, not even a status.
  std::string etag = records_.OnlyInstanceEntity()["etag"];
  ProcessResult again = Upgrade();
  EXPECT_NE(again.exit_code, 0);
  // The wording "cannot be upgrade" is the message as the binary prints it and is matched
  // literally.
  EXPECT_THAT(again.out + again.err,
              HasError("instance prod cannot be upgrade to version 1.1.0 since its already at "
                       "version 1.1.0"));
  EXPECT_EQ(records_.OnlyInstanceEntity()["etag"], etag);
}

TEST_F(InstanceUpgradeTest, FailureBeforeTheCommitStagesEverythingAndTheNextRunResumes) {
  CreateOn10();
  // Just the properties are kept here, unlike the rollback tests, which keep the whole entity.
  SimJson before = records_.OnlyInstance()["properties"];
  To11();
  // added-post runs after "common" was upgraded and "added" was created, but before the commit.
  // The failure therefore leaves real work behind while the instance still belongs to 1.0.0.
  SetAction("added-post", ActionScript().Exit(3));
  ProcessResult failed = Upgrade();
  ASSERT_NE(failed.exit_code, 0) << failed.out;
  SimJson entity = records_.OnlyInstanceEntity();
  SimJson instance = entity["entity"];
  EXPECT_EQ(entity["name"], "acme.backup-1.0.0-prod");
  EXPECT_EQ(instance["status"], "FAILED");
  EXPECT_EQ(instance["prototype"], SolutionId("1.0.0"));
  EXPECT_THAT(records_.History(), ElementsAre("CREATE:READY", "UPGRADE:FAILED"));
  // The instance's own properties are untouched; the marker holds versions and staged values.
  SimJson properties = instance["properties"];
  // The marker has to be copied out before it is erased: the checks below need it, while the
  // comparison with `before` needs the properties without it.
  SimJson marker = properties[kMarker];
  properties.erase(kMarker);
  EXPECT_EQ(properties, before);
  EXPECT_EQ(marker["sourcePrototype"], SolutionId("1.0.0"));
  EXPECT_EQ(marker["targetPrototype"], SolutionId("1.1.0"));
  EXPECT_THAT(marker["properties"]["api-token"].get<std::string>(), StartsWith("secure@"));
  EXPECT_TRUE(marker["properties"].contains("__zandrel_encrypted__"));
  // An entry is a step's path and its status: "prelude" stands for the actions before a step and
  // "prologue" for those after it. "common" has no prologue entry because it has no post action.
  // The last entry is in error, and this log is what tells the next run where to continue.
  EXPECT_THAT(
      records_.Chain(),
      ElementsAre("/upgrade/prelude:success", "/upgrade/prelude/element/common:success",
                  "/upgrade/element/common:success", "/upgrade/prelude/element/added:success",
                  "/upgrade/element/added:success", "/upgrade/prologue/element/added:error"));

  // Another target while this one is unfinished: refused.
  env_.addon().Rewrite("1.2.0", Manifest11());
  // Manifest11 accepts upgrades from 1.0.*, so the version rule would let 1.2.0 through. The
  // refusal comes from the unfinished upgrade, whose recorded target is 1.1.0.
  ProcessResult other = Upgrade();
  EXPECT_NE(other.exit_code, 0);
  EXPECT_THAT(other.out + other.err,
              HasError("instance upgrade is still in progress with a different version"));
  // Neither can a rollback from that package: it only warns.
  ProcessResult not_target = Rollback();
  // A rollback that does not apply is a warning with exit code 0, not an error, and it must leave
  // the failed state as it was for the right package to continue from.
  EXPECT_EQ(not_target.exit_code, 0) << not_target.out << not_target.err;
  EXPECT_THAT(support::LogMessages(not_target.out, "warning"),
              Contains("Instance 'prod' cannot be rolled back"));
  EXPECT_EQ(records_.OnlyInstance()["status"], "FAILED");

  // The same target again (the token is staged already): the done steps are skipped.
  To11();
  SetAction("added-post", ActionScript());
  // No token is passed: the run has to take it from the staged values in the marker.
  ProcessResult resumed = Upgrade({});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  // pre-up, common and the creation of "added" are logged as successful and are not repeated.
  // added-post was in error, so it is the first step to run again.
  EXPECT_THAT(Steps(resumed.out),
              ElementsAre("action added-post", "action post-up", "Updating instance metadata",
                          "action del-pre", "Deleting dropped (Role)", "action del-post",
                          "Performing post-upgrade cleanup"));
  ExpectUpgradedTo11();
  // The resumed run adds its own entry to the history; the failed one stays.
  EXPECT_THAT(records_.History(), ElementsAre("CREATE:READY", "UPGRADE:FAILED", "UPGRADE:READY"));
}

TEST_F(InstanceUpgradeTest, RollbackUndoesTheRecordedStepsAndCanBeRunAgain) {
  CreateOn10();
  // The reference for the rollback has to be taken before the folder changes and the upgrade runs.
  SimJson before = records_.OnlyInstanceEntity();
  auto roles_before = Roles();
  To11();
  SetAction("added-post", ActionScript().Exit(3));
  ASSERT_NE(Upgrade().exit_code, 0);
  // "Acme Common" was renamed in place, so it is missing here, while "Acme Dropped" is still
  // present because its removal comes after the commit.
  ASSERT_THAT(RoleNames(), ElementsAre("Acme Added", "Acme Common 2", "Acme Dropped"));
  // The rollback runs added-post as well, so the script has to succeed again before the rollback
  // starts.
  SetAction("added-post", ActionScript());

  // The removal of the new role is refused: the rollback stops there.
  env_.control().AddFault({{"method", "DELETE"},
                           {"path", "/cloudapi/1\\.0\\.0/roles/.*"},
                           {"count", 1000},
                           {"status", 400},
                           {"body", {{"message", "no deletes today"}}}});
  ProcessResult failed = Rollback();
  ASSERT_NE(failed.exit_code, 0) << failed.out;
  EXPECT_THAT(failed.out + failed.err, HasSubstr("no deletes today"));
  // Undoing goes backwards from the last recorded step: first the action in error, then the
  // element it belonged to, whose deletion is refused here.
  EXPECT_THAT(Steps(failed.out), ElementsAre("action added-post", "Deleting element added (Role)"));
  env_.control().ClearFaults();
  EXPECT_EQ(records_.OnlyInstance()["status"], "FAILED");
  EXPECT_TRUE(records_.OnlyInstance()["properties"].contains(kMarker));
  // The entry for added-post is gone because that step was undone. "/upgrade/element/added" stays,
  // since its deletion failed, and it is where the next rollback starts.
  EXPECT_THAT(
      records_.Chain(),
      ElementsAre("/upgrade/prelude:success", "/upgrade/prelude/element/common:success",
                  "/upgrade/element/common:success", "/upgrade/prelude/element/added:success",
                  "/upgrade/element/added:success"));

  // A failed rollback does not stand in the way of another.
  ProcessResult r = Rollback();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // added-post is not run a second time, because its entry had been removed by the failed
  // rollback. The rest follows in reverse order of the upgrade, down to pre-up.
  EXPECT_THAT(Steps(r.out), ElementsAre("Deleting element added (Role)", "action added-pre",
                                        "Rolling back element common (Role)", "action common-pre",
                                        "action pre-up"));
  SimJson done = LogRecord(r.out, "Successfully rolled back instance");
  // The versions keep the direction of the upgrade that is undone: source is where the instance
  // returns to, target is what it had been moving to.
  EXPECT_EQ(done["sourceVersion"], "1.0.0");
  EXPECT_EQ(done["targetVersion"], "1.1.0");
  SimJson entity = records_.OnlyInstanceEntity();
  SimJson instance = entity["entity"];
  EXPECT_EQ(entity["name"], "acme.backup-1.0.0-prod");
  EXPECT_EQ(instance["status"], "READY");
  EXPECT_EQ(instance["prototype"], before["entity"]["prototype"]);
  EXPECT_EQ(instance["properties"], before["entity"]["properties"]);
  EXPECT_TRUE(records_.Chain().empty());
  EXPECT_EQ(Roles(), roles_before);
  EXPECT_THAT(records_.History(),
              ElementsAre("CREATE:READY", "UPGRADE:FAILED", "ROLLBACK:FAILED", "ROLLBACK:READY"));

  // A successful operation after the failed upgrade: nothing left to roll back.
  ProcessResult again = Rollback();
  // Here the instance is READY, which is an error with a non-zero exit code. A failed instance
  // that cannot be rolled back gives just a warning and exit code 0.
  EXPECT_NE(again.exit_code, 0);
  EXPECT_THAT(again.out + again.err,
              HasError("instance 'prod' must be in failed state to rollback"));
}

TEST_F(InstanceUpgradeTest, RollbackKilledInAStepIsFinishedByTheNextRollback) {
  CreateOn10();
  SimJson before = records_.OnlyInstanceEntity();
  auto roles_before = Roles();
  To11();
  SetAction("added-post", ActionScript().Exit(3));
  ASSERT_NE(Upgrade().exit_code, 0);
  SetAction("added-post", ActionScript());

  // The removal of the new role is held and refused after the run is gone.
  env_.control().AddFault({{"method", "DELETE"},
                           {"path", "/cloudapi/1\\.0\\.0/roles/.*"},
                           {"hold", true},
                           {"status", 503}});
  // Started in the background, because the run has to be killed while its request is open.
  auto first = Start(Args("rollback"));
  // Waiting for the hit makes sure that the kill lands within the deletion step, not before or
  // after it.
  ASSERT_TRUE(AwaitFaultHits(1, *first));
  first->Kill(SIGKILL);
  // The process has to be gone before the faults are cleared; otherwise it could receive the
  // answer and carry on.
  ASSERT_EQ(first->Wait().signal, SIGKILL);
  env_.control().ClearFaults();
  // SIGKILL cannot be caught, so the dead run had no chance to mark the instance as failed, and
  // its last recorded step is still the creation of "added".
  EXPECT_EQ(records_.OnlyInstance()["status"], "IN_PROGRESS");
  EXPECT_EQ(records_.Chain().back(), "/upgrade/element/added:success");

  // A rollback is refused unless the instance is in the failed state, so the IN_PROGRESS left by
  // the dead run has to be turned into FAILED first.
  records_.FailInstanceAsCancelWould();
  OrderRequestsAsMade();
  ProcessResult second = Rollback();
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  auto requests = records_.Stored("solutions_add_on_request");
  // Three requests are the creation, the upgrade and one rollback. The second rollback finished
  // the request of the killed one; a new request of its own would make four.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2]["entity"]["operation"], "rollback");
  EXPECT_EQ(requests[2]["entity"]["status"], "success");
  EXPECT_THAT(Steps(second.out), ElementsAre("Deleting element added (Role)", "action added-pre",
                                             "Rolling back element common (Role)",
                                             "action common-pre", "action pre-up"));
  ExpectRolledBackTo10(before, roles_before);
}

TEST_F(InstanceUpgradeTest, ACommitThatDidNotLandIsRolledBack) {
  CreateOn10();
  SimJson before = records_.OnlyInstanceEntity();
  auto roles_before = Roles();
  To11();
  // The commit's save is refused.
  auto run = StartUpgradeWithCommitFault(
      {{"count", 1}, {"status", 400}, {"body", {{"message", "no commits today"}}}});
  // The limit keeps a run that hangs on the refused save from blocking the whole test.
  ProcessResult failed = run->Wait(std::chrono::seconds(120));
  env_.control().ClearFaults();
  ASSERT_NE(failed.exit_code, 0) << failed.out;
  ASSERT_THAT(failed.out + failed.err, HasSubstr("no commits today"));
  // The commit is logged as a step like the others. In error it counts as not done, so the
  // instance is still on 1.0.0 and can go back.
  ASSERT_EQ(records_.Chain().back(), "/upgrade/commit:error");
  // The failure's own save does not carry the refused switch.
  EXPECT_EQ(records_.OnlyInstanceEntity()["name"], "acme.backup-1.0.0-prod");
  // The switch changes several fields of the instance, so they are checked one by one: none of
  // them may have been saved along with the failure.
  EXPECT_EQ(records_.OnlyInstance()["prototype"], SolutionId("1.0.0"));
  EXPECT_EQ(records_.OnlyInstance()["addonInstanceSolutionVersion"], "1.0.0");
  EXPECT_EQ(records_.OnlyInstance()["status"], "FAILED");

  // This test goes through every step before the commit, so the rollback also has to undo post-up;
  // the "upgraded" property it reported must not be left on the instance.
  ProcessResult r = Rollback();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ExpectRolledBackTo10(before, roles_before);
}

// A common element without a record (lost, or never written) has its object created by the
// upgrade. That object has no earlier state: the rollback removes it, so the instance leaves the
// failed upgrade behind and can be deleted.
TEST_F(InstanceUpgradeTest, RollbackRemovesTheObjectTheUpgradeCreatedForAnElementWithoutRecord) {
  CreateOn10();
  const SimJson recorded = records_.OnlyInstance()["resources"];
  // Starts as an explicit empty array, so the patched field remains a list even if nothing were
  // kept.
  SimJson kept = SimJson::array();
  for (const auto& r : recorded) {
    if (r["owner"] != "common") kept.push_back(r);
  }
  // Makes sure that exactly one record was left out. Otherwise the upgrade would find the record
  // of "common" or miss others, and the test would be about something else.
  ASSERT_EQ(kept.size() + 1, recorded.size());
  records_.PatchInstance({{"resources", kept}});
  To11();
  SetAction("added-post", ActionScript().Exit(3));
  ASSERT_NE(Upgrade().exit_code, 0);
  // Without a record the upgrade of "common" made a role of the new name.
  ASSERT_THAT(RoleNames(),
              ElementsAre("Acme Added", "Acme Common", "Acme Common 2", "Acme Dropped"));
  ASSERT_EQ(records_.OnlyInstance()["status"], "FAILED");
  // As the rollback runs added-post too, it has to succeed from here on.
  SetAction("added-post", ActionScript());

  ProcessResult r = Rollback();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(Steps(r.out), ElementsAre("action added-post", "Deleting element added (Role)",
                                        "action added-pre", "Rolling back element common (Role)",
                                        "action common-pre", "action pre-up"));
  // The log has to name the role that is removed. "Acme Common" belongs to the same element but
  // was not made by the upgrade, and it has to survive.
  SimJson removed = LogRecord(r.out, "Removing role created by the upgrade");
  EXPECT_EQ(removed["name"], "Acme Common 2") << r.out;
  SimJson entity = records_.OnlyInstanceEntity();
  EXPECT_EQ(entity["name"], "acme.backup-1.0.0-prod");
  EXPECT_EQ(entity["entity"]["status"], "READY");
  EXPECT_FALSE(entity["entity"]["properties"].contains(kMarker));
  // The records are back to the patched list: those of the objects made by the upgrade are gone,
  // and the missing one for "common" is not invented.
  EXPECT_EQ(entity["entity"]["resources"], kept);
  EXPECT_TRUE(records_.Chain().empty());
  // The role outside the records is not the rollback's to touch.
  EXPECT_THAT(RoleNames(), ElementsAre("Acme Common", "Acme Dropped"));

  // The instance is on 1.0.0 again, so the folder has to match that version for the deletion to
  // find it.
  env_.addon().Rewrite("1.0.0", Manifest10());
  ProcessResult deleted = Zandrel(Args("delete"));
  ASSERT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;
  EXPECT_TRUE(records_.InstanceEntity().is_null());
  // "Acme Dropped" has a record and is deleted with the instance. "Acme Common" lost its record
  // and therefore stays on the server.
  EXPECT_THAT(RoleNames(), ElementsAre("Acme Common"));
}

TEST_F(InstanceUpgradeTest, FailureAfterTheCommitCannotBeRolledBackAndResumesTheRest) {
  CreateOn10();
  To11();
  // The upgrade's one role deletion is that of the dropped element, after the commit, so this rule
  // lets the switch to 1.1.0 happen and fails the step behind it. The high count keeps repeated
  // tries failing as well.
  env_.control().AddFault({{"method", "DELETE"},
                           {"path", "/cloudapi/1\\.0\\.0/roles/.*"},
                           {"count", 1000},
                           {"status", 400},
                           {"body", {{"message", "no deletes today"}}}});
  ProcessResult failed = Upgrade();
  ASSERT_NE(failed.exit_code, 0) << failed.out;
  env_.control().ClearFaults();
  SimJson entity = records_.OnlyInstanceEntity();
  // The instance is on 1.1.0 but FAILED: the switch has landed and the remaining work is open.
  EXPECT_EQ(entity["name"], "acme.backup-1.1.0-prod");
  EXPECT_EQ(entity["entity"]["status"], "FAILED");
  EXPECT_EQ(entity["entity"]["prototype"], SolutionId("1.1.0"));
  // The marker outlives the commit because the old version is still needed for the removal. Its
  // staged values are gone, as they are now among the instance's properties.
  SimJson marker = entity["entity"]["properties"][kMarker];
  EXPECT_EQ(marker["sourcePrototype"], SolutionId("1.0.0"));
  EXPECT_TRUE(marker["properties"].is_null()) << marker.dump();
  // Merged at the commit, still encrypted.
  EXPECT_THAT(entity["entity"]["properties"]["api-token"].get<std::string>(),
              StartsWith("secure@"));

  ProcessResult rollback = Rollback();
  EXPECT_EQ(rollback.exit_code, 0) << rollback.out << rollback.err;
  EXPECT_THAT(support::LogMessages(rollback.out, "warning"),
              Contains("Instance 'prod' cannot be rolled back"));
  // The rollback that just warned must not have saved anything to the instance.
  EXPECT_EQ(records_.OnlyInstanceEntity()["etag"], entity["etag"]);

  // The old version is still needed to finish the upgrade.
  env_.addon().Rewrite("1.0.0", Manifest10());
  // The entity already has the 1.1.0 name, yet it counts as an instance of 1.0.0 while its marker
  // names that version as the source. Without this rule, the description of the dropped element
  // could vanish before its removal.
  ProcessResult removal = Zandrel({"delete", "solution"});
  EXPECT_NE(removal.exit_code, 0);
  EXPECT_THAT(removal.out + removal.err,
              HasError("solution acme.backup-1.0.0 cannot be deleted due to 1 present instance"));
  EXPECT_NE(SolutionId("1.0.0"), "");

  To11();
  ProcessResult resumed = Upgrade({});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  // del-pre succeeded in the failed run and is not repeated; the work continues with the deletion
  // that was refused.
  EXPECT_THAT(Steps(resumed.out), ElementsAre("Deleting dropped (Role)", "action del-post",
                                              "Performing post-upgrade cleanup"));
  ExpectUpgradedTo11();
}

TEST_F(InstanceUpgradeTest, KilledWhileTheCommitIsHeldResumesTheCommit) {
  CreateOn10();
  To11();
  // The commit's save is held.
  auto first = StartUpgradeWithCommitFault({{"hold", true}, {"status", 503}});
  // The kill has to come while the commit's save is open, so that the log says "running" and the
  // server has not taken the switch.
  ASSERT_TRUE(AwaitFaultHits(1, *first));
  first->Kill(SIGKILL);
  ASSERT_EQ(first->Wait().signal, SIGKILL);
  env_.control().ClearFaults();
  // The step announces itself before it saves, so the line is in the output although the save did
  // not get through.
  EXPECT_THAT(Steps(first->Output()), Contains("Updating instance metadata"));
  std::vector<std::string> chain = records_.Chain();
  ASSERT_FALSE(chain.empty());
  // "running" means that the outcome is unknown to the next run. The name and status below show
  // that the server still has the old state.
  EXPECT_EQ(chain.back(), "/upgrade/commit:running");
  EXPECT_EQ(records_.OnlyInstanceEntity()["name"], "acme.backup-1.0.0-prod");
  EXPECT_EQ(records_.OnlyInstance()["status"], "IN_PROGRESS");

  records_.FailInstanceAsCancelWould();
  OrderRequestsAsMade();
  // The token is left out, so it has to come from the values staged by the killed run.
  ProcessResult second = Upgrade({});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  // The request left running by the dead run was taken over and finished.
  auto requests = records_.Stored("solutions_add_on_request");
  // Two requests are the creation and the upgrade: the second run did not open one of its own.
  ASSERT_EQ(requests.size(), 2u) << SimJson(requests).dump(1);
  EXPECT_EQ(requests[1]["entity"]["operation"], "upgrade");
  EXPECT_EQ(requests[1]["entity"]["status"], "success");
  // A step left as "running" is done again, so the commit comes first here and the steps before it
  // are skipped.
  EXPECT_THAT(Steps(second.out),
              ElementsAre("Updating instance metadata", "action del-pre", "Deleting dropped (Role)",
                          "action del-post", "Performing post-upgrade cleanup"));
  ExpectUpgradedTo11();
}

TEST_F(InstanceUpgradeTest, CompletionLostAfterTheLogWasEmptiedIsCompletedByTheRerun) {
  CreateOn10();
  To11();
  // The first removal from the log is held; meanwhile every save of the instance is refused.
  int removal = env_.control().AddFault({{"method", "DELETE"},
                                         {"path", ".*/entities/.*solutions_add_on_saga.*"},
                                         {"hold", true}})["id"];
  auto run = Start(Args("upgrade", {"--input-api-token", "t0k3n"}));
  // With the run blocked on this removal, the saves before it, the commit included, have already
  // gone through.
  ASSERT_TRUE(AwaitFaultHits(1, *run));
  // Added while the run is blocked, so it hits just the saves still to come. The high count makes
  // sure that no later attempt succeeds.
  env_.control().AddFault({{"method", "PUT"},
                           {"path", ".*/entities/.*solutions_add_on_instance.*"},
                           {"count", 100000},
                           {"status", 400},
                           {"body", {{"message", "no saves today"}}}});
  // The release comes after the second rule is set; the other way round, the final save could get
  // through first.
  env_.control().ReleaseFault(removal);
  ProcessResult failed = run->Wait(std::chrono::seconds(120));
  env_.control().ClearFaults();
  ASSERT_NE(failed.exit_code, 0) << failed.out;
  // The log is empty, so the steps count as done, but the save that removes the marker and sets
  // READY was refused. The next run has to recognise this state without any log entry.
  EXPECT_TRUE(records_.Chain().empty());
  EXPECT_EQ(records_.OnlyInstance()["status"], "IN_PROGRESS");
  EXPECT_TRUE(records_.OnlyInstance()["properties"].contains(kMarker));

  records_.FailInstanceAsCancelWould();
  ProcessResult second = Upgrade({});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  // No step may run again, not even the cleanup: an empty log together with a marker must not be
  // taken for a fresh upgrade.
  EXPECT_TRUE(Steps(second.out).empty()) << second.out;
  ExpectUpgradedTo11();
  EXPECT_THAT(records_.History(), ElementsAre("CREATE:READY", "UPGRADE:FAILED", "UPGRADE:READY"));
}

// The upgrade fails only its own request's running tasks, and a finish of its request that keeps
// failing is said while the outcome stands.
TEST_F(InstanceUpgradeTest, OnlyItsOwnTasksAreFailedAndAFailedRequestFinishIsSaid) {
  CreateOn10();
  // A task another run left running under a request of its own.
  SimJson task = records_.Stored("solutions_add_on_task").front();
  task["entity"]["addonTaskId"] = "0badc0de-0000-4000-8000-000000000001";
  // This request id is not that of the upgrade, which is how the upgrade can tell that the task is
  // not its own.
  task["entity"]["addonTaskRequestId"] = "0badc0de-0000-4000-8000-000000000002";
  task["entity"]["status"] = "running";
  // A running task has no completion data, so what the finished one carried is taken out.
  task["entity"].erase("ready");
  task["entity"].erase("completedOn");
  env_.control().Post("/__sim/rde/entities", {{"entityType", task["entityType"]},
                                              {"name", "acme.backup-prod:other:task"},
                                              {"entity", task["entity"]},
                                              {"state", "RESOLVED"}});
  To11();
  // The pattern matches the request's save with status "success" and no save of the instance, so
  // the upgrade itself can finish. The high count also defeats repeated tries.
  env_.control().AddFault({{"method", "PUT"},
                           {"path", ".*/entities/.*solutions_add_on_request.*"},
                           {"request_body", "\"status\":\"success\""},
                           {"count", 1000},
                           {"status", 400}});
  ProcessResult r = Upgrade();
  env_.control().ClearFaults();
  // The instance is upgraded at this point, so a request that cannot be closed is worth a warning
  // but not a failed run.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(support::LogMessages(r.out, "warning"),
              Contains("Failed to finish the operation's request"));
  ExpectUpgradedTo11();
  // Starts as false, so the test also fails if the planted task has disappeared.
  bool planted_running = false;
  for (const auto& t : records_.Stored("solutions_add_on_task")) {
    if (t["entity"]["addonTaskId"] == "0badc0de-0000-4000-8000-000000000001") {
      planted_running = t["entity"]["status"] == "running";
    }
  }
  EXPECT_TRUE(planted_running);
}

TEST_F(InstanceUpgradeTest, CreateOrUpgradeUpgradesAnOlderInstance) {
  CreateOn10();
  To11();
  // "create" with --or-upgrade finds "prod" on an older version and has to take the same path as
  // "upgrade", including the commit.
  ProcessResult r = Zandrel(Args("create", {"--or-upgrade", "--input-api-token", "t0k3n"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(Steps(r.out), Contains("Updating instance metadata"));
  ExpectUpgradedTo11();
  // The existing input's default was nobody's choice: nothing to warn about.
  EXPECT_THAT(IgnoredInputs(r.out), ::testing::IsEmpty()) << r.out;
}

TEST_F(InstanceUpgradeTest, RefusedBeforeAnyChange) {
  CreateOn10();
  // The id is needed for with_history, which patches the entity directly on the simulator.
  std::string id = records_.OnlyInstanceEntity()["id"];
  SimJson stored = records_.OnlyInstance();
  // Reads the etag just before the run and compares it afterwards, so changes made by the test
  // itself between two cases do not matter.
  auto expect_refused = [&](const std::vector<std::string>& args, const std::string& message) {
    std::string etag = records_.OnlyInstanceEntity()["etag"];
    ProcessResult r = Zandrel(args);
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_THAT(r.out + r.err, HasError(message));
    EXPECT_EQ(records_.OnlyInstanceEntity()["etag"], etag) << message;
  };
  // Replaces the whole request history of the instance. It has to be called before the etag is
  // read, because the patch is a change too.
  auto with_history = [&](const SimJson& requests) {
    env_.control().Post("/__sim/rde/entities/" + id,
                        {{"patch", {{"entity", {{"requests", requests}}}}}});
  };
  SimJson created = stored["requests"][0];
  // Copies the real creation entry and changes two fields, so the planted entries keep the shape
  // of a stored one.
  auto entry = [&](const std::string& operation, const std::string& status) {
    SimJson e = created;
    e["operation"] = operation;
    e["status"] = status;
    return e;
  };

  // Same version.
  expect_refused(Args("upgrade"),
                 "instance prod cannot be upgrade to version 1.0.0 since its already at version "
                 "1.0.0");
  // A lower one.
  env_.addon().Rewrite("0.9.0", Manifest11());
  // The manifest accepts sources of 1.0.*, so it is the comparison of the versions, 0.9.0 below
  // 1.0.0, that refuses this one.
  expect_refused(Args("upgrade", {"--input-api-token", "x"}),
                 "instance prod cannot be upgrade to version 0.9.0 since its already at version "
                 "1.0.0");
  // A version that is no strict semantic version: refused before it is registered.
  env_.addon().Rewrite("1.1", Manifest11());
  // "1.1" has two parts where a semantic version needs three.
  expect_refused(Args("upgrade", {"--input-api-token", "x"}), "malformed semantic version: 1.1");
  EXPECT_EQ(SolutionId("1.1"), "");
  // Not a source the new version accepts.
  To11("0.9.*");
  // 1.0.0 is lower than 1.1.0 but does not match 0.9.*, so this case passes the comparison of
  // versions and fails on the accepted sources.
  expect_refused(Args("upgrade", {"--input-api-token", "x"}),
                 "add-on version 1.0.0 is not eligible for upgrade to 1.1.0");
  To11();
  // The new required input.
  expect_refused(Args("upgrade"), "api-token");
  // A removal action of the dropped element that the new package lacks: found before any change.
  std::filesystem::remove_all(env_.addon().path() / "del-pre");
  // Signed again after the removal, so that the run is refused for the missing action and not for
  // a signature that no longer fits the folder.
  env_.addon().Sign();
  // The etag covers just the instance. The number of requests and the log show that the run left
  // no other traces either.
  size_t requests = records_.Stored("solutions_add_on_request").size();
  expect_refused(Args("upgrade", {"--input-api-token", "x"}),
                 "actions of the upgrade are missing or unusable");
  EXPECT_EQ(records_.Stored("solutions_add_on_request").size(), requests);
  EXPECT_TRUE(records_.Chain().empty());
  // Puts back both files of the action, the program and its script, so that the cases below fail
  // for their own reason.
  env_.addon().WriteFile("del-pre/linux", support::ScriptedActionBytes(), /*executable=*/true);
  env_.addon().WriteFile("del-pre/script", support::LoggingActionScript("del-pre"));
  // Histories.
  with_history(SimJson::array({created, entry("DELETE", "FAILED")}));
  // The last entry of the history decides here: a deletion that failed may have removed parts of
  // the instance.
  expect_refused(Args("upgrade", {"--input-api-token", "x"}),
                 "cannot upgrade partially deleted instance");
  with_history(SimJson::array({entry("CREATE", "FAILED")}));
  expect_refused(Args("upgrade", {"--input-api-token", "x"}),
                 "cannot upgrade partially created instance");
  with_history(SimJson::array({created, entry("PUBLISH", "IN_PROGRESS")}));
  expect_refused(Args("upgrade", {"--input-api-token", "x"}),
                 "instance has a running operation 'PUBLISH'");
  with_history(SimJson::array({created}));

  // Rollbacks that are no failure: no marker.
  with_history(SimJson::array({created, entry("UPGRADE", "FAILED")}));
  // The history says that an upgrade failed, but no marker says from where, so there is nothing to
  // roll back to. The etag is read after the patch, which would otherwise count as a change.
  std::string etag = records_.OnlyInstanceEntity()["etag"];
  ProcessResult r = Rollback();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(support::LogMessages(r.out, "warning"),
              Contains("Instance 'prod' cannot be rolled back"));
  EXPECT_EQ(records_.OnlyInstanceEntity()["etag"], etag);
  with_history(SimJson::array({created}));

  // No instance of that name, a version never registered: warnings, no change.
  etag = records_.OnlyInstanceEntity()["etag"];
  // Written out in full because Args always names "prod".
  ProcessResult missing = Zandrel(
      {"upgrade", "instance", "--name", "qa", "--encryption-key", kKey, "--input-api-token", "x"});
  EXPECT_EQ(missing.exit_code, 0) << missing.out << missing.err;
  EXPECT_THAT(support::LogMessages(missing.out, "warning"),
              Contains("Instance 'qa' does not exist for solution acme.backup-1.1.0"));
  env_.addon().Rewrite("1.3.0", Manifest11());
  // 1.3.0 was not used by an upgrade before, and a rollback must not register it just to find no
  // instance.
  ProcessResult unregistered = Rollback();
  EXPECT_EQ(unregistered.exit_code, 0) << unregistered.out << unregistered.err;
  EXPECT_THAT(support::LogMessages(unregistered.out, "warning"),
              Contains("Instance 'prod' does not exist for solution acme.backup-1.3.0"));
  EXPECT_EQ(SolutionId("1.3.0"), "");
  EXPECT_EQ(records_.OnlyInstanceEntity()["etag"], etag);
  To11();

  // Without a key: an older server refuses, a newer one runs the operation.
  env_.control().Settings({{"product_version", "10.4.0.0"}});
  // Written out without --encryption-key, which Args would add.
  expect_refused({"upgrade", "instance", "--name", "prod", "--input-api-token", "x"},
                 "encryption key is required to create solution instance on Ostrane 10.4.0.0");
  env_.control().Settings({{"product_version", "10.6.0.23456789"}});
  // Pairs the command's verb with the operation name expected in the call to the server; for
  // "rollback" the two differ in more than word order.
  for (const auto& [verb, operation] : std::vector<std::pair<std::string, std::string>>{
           {"upgrade", "upgrade instance"}, {"rollback", "rollback instance upgrade"}}) {
    env_.control().Post("/__sim/executor/scripts", {{"behavior", "invoke"},
                                                    {"vendor", "acme"},
                                                    {"solution", "backup"},
                                                    {"instance", "prod"},
                                                    {"steps", SimJson::array()}});
    // Cleared after the setup, so the journal holds just what the run below sends.
    env_.control().ClearJournal();
    std::vector<std::string> args = {verb, "instance", "--name", "prod"};
    if (verb == "upgrade") args.insert(args.end(), {"--input-api-token", "x"});
    // A rollback needs an instance whose last operation failed, so the history gets a failed
    // upgrade first.
    if (verb == "rollback") with_history(SimJson::array({created, entry("UPGRADE", "FAILED")}));
    ProcessResult invoked = Zandrel(args);
    EXPECT_EQ(invoked.exit_code, 0) << invoked.out << invoked.err;
    SimJson posts = env_.control().Journal(0, ".*/invocations", "POST");
    // Exactly one invocation: the operation is handed to the server once and not repeated.
    ASSERT_EQ(posts.size(), 1u) << verb;
    SimJson body = SimJson::parse(posts[0]["body"].get<std::string>());
    // Accepts the arguments either in a field of their own or as the body itself.
    SimJson arguments = body.contains("arguments") ? body["arguments"] : body;
    EXPECT_EQ(arguments["operation"], operation);
    EXPECT_EQ(arguments["name"], "prod");
    EXPECT_EQ(arguments["upgrade-to-version"], "1.1.0");
    if (verb == "upgrade") {
      EXPECT_EQ(arguments["input-api-token"], "x");
    } else {
      // A rollback takes no inputs, so the token must not be among its arguments.
      EXPECT_FALSE(arguments.contains("input-api-token"));
    }
  }
}

}  // namespace
}  // namespace zandrel::tests
