// `cancel instance` and `retry instance`: the binary against ostrane-sim over TLS, a signed
// add-on of two roles whose triggers are real action executables; the second role's PreCreate
// action holds the creation until the test lets it go.
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/cipher.hpp"
#include "tests/e2e/e2e.hpp"

namespace zandrel::tests {
namespace {

// The tests look for this text inside the tool's output and in stored errors, and one test
// compares the instance's error with it exactly, so any change of wording has to be made here too.
constexpr const char* kCancelled = "operation cancelled by user";

// Every test starts with its own scratch folder and simulator. A run that reaches r2's PreCreate
// action stops there until the file "go" exists in the scratch folder, so a test either calls
// Release first or starts the creation in the background.
class CancelRetryTest : public ::testing::Test {
 protected:
  // Options reads scratch_ while env_ is being built, which works because scratch_ is declared
  // before env_; members are constructed in order of declaration, not in the order written here.
  CancelRetryTest() : env_(ZANDREL_BIN, Options(scratch_)) { env_.TrustVendor(); }
  // A failed ASSERT leaves a test early, perhaps with the action still waiting. The destructor's
  // body runs before the members are destroyed, so the "go" file is written while the scratch
  // folder still exists.
  ~CancelRetryTest() override { Release(); }

  // The add-on; 1.1.0 upgrades 1.0.x and adds a role whose PostCreate action is "added-post".
  static std::string Manifest(bool v11 = false) {
    // The leading std::string makes each + a string concatenation. "elements:" has to come last,
    // since the roles' YAML is appended under it. The pre, post and onerr triggers belong to the
    // whole add-on, while "hold" and "added-post" belong to one role each.
    return std::string("description: Backups.\n") +
           (v11 ? "policies:\n  upgradesFrom: \"1.0.*\"\n" : "") +
           "inputs:\n"
           "  - name: retention-days\n    type: Integer\n    default: 30\n"
           "  - name: admin-password\n    secure: true\n"
           "triggers:\n"
           "  - event: PreCreate\n    action: pre\n"
           "  - event: PostCreate\n    action: post\n"
           "  - event: OnError\n    action: onerr\n"
           "elements:\n" +
           support::RoleElement("r1", "Acme R1").Yaml() +
           support::RoleElement("r2", "Acme R2").Trigger("PreCreate", "hold").Yaml() +
           (v11 ? support::RoleElement("r3", "Acme R3").Trigger("PostCreate", "added-post").Yaml()
                : "");
  }
  static support::AddonFixtureOptions Options(const support::TempFolder& scratch) {
    support::AddonFixtureOptions o;
    o.addon.manifest_extra = Manifest();
    support::AddLoggingAction(o.addon, "pre");
    support::AddLoggingAction(o.addon, "post");
    support::AddLoggingAction(o.addon, "onerr");
    // The script writes its pid before it starts to wait, so the pid file tells AwaitHold that the
    // action has been reached.
    support::AddLoggingAction(o.addon, "hold",
                              ActionScript().Pid(scratch / "hold.pid").WaitFile(scratch / "go"));
    // It is packed from the start, though the 1.0.0 manifest names no trigger for it.
    // FailedUpgradeTo11 can thus move to 1.1.0 by rewriting the manifest alone, and exit code 3
    // then makes the upgrade fail.
    support::AddLoggingAction(o.addon, "added-post", ActionScript().Exit(3));
    return o;
  }
  // Version 1.1.0 with an upgrade of "prod" that failed at the new role's action.
  void FailedUpgradeTo11() {
    // Call Release first, or this creation waits in r2's PreCreate action. The method returns void
    // because gtest's ASSERT macros leave the function with a plain return.
    ASSERT_EQ(Create().exit_code, 0);
    env_.addon().Rewrite("1.1.0", Manifest(/*v11=*/true));
    ProcessResult failed = Zandrel({"upgrade", "instance"});
    ASSERT_EQ(failed.exit_code, 1) << failed.out << failed.err;
    // The failing action is r3's PostCreate, so the role r3 exists already when the upgrade fails.
    // The retry and rollback tests both build on that state.
    ASSERT_EQ(records_.Instance()["status"], "FAILED");
    // The action works from now on.
    env_.addon().WriteFile(
        "added-post/script",
        ActionScript().Out("log:{\"level\":\"info\",\"msg\":\"action added-post\"}\n").Text());
  }

  // Lets the held action go on (now and in every later run).
  void Release() { std::ofstream(scratch_ / "go") << "go"; }

  // Runs on a clock sped up a hundred times, unless `real`: each run's sped-up clock starts at
  // the real time, so times written by consecutive runs would not be in order.
  support::RunOptions Scaled(bool real = false) { return support::ScaledRun(real ? "" : "0.01"); }
  // The command words stay in front and the flags follow: {"retry", "instance", "upgrade"} becomes
  // retry instance upgrade --name prod, then the key and the log format. With `key` false the key
  // flag is left out altogether, not passed empty. The JSON log is what Steps and the message
  // checks read.
  static std::vector<std::string> Args(std::vector<std::string> words, const std::string& name,
                                       bool key = true) {
    words.insert(words.end(), {"--name", name});
    if (key) words.insert(words.end(), {"--encryption-key", kKey});
    words.insert(words.end(), {"--log-format", "json"});
    return words;
  }
  // Blocks until the tool has exited. The clock follows real_clock_ at the time of the call, so a
  // test has to set that flag before its first run.
  ProcessResult Zandrel(std::vector<std::string> words, const std::string& name = "prod",
                        bool key = true) {
    return env_.Run(Args(std::move(words), name, key), Scaled(real_clock_));
  }
  // The password goes in by flag because the manifest gives that input no default. The retry test
  // later deciphers the stored value and expects this same password.
  ProcessResult Create(const std::string& name = "prod") {
    std::vector<std::string> args = Args({"create", "instance"}, name);
    args.insert(args.end(), {"--input-admin-password", "s3cret"});
    return env_.Run(args, Scaled(real_clock_));
  }
  // Returns while the tool is still running, and the caller owns the process. It uses the sped-up
  // clock whatever real_clock_ says.
  std::unique_ptr<StartedProcess> StartCreate() {
    std::vector<std::string> args = Args({"create", "instance"}, "prod");
    args.insert(args.end(), {"--input-admin-password", "s3cret"});
    return env_.Start(args, Scaled());
  }
  // Waits until the held action runs.
  void AwaitHold(StartedProcess& create) {
    // The pid file comes from r2's PreCreate action, so at this point r1 has been made and r2 has
    // not. The check after it shows that the tool itself is still alive and not just its action.
    support::ReadPidFile(scratch_ / "hold.pid");
    ASSERT_TRUE(support::ProcessAlive(create.Pid())) << create.Output() << create.Errors();
  }
  // The server refuses the creation (or removal) of the second role, once.
  void FailSecondRole(const std::string& method) {
    // One matching request passes, the next gets status 400, and later ones pass again. With POST
    // that lets r1 through and refuses r2, and a rerun's POST then succeeds without clearing the
    // fault. With DELETE it is the second removal that fails, whichever role that is.
    env_.control().AddFault({{"method", method},
                             {"path", "/cloudapi/1\\.0\\.0/roles.*"},
                             {"skip", 1},
                             {"count", 1},
                             {"status", 400},
                             {"body", {{"message", "no roles today"}}}});
  }

  // Keeps the order of the log, so tests can compare whole sequences as well as look for single
  // steps.
  static std::vector<std::string> Steps(const std::string& out) {
    return support::LogSteps(out, {"action ", "Realizing ", "Deleting "});
  }
  // The writes of the instance entity made by runs of one command ("cancel-instance", ...).
  size_t InstanceWritesBy(const std::string& operation) {
    // The instance has to be stored when this is called, as at(0) throws on an empty list. A write
    // counts when the operation's name appears anywhere in the request's headers.
    std::string id = records_.Stored("solutions_add_on_instance").at(0)["id"];
    size_t n = 0;
    for (const auto& j : env_.control().Journal(0, ".*/entities/" + id, "PUT")) {
      if (j["headers"].dump().find(operation) != std::string::npos) ++n;
    }
    return n;
  }

  // Stores a request of "prod" newer than every other, as another run would have left it.
  void Plant(const std::string& operation, const std::string& status) {
    // The new record is a copy of the last stored request with some fields replaced, so at least
    // one request must exist already.
    SimJson stored = records_.Stored("solutions_add_on_request").back();
    SimJson record = stored["entity"];
    std::string id = "0badc0de-0000-4000-8000-00000000000" + std::to_string(planted_);
    record["addonRequestId"] = id;
    record["operation"] = operation;
    record["status"] = status;
    record["error"] = status == "error" ? "broken" : "";
    // The year 2200 sorts after any real run, and the counter orders the planted requests among
    // themselves: the first gets second 00, the next 01. The id above uses the same number before
    // it is raised here. Both formats have room for one digit, so ten plants at most.
    record["startedOn"] = "2200-01-01T00:00:0" + std::to_string(planted_++) + "Z";
    env_.control().Post("/__sim/rde/entities", {{"entityType", stored["entityType"]},
                                                {"name", "acme.backup-prod:" + id},
                                                {"entity", record},
                                                {"state", "RESOLVED"}});
  }

  // Declared first, so it is made before the add-on whose actions write into it and removed after
  // the environment is gone.
  support::TempFolder scratch_;
  AddonFixture env_;
  // Built from env_, so it has to stay declared after it.
  support::SimRecords records_ = env_.records();
  int planted_ = 0;
  // Runs in sequence whose requests' order matters use the real clock.
  bool real_clock_ = false;
};

// The creation is held after r1, a second process marks its request, and only then is the action
// let go. The creating process must notice the mark before it makes r2 and end the operation
// itself.
TEST_F(CancelRetryTest, CancelFromAnotherProcessStopsTheCreateAtTheNextStep) {
  auto create = StartCreate();
  AwaitHold(*create);
  // Started in the background, so that the test stays free to poll for the mark and then let the
  // held action go.
  auto cancel = env_.Start(Args({"cancel", "instance"}, "prod"), Scaled());
  // The request is marked before the held action ends.
  bool marked = support::AwaitTrue(
      [&] {
        // An empty list is ruled out before back() is used, and value() answers false as long as
        // the record has no such field.
        auto requests = records_.Requests();
        return !requests.empty() && requests.back().value("cancelling", false);
      },
      1000, std::chrono::milliseconds(10));
  // Letting the action go before the mark is there would allow the creation to run on and make r2,
  // so the test stops here if the mark never came.
  ASSERT_TRUE(marked) << cancel->Output() << cancel->Errors();
  Release();

  ProcessResult created = create->Wait(std::chrono::seconds(120));
  ProcessResult cancelled = cancel->Wait(std::chrono::seconds(120));
  EXPECT_EQ(created.exit_code, 1) << created.out << created.err;
  EXPECT_THAT(created.err + created.out, HasSubstr(kCancelled));
  EXPECT_EQ(cancelled.exit_code, 0) << cancelled.out << cancelled.err;

  SimJson instance = records_.Instance();
  EXPECT_EQ(instance["status"], "FAILED");
  EXPECT_EQ(instance["requests"].back()["status"], "FAILED");
  EXPECT_THAT(instance["requests"].back()["error"].get<std::string>(), HasSubstr(kCancelled));
  auto requests = records_.Requests();
  // The cancel marks the creation's request and leaves no request of its own.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["status"], "error");
  EXPECT_THAT(requests[0]["error"].get<std::string>(), HasSubstr(kCancelled));
  // The hold sits in r2's PreCreate action, ahead of the role's creation, so r1 is all that was
  // made.
  EXPECT_THAT(records_.RoleNames(), ElementsAre("Acme R1"));
  // The carrier completed the instance itself; the canceller wrote nothing to it.
  EXPECT_EQ(InstanceWritesBy("cancel-instance"), 0u);
}

// Here nobody is left to react to the mark, so the cancel has to close the request, its open tasks
// and the instance entry by itself. The retry then goes on from what the dead run had finished.
TEST_F(CancelRetryTest, AKilledCarrierIsTakenOverAndRetryFinishesTheCreation) {
  auto create = StartCreate();
  AwaitHold(*create);
  create->Kill(SIGKILL);
  // Checking the signal proves that the creation was killed and had not ended by itself before.
  ASSERT_EQ(create->Wait().signal, SIGKILL);
  // The "go" file also stays for the retry below, whose own run of this action then passes without
  // waiting.
  Release();  // the orphaned action ends
  // SIGKILL cannot be caught, so the dead run had no chance to record a failure.
  ASSERT_EQ(records_.Instance()["status"], "IN_PROGRESS");

  ProcessResult cancelled = Zandrel({"cancel", "instance"});
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.out << cancelled.err;
  auto requests = records_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["status"], "error");
  EXPECT_THAT(requests[0]["error"].get<std::string>(), HasSubstr(kCancelled));
  size_t failed_tasks = 0;
  for (const auto& t : records_.Stored("solutions_add_on_task")) {
    EXPECT_NE(t["entity"]["status"], "running") << t.dump();
    if (t["entity"]["status"] == "error") {
      ++failed_tasks;
      EXPECT_THAT(t["entity"]["error"].get<std::string>(), HasSubstr(kCancelled));
    }
  }
  // Without this count the loop would also pass if there had been no task for the cancel to fail.
  EXPECT_GE(failed_tasks, 1u);
  SimJson instance = records_.Instance();
  EXPECT_EQ(instance["status"], "FAILED");
  EXPECT_EQ(instance["requests"].back()["status"], "FAILED");
  EXPECT_EQ(instance["requests"].back()["error"], kCancelled);
  // A missing completion time counts as empty, so this fails in both cases.
  EXPECT_FALSE(instance["requests"].back().value("completedOn", "").empty());

  ProcessResult retried = Zandrel({"retry", "instance"});
  ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  // r1 was finished before the kill and must be skipped; r2 was still in its PreCreate action and
  // has to be made now.
  EXPECT_THAT(Steps(retried.out), Not(Contains("Realizing r1 (Role)")));
  EXPECT_THAT(Steps(retried.out), Contains("Realizing r2 (Role)"));
  EXPECT_EQ(records_.Instance()["status"], "READY");
  EXPECT_THAT(records_.RoleNames(), UnorderedElementsAre("Acme R1", "Acme R2"));
  requests = records_.Requests();
  // The retry opens a request of its own, and the cancelled one stays beside it as "error".
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["status"], "success");
  EXPECT_TRUE(records_.Stored("solutions_add_on_saga").empty());
}

TEST_F(CancelRetryTest, NothingToCancelIsAWarning) {
  Release();
  ProcessResult missing = Zandrel({"cancel", "instance"});
  EXPECT_EQ(missing.exit_code, 0) << missing.out << missing.err;
  EXPECT_THAT(support::LogMessages(missing.out, "warning"),
              Contains("Instance 'prod' does not exist"));

  ASSERT_EQ(Create().exit_code, 0);
  SimJson before = records_.Stored("solutions_add_on_instance").front();
  ProcessResult idle = Zandrel({"cancel", "instance"});
  EXPECT_EQ(idle.exit_code, 0) << idle.out << idle.err;
  EXPECT_THAT(support::LogMessages(idle.out, "warning"),
              Contains("Instance 'prod' does not have any running requests"));
  // An unchanged etag shows that the cancel did not write the instance, not even with equal
  // contents.
  EXPECT_EQ(records_.Stored("solutions_add_on_instance").front()["etag"], before["etag"]);
  EXPECT_EQ(records_.Requests().back()["status"], "success");
}

// The retry is given no password on its command line, so it can succeed with the right one only by
// reading it from the failed run's request.
TEST_F(CancelRetryTest, RetryResumesAFailedCreationWithItsStoredSecureInputs) {
  real_clock_ = true;
  Release();
  FailSecondRole("POST");
  ProcessResult failed = Create();
  ASSERT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  ASSERT_EQ(records_.Instance()["status"], "FAILED");

  // The refused POST came after "pre" and r2's own PreCreate action had finished, so neither may
  // show up among the retry's steps.
  ProcessResult retried = Zandrel({"retry", "instance"});
  ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  // Same inputs as the failed run: no removal pass, the done element is skipped.
  EXPECT_THAT(Steps(retried.out), ElementsAre("Realizing r2 (Role)", "action post"));
  EXPECT_EQ(records_.Instance()["status"], "READY");
  EXPECT_THAT(records_.RoleNames(), UnorderedElementsAre("Acme R1", "Acme R2"));
  auto requests = records_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["status"], "success");
  EXPECT_EQ(requests[1]["operation"], "create");
  EXPECT_EQ(requests[1]["inputs"]["retention-days"], requests[0]["inputs"]["retention-days"]);
  // Stored ciphered, and the same secret.
  std::string stored = requests[1]["inputs"]["admin-password"];
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  // The deciphered text carries quotes because the input is stored as a JSON value.
  EXPECT_EQ(crypto::NewCipher(kKey)->DecryptString(stored), "\"s3cret\"");
}

// Three runs leave three requests: the failed creation, the killed retry and the last retry. The
// cancel in between adds none.
TEST_F(CancelRetryTest, AKilledRetryIsCancelledAndRetriedToTheEnd) {
  real_clock_ = true;
  Release();
  FailSecondRole("POST");
  ASSERT_EQ(Create().exit_code, 1);
  // The retry's creation of the second role is held, and refused once let go: killed there.
  env_.control().ClearFaults();
  // The request stays unanswered while held, so the kill lands in the middle of r2's creation.
  // Status 503 means that letting it go afterwards makes no role.
  env_.control().AddFault({{"method", "POST"},
                           {"path", "/cloudapi/1\\.0\\.0/roles.*"},
                           {"count", 1},
                           {"hold", true},
                           {"status", 503}});
  auto retry = env_.Start(Args({"retry", "instance"}, "prod"), Scaled(true));
  // The kill has to wait until the held request has reached the server, or it could hit the retry
  // at some earlier step.
  ASSERT_TRUE(env_.AwaitFaultHits(1, std::chrono::seconds(20)))
      << retry->Output() << retry->Errors();
  retry->Kill(SIGKILL);
  ASSERT_EQ(retry->Wait().signal, SIGKILL);
  // Cleared only once the process is known to be dead. Earlier, the retry could receive the 503
  // and record an ordinary failure.
  env_.control().ClearFaults();
  ASSERT_EQ(records_.Instance()["status"], "IN_PROGRESS");

  // The dead run's entry blocks a retry until the run is cancelled.
  ProcessResult blocked = Zandrel({"retry", "instance"});
  EXPECT_EQ(blocked.exit_code, 1);
  // The first letter is left out so that the match holds with either case. A retried creation is
  // recorded as 'CREATE', not as an operation of its own.
  EXPECT_THAT(blocked.err + blocked.out, HasSubstr("nstance has a running operation 'CREATE'"));
  ProcessResult cancelled = env_.Run(Args({"cancel", "instance"}, "prod"), Scaled());
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.out << cancelled.err;
  ProcessResult retried = Zandrel({"retry", "instance"});
  ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  EXPECT_EQ(records_.Instance()["status"], "READY");
  EXPECT_THAT(records_.RoleNames(), UnorderedElementsAre("Acme R1", "Acme R2"));
  EXPECT_TRUE(records_.Stored("solutions_add_on_saga").empty());
  auto requests = records_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2]["status"], "success");
}

// One role is removed before the refusal stops the deletion, so the retry has to cope with a
// removal that is half done.
TEST_F(CancelRetryTest, RetryRepeatsAFailedDeletion) {
  real_clock_ = true;
  Release();
  ASSERT_EQ(Create().exit_code, 0);
  FailSecondRole("DELETE");
  ProcessResult failed = Zandrel({"delete", "instance"});
  ASSERT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  ASSERT_EQ(records_.Instance()["status"], "FAILED");
  ASSERT_EQ(records_.Instance()["requests"].back()["operation"], "DELETE");

  ProcessResult retried = Zandrel({"retry", "instance"});
  ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  // A finished deletion takes its own request records with it, so success shows as absence and not
  // as a "success" entry.
  EXPECT_TRUE(records_.Instance().is_null());
  EXPECT_TRUE(records_.RoleNames().empty());
  EXPECT_TRUE(records_.Requests().empty());
}

TEST_F(CancelRetryTest, RetryRefusesWhatItCannotRunAgain) {
  real_clock_ = true;
  Release();
  // A failure followed by a success: nothing to retry.
  FailSecondRole("POST");
  ASSERT_EQ(Create().exit_code, 1);
  // The fault was spent on the first run, so this creation goes through and becomes the newest
  // request.
  ASSERT_EQ(Create().exit_code, 0);
  ProcessResult newer = Zandrel({"retry", "instance"});
  EXPECT_EQ(newer.exit_code, 1);
  EXPECT_THAT(newer.err + newer.out, HasSubstr("annot retry last failed operation"));

  // Failed operations newer than the creation.
  Plant("upgrade", "error");
  // The planted failure gets the command past the check that refused the retry above, and it is
  // then the version comparison that stops it.
  ProcessResult upgrade = Zandrel({"retry", "instance", "upgrade"});
  EXPECT_EQ(upgrade.exit_code, 1);
  // The upgrade is run again: to the version the instance has already.
  EXPECT_THAT(upgrade.err + upgrade.out, HasSubstr("since its already at version 1.0.0"));
  // Planted second, so its start time is one second later and it is now the newest request.
  Plant("publish", "error");
  ProcessResult publish = Zandrel({"retry", "instance"});
  EXPECT_EQ(publish.exit_code, 1);
  EXPECT_THAT(publish.err + publish.out, HasSubstr("annot retry operation 'publish'"));
  ProcessResult rollback = Zandrel({"retry", "instance", "rollback"});
  EXPECT_EQ(rollback.exit_code, 1);
  EXPECT_THAT(rollback.err + rollback.out, HasSubstr("annot retry operation 'rollback'"));
  // None of the refusals so far may have changed the instance.
  EXPECT_EQ(records_.Instance()["status"], "READY");

  // A wrong key is refused before any request is looked at.
  ProcessResult wrong = env_.Run({"retry", "instance", "--name", "prod", "--encryption-key",
                                  "not-the-key", "--log-format", "json"},
                                 Scaled(true));
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_THAT(wrong.err + wrong.out, HasSubstr("invalid encryption key"));

  // An unknown instance is a warning with exit code 0, unlike the refusals above.
  ProcessResult none = Zandrel({"retry", "instance"}, "gone");
  EXPECT_EQ(none.exit_code, 0) << none.out << none.err;
  EXPECT_THAT(support::LogMessages(none.out, "warning"),
              Contains("Instance 'gone' does not exist for solution acme.backup-1.0.0"));
}

TEST_F(CancelRetryTest, RetryAndCancelWithoutAKeyAreHandedToTheServer) {
  real_clock_ = true;
  Release();
  // The organisation has to exist before the creation below names it as its scope.
  env_.control().Post("/__sim/orgs", {{"name", "t1"}});
  FailSecondRole("POST");
  std::vector<std::string> args = Args({"create", "instance"}, "prod");
  args.insert(args.end(), {"--scope", "t1"});
  ASSERT_EQ(env_.Run(args, Scaled(real_clock_)).exit_code, 1);

  // This script handles one invocation, so the cancel further down queues another. Its steps touch
  // the request and not the instance.
  env_.control().Post("/__sim/executor/scripts", {{"behavior", "invoke"},
                                                  {"vendor", "acme"},
                                                  {"solution", "backup"},
                                                  {"instance", "prod"},
                                                  {"steps", {"request", "finish_request"}}});
  ProcessResult r = Zandrel({"retry", "instance"}, "prod", /*key=*/false);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson invocations = env_.control().Get("/__sim/rde/invocations");
  ASSERT_EQ(invocations.size(), 1u);
  SimJson arguments = invocations[0]["arguments"];
  EXPECT_EQ(arguments["operation"], "retry instance");
  EXPECT_EQ(arguments["name"], "prod");
  EXPECT_EQ(arguments["upgrade-to-version"], "1.0.0");
  // The retry's command line names no scope, so this value must come from what the failed creation
  // stored.
  EXPECT_EQ(arguments["scope"], "t1");
  EXPECT_EQ(arguments["scope-all"], false);
  EXPECT_FALSE(arguments.contains("encryption-key"));
  EXPECT_EQ(records_.Instance()["status"], "FAILED");  // the server's run is the simulator's script

  // The cancel needs a running request to find, or it would end with the warning that nothing is
  // running.
  Plant("create", "running");
  env_.control().Post("/__sim/executor/scripts", {{"behavior", "invoke"},
                                                  {"vendor", "acme"},
                                                  {"solution", "backup"},
                                                  {"instance", "prod"},
                                                  {"steps", {"request", "finish_request"}}});
  ProcessResult cancel = Zandrel({"cancel", "instance"}, "prod", /*key=*/false);
  ASSERT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;
  invocations = env_.control().Get("/__sim/rde/invocations");
  ASSERT_EQ(invocations.size(), 2u);
  // Unlike the retry, the cancel hands over nothing but the instance's name and the operation.
  EXPECT_EQ(invocations[1]["arguments"],
            SimJson({{"name", "prod"}, {"operation", "cancel instance"}}));

  // A server that does not run operations itself needs the key.
  env_.control().Settings({{"product_version", "10.4.0.0"}});
  // The refusal names the underlying operation and not the command: a retry is reported as a
  // creation, and the cancel below as a deletion.
  ProcessResult old_retry = Zandrel({"retry", "instance"}, "prod", /*key=*/false);
  EXPECT_EQ(old_retry.exit_code, 1);
  EXPECT_THAT(old_retry.err,
              HasSubstr("ncryption key is required to create solution instance on Ostrane 10.4.0"));
  ProcessResult old_cancel = Zandrel({"cancel", "instance"}, "prod", /*key=*/false);
  EXPECT_EQ(old_cancel.exit_code, 1);
  EXPECT_THAT(
      old_cancel.err,
      HasSubstr("ncryption key is required to delete solution instance from Ostrane 10.4.0"));
  // Both refusals came before anything was handed to the server, so the count is still that of the
  // two earlier invocations.
  EXPECT_EQ(env_.control().Get("/__sim/rde/invocations").size(), 2u);
}

TEST_F(CancelRetryTest, RetryUpgradeResumesAFailedUpgrade) {
  real_clock_ = true;
  Release();
  FailedUpgradeTo11();
  ProcessResult retried = Zandrel({"retry", "instance", "upgrade"});
  ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  // The failed upgrade had already made r3 and stopped at its PostCreate action, so the retry runs
  // that action again without making the role a second time.
  EXPECT_THAT(Steps(retried.out), Contains("action added-post"));
  EXPECT_THAT(Steps(retried.out), Not(Contains("Realizing r3 (Role)")));
  SimJson instance = records_.Instance();
  EXPECT_EQ(instance["status"], "READY");
  EXPECT_EQ(instance["addonInstanceSolutionVersion"], "1.1.0");
  EXPECT_THAT(records_.RoleNames(), UnorderedElementsAre("Acme R1", "Acme R2", "Acme R3"));
  EXPECT_THAT(records_.History(), ElementsAre("CREATE:READY", "UPGRADE:FAILED", "UPGRADE:READY"));
}

TEST_F(CancelRetryTest, RetryRollbackResumesAFailedRollback) {
  real_clock_ = true;
  Release();
  FailedUpgradeTo11();
  // The high count keeps every removal failing however often the tool tries it, so the rollback
  // itself has to fail.
  env_.control().AddFault({{"method", "DELETE"},
                           {"path", "/cloudapi/1\\.0\\.0/roles/.*"},
                           {"count", 1000},
                           {"status", 400},
                           {"body", {{"message", "no deletes today"}}}});
  ProcessResult failed = Zandrel({"rollback", "instance"});
  ASSERT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  // The retry could not remove r3 while the fault is in place.
  env_.control().ClearFaults();
  ProcessResult retried = Zandrel({"retry", "instance", "rollback"});
  ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  SimJson instance = records_.Instance();
  EXPECT_EQ(instance["status"], "READY");
  EXPECT_EQ(instance["addonInstanceSolutionVersion"], "1.0.0");
  EXPECT_THAT(records_.RoleNames(), UnorderedElementsAre("Acme R1", "Acme R2"));
  // The retry adds an entry of its own, and the failed rollback stays in the history before it.
  EXPECT_THAT(records_.History(),
              ElementsAre("CREATE:READY", "UPGRADE:FAILED", "ROLLBACK:FAILED", "ROLLBACK:READY"));
}

}  // namespace
}  // namespace zandrel::tests
