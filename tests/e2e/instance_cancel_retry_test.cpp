// `cancel instance` and `retry instance`: the binary against ostrane-sim over TLS, a signed
// add-on of two roles whose triggers are real action executables; the second role's PreCreate
// action holds the creation until the test lets it go.
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/cipher.hpp"
#include "tests/support/action_script.hpp"
#include "tests/support/addon_fixture.hpp"
#include "tests/support/started_process.hpp"

namespace zandrel::tests {
namespace {

using support::ActionScript;
using support::AddonFixture;
using support::ProcessResult;
using support::SimJson;
using support::StartedProcess;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr const char* kKey = "k-0815";
constexpr const char* kCancelled = "operation cancelled by user";

std::string Role(const std::string& element, const std::string& role, bool held) {
  std::string out = "  - name: " + element + "\n    type: role\n    spec:\n      name: " + role +
                    "\n      description: Role of the add-on\n      systemScope: true\n"
                    "      rights: [\"Catalog: Publish\"]\n";
  if (held) out += "    triggers:\n      - event: PreCreate\n        action: hold\n";
  return out;
}

// Passes real time without sleeping the thread directly (the test's own clock stays real).
void WaitRealTime(std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  cv.wait_for(lock, d, [] { return false; });
}

class CancelRetryTest : public ::testing::Test {
 protected:
  CancelRetryTest() : env_(ZANDREL_BIN, Options(scratch_)) { env_.TrustVendor(); }
  ~CancelRetryTest() override { Release(); }

  static support::AddonFixtureOptions Options(const support::TempFolder& scratch) {
    support::AddonFixtureOptions o;
    o.addon.manifest_extra =
        "description: Backups.\n"
        "inputs:\n"
        "  - name: retention-days\n    type: Integer\n    default: 30\n"
        "  - name: admin-password\n    secure: true\n"
        "triggers:\n"
        "  - event: PreCreate\n    action: pre\n"
        "  - event: PostCreate\n    action: post\n"
        "  - event: OnError\n    action: onerr\n"
        "elements:\n" +
        Role("r1", "Acme R1", false) + Role("r2", "Acme R2", true);
    support::AddLoggingAction(o.addon, "pre");
    support::AddLoggingAction(o.addon, "post");
    support::AddLoggingAction(o.addon, "onerr");
    support::AddLoggingAction(o.addon, "hold",
                              ActionScript().Pid(scratch / "hold.pid").WaitFile(scratch / "go"));
    return o;
  }

  // Lets the held action go on (now and in every later run).
  void Release() { std::ofstream(scratch_ / "go") << "go"; }

  // Runs on a clock sped up a hundred times, unless `real`: each run's sped-up clock starts at
  // the real time, so times written by consecutive runs would not be in order.
  support::RunOptions Scaled(bool real = false) {
    support::RunOptions options;
    options.env["ZANDREL_TEST_CLOCK_SCALE"] = real ? "" : "0.01";
    options.timeout = std::chrono::seconds(120);
    return options;
  }
  static std::vector<std::string> Args(std::vector<std::string> words, const std::string& name,
                                       bool key = true) {
    words.insert(words.end(), {"--name", name});
    if (key) words.insert(words.end(), {"--encryption-key", kKey});
    words.insert(words.end(), {"--log-format", "json"});
    return words;
  }
  ProcessResult Zandrel(std::vector<std::string> words, const std::string& name = "prod",
                        bool key = true) {
    return env_.Run(Args(std::move(words), name, key), Scaled(real_clock_));
  }
  ProcessResult Create(const std::string& name = "prod") {
    std::vector<std::string> args = Args({"create", "instance"}, name);
    args.insert(args.end(), {"--input-admin-password", "s3cret"});
    return env_.Run(args, Scaled(real_clock_));
  }
  std::unique_ptr<StartedProcess> StartCreate() {
    std::vector<std::string> args = Args({"create", "instance"}, "prod");
    args.insert(args.end(), {"--input-admin-password", "s3cret"});
    return env_.Start(args, Scaled());
  }
  // Waits until the held action runs.
  void AwaitHold(StartedProcess& create) {
    support::ReadPidFile(scratch_ / "hold.pid");
    ASSERT_TRUE(support::ProcessAlive(create.Pid())) << create.Output() << create.Errors();
  }
  // The server refuses the creation (or removal) of the second role, once.
  void FailSecondRole(const std::string& method) {
    env_.control().AddFault({{"method", method},
                             {"path", "/cloudapi/1\\.0\\.0/roles.*"},
                             {"skip", 1},
                             {"count", 1},
                             {"status", 400},
                             {"body", {{"message", "no roles today"}}}});
  }

  std::vector<SimJson> Stored(const std::string& nss) {
    std::vector<SimJson> out;
    SimJson state = env_.control().State();
    for (const auto& e : state["rde"]["entities"]) {
      if (e["entityType"].get<std::string>().find(":" + nss + ":") != std::string::npos) {
        out.push_back(e);
      }
    }
    return out;
  }
  SimJson Instance(const std::string& name = "prod") {
    for (const auto& e : Stored("solutions_add_on_instance")) {
      if (e["entity"]["name"] == name) return e["entity"];
    }
    return SimJson();
  }
  // The requests of an instance, oldest first (the store keeps their order).
  std::vector<SimJson> Requests(const std::string& name = "prod") {
    std::vector<SimJson> out;
    for (const auto& e : Stored("solutions_add_on_request")) {
      if (e["entity"]["addonRequestInstanceName"] == name) out.push_back(e["entity"]);
    }
    return out;
  }
  std::vector<std::string> Roles() {
    std::vector<std::string> out;
    SimJson state = env_.control().State();
    for (const auto& r : state["roles"]) {
      std::string name = r.value("name", "");
      if (name.rfind("Acme", 0) == 0) out.push_back(name);
    }
    return out;
  }
  static std::vector<std::string> Steps(const std::string& out) {
    std::vector<std::string> steps;
    for (const auto& msg : support::LogMessages(out, "info")) {
      if (msg.rfind("action ", 0) == 0 || msg.rfind("Realizing ", 0) == 0 ||
          msg.rfind("Deleting ", 0) == 0) {
        steps.push_back(msg);
      }
    }
    return steps;
  }
  // The writes of the instance entity made by runs of one command ("cancel-instance", ...).
  size_t InstanceWritesBy(const std::string& operation) {
    std::string id = Stored("solutions_add_on_instance").at(0)["id"];
    size_t n = 0;
    for (const auto& j : env_.control().Journal(0, ".*/entities/" + id, "PUT")) {
      if (j["headers"].dump().find(operation) != std::string::npos) ++n;
    }
    return n;
  }

  // Stores a request of "prod" newer than every other, as another run would have left it.
  void Plant(const std::string& operation, const std::string& status) {
    SimJson stored = Stored("solutions_add_on_request").back();
    SimJson record = stored["entity"];
    std::string id = "0badc0de-0000-4000-8000-00000000000" + std::to_string(planted_);
    record["addonRequestId"] = id;
    record["operation"] = operation;
    record["status"] = status;
    record["error"] = status == "error" ? "broken" : "";
    record["startedOn"] = "2200-01-01T00:00:0" + std::to_string(planted_++) + "Z";
    env_.control().Post("/__sim/rde/entities", {{"entityType", stored["entityType"]},
                                                {"name", "acme.backup-prod:" + id},
                                                {"entity", record},
                                                {"state", "RESOLVED"}});
  }

  support::TempFolder scratch_;
  AddonFixture env_;
  int planted_ = 0;
  // Runs in sequence whose requests' order matters use the real clock.
  bool real_clock_ = false;
};

TEST_F(CancelRetryTest, CancelFromAnotherProcessStopsTheCreateAtTheNextStep) {
  auto create = StartCreate();
  AwaitHold(*create);
  auto cancel = env_.Start(Args({"cancel", "instance"}, "prod"), Scaled());
  // The request is marked before the held action ends.
  bool marked = false;
  for (int i = 0; i < 1000 && !marked; ++i) {
    auto requests = Requests();
    marked = !requests.empty() && requests.back().value("cancelling", false);
    if (!marked) WaitRealTime(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(marked) << cancel->Output() << cancel->Errors();
  Release();

  ProcessResult created = create->Wait(std::chrono::seconds(120));
  ProcessResult cancelled = cancel->Wait(std::chrono::seconds(120));
  EXPECT_EQ(created.exit_code, 1) << created.out << created.err;
  EXPECT_THAT(created.err + created.out, HasSubstr(kCancelled));
  EXPECT_EQ(cancelled.exit_code, 0) << cancelled.out << cancelled.err;

  SimJson instance = Instance();
  EXPECT_EQ(instance["status"], "FAILED");
  EXPECT_EQ(instance["requests"].back()["status"], "FAILED");
  EXPECT_THAT(instance["requests"].back()["error"].get<std::string>(), HasSubstr(kCancelled));
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["status"], "error");
  EXPECT_THAT(requests[0]["error"].get<std::string>(), HasSubstr(kCancelled));
  EXPECT_THAT(Roles(), ElementsAre("Acme R1"));
  // The carrier completed the instance itself; the canceller wrote nothing to it.
  EXPECT_EQ(InstanceWritesBy("cancel-instance"), 0u);
}

TEST_F(CancelRetryTest, AKilledCarrierIsTakenOverAndRetryFinishesTheCreation) {
  auto create = StartCreate();
  AwaitHold(*create);
  create->Kill(SIGKILL);
  ASSERT_EQ(create->Wait().signal, SIGKILL);
  Release();  // the orphaned action ends
  ASSERT_EQ(Instance()["status"], "IN_PROGRESS");

  ProcessResult cancelled = Zandrel({"cancel", "instance"});
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.out << cancelled.err;
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["status"], "error");
  EXPECT_THAT(requests[0]["error"].get<std::string>(), HasSubstr(kCancelled));
  size_t failed_tasks = 0;
  for (const auto& t : Stored("solutions_add_on_task")) {
    EXPECT_NE(t["entity"]["status"], "running") << t.dump();
    if (t["entity"]["status"] == "error") {
      ++failed_tasks;
      EXPECT_THAT(t["entity"]["error"].get<std::string>(), HasSubstr(kCancelled));
    }
  }
  EXPECT_GE(failed_tasks, 1u);
  SimJson instance = Instance();
  EXPECT_EQ(instance["status"], "FAILED");
  EXPECT_EQ(instance["requests"].back()["status"], "FAILED");
  EXPECT_EQ(instance["requests"].back()["error"], kCancelled);
  EXPECT_FALSE(instance["requests"].back().value("completedOn", "").empty());

  ProcessResult retried = Zandrel({"retry", "instance"});
  ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  EXPECT_THAT(Steps(retried.out), Not(Contains("Realizing r1 (Role)")));
  EXPECT_THAT(Steps(retried.out), Contains("Realizing r2 (Role)"));
  EXPECT_EQ(Instance()["status"], "READY");
  EXPECT_THAT(Roles(), UnorderedElementsAre("Acme R1", "Acme R2"));
  requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["status"], "success");
  EXPECT_TRUE(Stored("solutions_add_on_saga").empty());
}

TEST_F(CancelRetryTest, NothingToCancelIsAWarning) {
  Release();
  ProcessResult missing = Zandrel({"cancel", "instance"});
  EXPECT_EQ(missing.exit_code, 0) << missing.out << missing.err;
  EXPECT_THAT(support::LogMessages(missing.out, "warning"),
              Contains("Instance 'prod' does not exist"));

  ASSERT_EQ(Create().exit_code, 0);
  SimJson before = Stored("solutions_add_on_instance").front();
  ProcessResult idle = Zandrel({"cancel", "instance"});
  EXPECT_EQ(idle.exit_code, 0) << idle.out << idle.err;
  EXPECT_THAT(support::LogMessages(idle.out, "warning"),
              Contains("Instance 'prod' does not have any running requests"));
  EXPECT_EQ(Stored("solutions_add_on_instance").front()["etag"], before["etag"]);
  EXPECT_EQ(Requests().back()["status"], "success");
}

TEST_F(CancelRetryTest, RetryResumesAFailedCreationWithItsStoredSecureInputs) {
  real_clock_ = true;
  Release();
  FailSecondRole("POST");
  ProcessResult failed = Create();
  ASSERT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  ASSERT_EQ(Instance()["status"], "FAILED");

  ProcessResult retried = Zandrel({"retry", "instance"});
  ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  // Same inputs as the failed run: no removal pass, the done element is skipped.
  EXPECT_THAT(Steps(retried.out), ElementsAre("Realizing r2 (Role)", "action post"));
  EXPECT_EQ(Instance()["status"], "READY");
  EXPECT_THAT(Roles(), UnorderedElementsAre("Acme R1", "Acme R2"));
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["status"], "success");
  EXPECT_EQ(requests[1]["operation"], "create");
  EXPECT_EQ(requests[1]["inputs"]["retention-days"], requests[0]["inputs"]["retention-days"]);
  // Stored ciphered, and the same secret.
  std::string stored = requests[1]["inputs"]["admin-password"];
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_EQ(crypto::NewCipher(kKey)->DecryptString(stored), "\"s3cret\"");
}

TEST_F(CancelRetryTest, AKilledRetryIsCancelledAndRetriedToTheEnd) {
  real_clock_ = true;
  Release();
  FailSecondRole("POST");
  ASSERT_EQ(Create().exit_code, 1);
  // The retry's creation of the second role waits, and is refused when it ends: killed there.
  env_.control().ClearFaults();
  env_.control().AddFault({{"method", "POST"},
                           {"path", "/cloudapi/1\\.0\\.0/roles.*"},
                           {"count", 1},
                           {"delay_ms", 60000},
                           {"status", 503}});
  auto retry = env_.Start(Args({"retry", "instance"}, "prod"), Scaled(true));
  bool held = false;
  for (int i = 0; i < 2000 && !held; ++i) {
    for (const auto& f : env_.control().Get("/__sim/faults")) held = held || f.value("hits", 0) > 0;
    if (!held) WaitRealTime(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(held) << retry->Output() << retry->Errors();
  retry->Kill(SIGKILL);
  ASSERT_EQ(retry->Wait().signal, SIGKILL);
  env_.control().ClearFaults();
  ASSERT_EQ(Instance()["status"], "IN_PROGRESS");

  // The dead run's entry blocks a retry until the run is cancelled.
  ProcessResult blocked = Zandrel({"retry", "instance"});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_THAT(blocked.err + blocked.out, HasSubstr("nstance has a running operation 'CREATE'"));
  ProcessResult cancelled = env_.Run(Args({"cancel", "instance"}, "prod"), Scaled());
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.out << cancelled.err;
  ProcessResult retried = Zandrel({"retry", "instance"});
  ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  EXPECT_EQ(Instance()["status"], "READY");
  EXPECT_THAT(Roles(), UnorderedElementsAre("Acme R1", "Acme R2"));
  EXPECT_TRUE(Stored("solutions_add_on_saga").empty());
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2]["status"], "success");
}

TEST_F(CancelRetryTest, RetryRepeatsAFailedDeletion) {
  real_clock_ = true;
  Release();
  ASSERT_EQ(Create().exit_code, 0);
  FailSecondRole("DELETE");
  ProcessResult failed = Zandrel({"delete", "instance"});
  ASSERT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  ASSERT_EQ(Instance()["status"], "FAILED");
  ASSERT_EQ(Instance()["requests"].back()["operation"], "DELETE");

  ProcessResult retried = Zandrel({"retry", "instance"});
  ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  EXPECT_TRUE(Instance().is_null());
  EXPECT_TRUE(Roles().empty());
  EXPECT_TRUE(Requests().empty());
}

TEST_F(CancelRetryTest, RetryRefusesWhatItCannotRunAgain) {
  real_clock_ = true;
  Release();
  // A failure followed by a success: nothing to retry.
  FailSecondRole("POST");
  ASSERT_EQ(Create().exit_code, 1);
  ASSERT_EQ(Create().exit_code, 0);
  ProcessResult newer = Zandrel({"retry", "instance"});
  EXPECT_EQ(newer.exit_code, 1);
  EXPECT_THAT(newer.err + newer.out, HasSubstr("annot retry last failed operation"));

  // Failed operations newer than the creation.
  Plant("upgrade", "error");
  ProcessResult upgrade = Zandrel({"retry", "instance", "upgrade"});
  EXPECT_EQ(upgrade.exit_code, 1);
  // The upgrade is run again, and refused: the instance is at the folder's version already.
  EXPECT_THAT(upgrade.err + upgrade.out,
              HasSubstr("cannot be upgrade to version 1.0.0 since its already at version 1.0.0"));
  Plant("publish", "error");
  ProcessResult publish = Zandrel({"retry", "instance"});
  EXPECT_EQ(publish.exit_code, 1);
  EXPECT_THAT(publish.err + publish.out, HasSubstr("annot retry operation 'publish'"));
  ProcessResult rollback = Zandrel({"retry", "instance", "rollback"});
  EXPECT_EQ(rollback.exit_code, 1);
  EXPECT_THAT(rollback.err + rollback.out, HasSubstr("annot retry operation 'rollback'"));
  EXPECT_EQ(Instance()["status"], "READY");

  // A wrong key is refused before any request is looked at.
  ProcessResult wrong = env_.Run({"retry", "instance", "--name", "prod", "--encryption-key",
                                  "not-the-key", "--log-format", "json"},
                                 Scaled(true));
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_THAT(wrong.err + wrong.out, HasSubstr("invalid encryption key"));

  ProcessResult none = Zandrel({"retry", "instance"}, "gone");
  EXPECT_EQ(none.exit_code, 0) << none.out << none.err;
  EXPECT_THAT(support::LogMessages(none.out, "warning"),
              Contains("Instance 'gone' does not exist for solution acme.backup-1.0.0"));
}

TEST_F(CancelRetryTest, RetryAndCancelWithoutAKeyAreHandedToTheServer) {
  real_clock_ = true;
  Release();
  env_.control().Post("/__sim/orgs", {{"name", "t1"}});
  FailSecondRole("POST");
  std::vector<std::string> args = Args({"create", "instance"}, "prod");
  args.insert(args.end(), {"--scope", "t1"});
  ASSERT_EQ(env_.Run(args, Scaled(real_clock_)).exit_code, 1);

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
  EXPECT_EQ(arguments["scope"], "t1");
  EXPECT_EQ(arguments["scope-all"], false);
  EXPECT_FALSE(arguments.contains("encryption-key"));
  EXPECT_EQ(Instance()["status"], "FAILED");  // the server's run is the simulator's script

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
  EXPECT_EQ(invocations[1]["arguments"],
            SimJson({{"name", "prod"}, {"operation", "cancel instance"}}));

  // A server that does not run operations itself needs the key.
  env_.control().Settings({{"product_version", "10.4.0.0"}});
  ProcessResult old_retry = Zandrel({"retry", "instance"}, "prod", /*key=*/false);
  EXPECT_EQ(old_retry.exit_code, 1);
  EXPECT_THAT(old_retry.err,
              HasSubstr("ncryption key is required to create solution instance on Ostrane 10.4.0"));
  ProcessResult old_cancel = Zandrel({"cancel", "instance"}, "prod", /*key=*/false);
  EXPECT_EQ(old_cancel.exit_code, 1);
  EXPECT_THAT(
      old_cancel.err,
      HasSubstr("ncryption key is required to delete solution instance from Ostrane 10.4.0"));
  EXPECT_EQ(env_.control().Get("/__sim/rde/invocations").size(), 2u);
}

}  // namespace
}  // namespace zandrel::tests
