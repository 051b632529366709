// `create instance` and `delete instance`: the binary against ostrane-sim, a signed add-on of
// three roles whose triggers are real action executables. With an encryption key the tool runs
// the operation itself; without one the simulator's scripted executor stands in for the server.
#include <csignal>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"

namespace zandrel::tests {
namespace {

using ::testing::ElementsAreArray;

// A role element whose own triggers (unless `pre` is empty) run `pre` before and `post` after
// its creation and its removal.
std::string Role(const std::string& element, const std::string& role, const std::string& pre,
                 const std::string& post) {
  support::RoleElement out(element, role);
  if (!pre.empty()) {
    out.Trigger("PreCreate", pre)
        .Trigger("PostCreate", post)
        .Trigger("PreDelete", pre)
        .Trigger("PostDelete", post);
  }
  return out.Yaml();
}

// What the actions do besides logging.
struct ActionSetup {
  std::string killer;             // the action that kills the tool, on its first run only
  bool failing_on_error = false;  // the OnError action fails
};

// The steps of a whole creation, in order (see Steps below).
const std::vector<std::string> kCreation = {
    "action pre",   "Realizing r1 (Role)", "action pre2", "Realizing r2 (Role)",
    "action post2", "Realizing r3 (Role)", "action post"};

support::AddonFixtureOptions Options(const std::filesystem::path& scratch,
                                     const ActionSetup& setup) {
  support::AddonFixtureOptions o;
  // An input whose name is not all lower case: its flag is, its behaviour argument is not.
  o.addon.manifest_extra = "description: Backups.\n" + std::string(support::kDefaultAddonInputs) +
                           "  - name: ReportTo\n"
                           "    type: String\n"
                           "    title: Reports\n"
                           "    description: Where reports go\n"
                           "    default: ops\n"
                           "triggers:\n"
                           "  - event: PreCreate\n    action: pre\n"
                           "  - event: PostCreate\n    action: post\n"
                           "  - event: PreDelete\n    action: pre\n"
                           "  - event: PostDelete\n    action: post\n"
                           "  - event: OnError\n    action: onerr\n"
                           "elements:\n" +
                           Role("r1", "Acme R1", "", "") + Role("r2", "Acme R2", "pre2", "post2") +
                           Role("r3", "Acme R3", "", "");
  for (const char* name : {"pre", "post", "pre2", "post2"}) {
    ActionScript then;
    if (setup.killer == name) then.KillParentOnce(scratch / "killed");
    support::AddLoggingAction(o.addon, name, then);
  }
  // The error actions keep the context they were given.
  ActionScript on_error = ActionScript().ReadInput(scratch / "onerr.json");
  if (setup.failing_on_error) {
    on_error.Out("log:{\"level\":\"error\",\"msg\":\"pager unreachable\"}\n").Exit(3);
  }
  support::AddLoggingAction(o.addon, "onerr", on_error);
  return o;
}

class InstanceCommandTest : public ::testing::Test {
 protected:
  explicit InstanceCommandTest(const ActionSetup& setup = {})
      : env_(ZANDREL_BIN, Options(scratch_.path(), setup)) {
    env_.TrustVendor();
  }

  static support::RunOptions Fast() { return support::ScaledRun(); }
  ProcessResult Zandrel(std::vector<std::string> args) {
    args.insert(args.end(), {"--log-format", "json"});
    return env_.Run(std::move(args), Fast());
  }
  static std::vector<std::string> InstanceArgs(const std::string& verb, bool key,
                                               std::vector<std::string> more = {}) {
    std::vector<std::string> args = {verb, "instance", "--name", "prod"};
    if (key) args.insert(args.end(), {"--encryption-key", kKey});
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  ProcessResult Create(std::vector<std::string> more = {}) {
    return Zandrel(InstanceArgs("create", true, std::move(more)));
  }
  ProcessResult Delete() { return Zandrel(InstanceArgs("delete", true)); }

  // Someone else made a role of the second element's name: its creation fails. Answers the
  // role's id.
  std::string PlantForeignSecondRole() {
    return env_.control().Post("/__sim/roles", {{"name", "Acme R2"}})["id"];
  }
  void RemoveForeignRole(const std::string& id) { env_.control().Delete("/__sim/roles/" + id); }

  // Roles of that name on the server.
  size_t RolesNamed(const std::string& name) {
    size_t n = 0;
    const SimJson state = env_.control().State();
    for (const auto& r : state["roles"]) n += r["name"] == name ? 1 : 0;
    return n;
  }
  // What an uninterrupted creation leaves: the instance READY with every element, one role of
  // each element on the server and one record of it, an empty log and the request "success".
  void ExpectCreatedOnce() {
    SimJson instance = records_.Instance();
    EXPECT_EQ(instance["status"], "READY");
    std::vector<std::string> states;
    for (const auto& e : instance["elements"]) {
      states.push_back(e["name"].get<std::string>() + ":" + e["status"].get<std::string>());
    }
    EXPECT_THAT(states, ElementsAre("r1:READY", "r2:READY", "r3:READY"));
    for (const char* role : {"Acme R1", "Acme R2", "Acme R3"}) EXPECT_EQ(RolesNamed(role), 1u);
    std::vector<std::string> records;
    for (const auto& r : instance["resources"]) {
      records.push_back(r["owner"].get<std::string>() + ":" + r["name"].get<std::string>());
    }
    EXPECT_THAT(records, ::testing::UnorderedElementsAre("r1:Acme R1", "r2:Acme R2", "r3:Acme R3"));
    EXPECT_TRUE(records_.Stored("solutions_add_on_saga").empty());
    EXPECT_EQ(records_.Stored("solutions_add_on_request").back()["entity"]["status"], "success");
  }

  // The roles the instance records as made by its elements.
  std::vector<std::string> RoleNames() {
    std::vector<std::string> out;
    SimJson instance = records_.Instance();
    if (instance.is_null()) return out;
    for (const auto& r : instance["resources"]) out.push_back(r["name"]);
    return out;
  }
  // The roles removed on the server.
  size_t DeletedRoles() {
    return env_.control().Journal(0, "/cloudapi/1\\.0\\.0/roles/.*", "DELETE").size();
  }
  // The actions' log lines and the element steps, in the order the run printed them.
  static std::vector<std::string> Steps(const std::string& out) {
    return support::LogSteps(out, {"action ", "Realizing ", "Deleting "});
  }

  support::TempFolder scratch_;  // made before the add-on, whose actions write into it
  AddonFixture env_;
  support::SimRecords records_ = env_.records();
};

TEST_F(InstanceCommandTest, CreateRunsElementsInsideTriggersAndARerunChangesNothing) {
  ProcessResult r = Create();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(Steps(r.out),
              ElementsAre("action pre", "Realizing r1 (Role)", "action pre2", "Realizing r2 (Role)",
                          "action post2", "Realizing r3 (Role)", "action post"));
  SimJson instance = records_.Instance();
  EXPECT_EQ(instance["status"], "READY");
  EXPECT_EQ(instance["elements"].size(), 3u);
  EXPECT_THAT(RoleNames(), ::testing::UnorderedElementsAre("Acme R1", "Acme R2", "Acme R3"));
  EXPECT_TRUE(records_.Stored("solutions_add_on_saga").empty());
  auto requests = records_.Stored("solutions_add_on_request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["entity"]["status"], "success");

  SimJson before = records_.Stored("solutions_add_on_instance").front();
  ProcessResult again = Create();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_THAT(support::LogMessages(again.out, "info"),
              ::testing::Contains("Solution instance already exist"));
  EXPECT_EQ(records_.Stored("solutions_add_on_instance").front()["etag"], before["etag"]);
  EXPECT_EQ(records_.Stored("solutions_add_on_request").size(), 1u);
  EXPECT_TRUE(Steps(again.out).empty());
}

TEST_F(InstanceCommandTest, FailureAtSecondElementRunsOnErrorAndARerunSkipsTheFirst) {
  std::string foreign = PlantForeignSecondRole();
  ProcessResult r = Create();
  ASSERT_NE(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.err + r.out, HasSubstr("Acme R2 already exist"));
  EXPECT_THAT(Steps(r.out), ::testing::Contains("action onerr"));
  SimJson given = SimJson::parse(support::ReadText(scratch_ / "onerr.json"));
  EXPECT_THAT(given.value("error", ""), HasSubstr("Acme R2 already exist"));
  SimJson instance = records_.Instance();
  EXPECT_EQ(instance["status"], "FAILED");
  EXPECT_EQ(instance["requests"].back()["status"], "FAILED");
  bool r2_failed = false;
  for (const auto& e : instance["elements"]) {
    if (e["name"] == "r2") r2_failed = e["status"] == "FAILED";
  }
  EXPECT_TRUE(r2_failed) << instance.dump();
  EXPECT_EQ(records_.Stored("solutions_add_on_request").back()["entity"]["status"], "error");

  // The rerun with the same inputs does not create r1 again.
  RemoveForeignRole(foreign);
  ProcessResult again = Create();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_THAT(Steps(again.out), ::testing::Not(::testing::Contains("Realizing r1 (Role)")));
  EXPECT_THAT(Steps(again.out), ::testing::Contains("Realizing r2 (Role)"));
  EXPECT_EQ(records_.Instance()["status"], "READY");
  EXPECT_THAT(RoleNames(), ::testing::UnorderedElementsAre("Acme R1", "Acme R2", "Acme R3"));
}

TEST_F(InstanceCommandTest, DeleteRemovesInReverseOrderAndPurgesEverything) {
  ASSERT_EQ(Create().exit_code, 0);
  ProcessResult r = Delete();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(Steps(r.out),
              ElementsAre("action pre", "Deleting r3 (Role)", "action pre2", "Deleting r2 (Role)",
                          "action post2", "Deleting r1 (Role)", "action post"));
  EXPECT_EQ(DeletedRoles(), 3u);
  EXPECT_TRUE(records_.Stored("solutions_add_on_instance").empty());
  EXPECT_TRUE(records_.Stored("solutions_add_on_request").empty());
  EXPECT_TRUE(records_.Stored("solutions_add_on_task").empty());
  EXPECT_TRUE(records_.Stored("solutions_add_on_saga").empty());

  ProcessResult missing = Delete();
  EXPECT_EQ(missing.exit_code, 0) << missing.out << missing.err;
  EXPECT_THAT(support::LogMessages(missing.out, "warning"),
              ::testing::Contains(HasSubstr("Instance 'prod' does not exist for solution")));
}

TEST_F(InstanceCommandTest, DeleteRemovesAHalfCreatedInstance) {
  PlantForeignSecondRole();
  ASSERT_NE(Create().exit_code, 0);
  ASSERT_THAT(RoleNames(), ElementsAre("Acme R1"));
  ProcessResult r = Delete();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(DeletedRoles(), 1u);
  EXPECT_TRUE(records_.Stored("solutions_add_on_instance").empty());
  EXPECT_TRUE(records_.Stored("solutions_add_on_request").empty());
}

// The removal of the instance entity fails for good: the instance stays, marked failed with the
// failure text (the server's message, neither its JSON answer nor call stacks), and so does its
// request; a rerun of the deletion finishes the job.
TEST_F(InstanceCommandTest, AFailedRemovalOfTheInstanceEntityIsFinishedByTheRerun) {
  ASSERT_EQ(Create().exit_code, 0);
  const std::string id = records_.InstanceEntity()["id"];
  env_.control().AddFault({{"method", "DELETE"},
                           {"path", ".*/entities/" + id},
                           {"count", 1000},
                           {"status", 400},
                           {"body", {{"message", "no deletes today"}}}});
  ProcessResult failed = Delete();
  env_.control().ClearFaults();
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_THAT(failed.out + failed.err, HasSubstr("no deletes today"));
  SimJson instance = records_.Instance();
  ASSERT_FALSE(instance.is_null());
  EXPECT_EQ(instance["status"], "FAILED");
  EXPECT_EQ(instance["requests"].back()["operation"], "DELETE");
  EXPECT_EQ(instance["requests"].back()["status"], "FAILED");
  SimJson request = records_.Stored("solutions_add_on_request").back()["entity"];
  EXPECT_EQ(request["operation"], "delete");
  EXPECT_EQ(request["status"], "error");
  for (const std::string& error : {instance["requests"].back()["error"].get<std::string>(),
                                   request["error"].get<std::string>()}) {
    EXPECT_THAT(error, HasSubstr("no deletes today: Bad Request(400)"));
    EXPECT_THAT(error, Not(HasSubstr("majorErrorCode")));
    EXPECT_THAT(error, Not(HasSubstr(".cpp")));
  }

  ProcessResult again = Delete();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_TRUE(records_.Stored("solutions_add_on_instance").empty());
  EXPECT_TRUE(records_.Stored("solutions_add_on_request").empty());
  EXPECT_TRUE(records_.Stored("solutions_add_on_task").empty());
}

TEST_F(InstanceCommandTest, ARerunWithAnInputChangedRemovesWhatWasMadeAndCreatesAllAgain) {
  std::string foreign = PlantForeignSecondRole();
  ASSERT_NE(Create().exit_code, 0);
  RemoveForeignRole(foreign);

  ProcessResult r = Create({"--input-retention-days", "31"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The states are removed last first (r2 failed, then r1), inside the delete triggers; then
  // every creation step runs again, none skipped.
  std::vector<std::string> expected = {"action pre",   "action pre2",        "Deleting r2 (Role)",
                                       "action post2", "Deleting r1 (Role)", "action post"};
  expected.insert(expected.end(), kCreation.begin(), kCreation.end());
  EXPECT_THAT(Steps(r.out), ElementsAreArray(expected));
  EXPECT_EQ(DeletedRoles(), 1u);  // r1's; r2 had made none
  ExpectCreatedOnce();
  EXPECT_EQ(records_.Instance()["properties"]["retention-days"], 31);
}

// A failing error action is what the command reports, the operation's failure its cause.
class FailingOnErrorTest : public InstanceCommandTest {
 protected:
  FailingOnErrorTest() : InstanceCommandTest(ActionSetup{"", true}) {}
};

TEST_F(FailingOnErrorTest, TheErrorActionsFailureIsReportedWithTheOperationsAsCause) {
  PlantForeignSecondRole();
  ProcessResult r = Create();
  ASSERT_NE(r.exit_code, 0) << r.out;
  size_t action = r.err.find("onerr");
  size_t operation = r.err.find("Acme R2 already exist");
  ASSERT_NE(action, std::string::npos) << r.err;
  ASSERT_NE(operation, std::string::npos) << r.err;
  EXPECT_LT(action, operation) << r.err;
  EXPECT_THAT(r.err, HasSubstr("pager unreachable"));
  SimJson instance = records_.Instance();
  EXPECT_EQ(instance["status"], "FAILED");
  EXPECT_THAT(instance["requests"].back()["error"].get<std::string>(),
              HasSubstr("Acme R2 already exist"));
}

// A creation killed with SIGKILL at one of its activities.
struct KillCase {
  std::string name;
  std::string action;        // the action that kills the tool; "" for a held request
  int role_post = -1;        // the role creation (0-based) held while the tool is killed
  bool lose_record = false;  // the instance update after that creation is held as well
  size_t resumed_at = 0;     // the rerun's first step, in kCreation
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KilledCreateTest : public InstanceCommandTest,
                         public ::testing::WithParamInterface<KillCase> {
 protected:
  KilledCreateTest() : InstanceCommandTest(ActionSetup{GetParam().action}) {}

  // Runs the creation until it is killed at the case's point.
  void RunUntilKilled(const KillCase& c) {
    if (!c.action.empty()) {
      ProcessResult first = Create();
      ASSERT_EQ(first.signal, SIGKILL) << first.out << first.err;
      return;
    }
    // The server holds the role creation (and then the instance update after it, which
    // finally fails); the tool is killed while it waits.
    int creation = env_.control().AddFault({{"method", "POST"},
                                            {"path", "/cloudapi/1\\.0\\.0/roles$"},
                                            {"skip", c.role_post},
                                            {"count", 1},
                                            {"hold", true}})["id"];
    auto first = env_.Start(InstanceArgs("create", true, {"--log-format", "json"}), Fast());
    ASSERT_TRUE(env_.AwaitFaultHits(1)) << first->Output() << first->Errors();
    int update = 0;
    if (c.lose_record) {
      update =
          env_.control().AddFault({{"method", "PUT"},
                                   {"path", "/cloudapi/1\\.0\\.0/entities/" +
                                                records_.InstanceEntity()["id"].get<std::string>()},
                                   {"count", 1},
                                   {"hold", true},
                                   {"status", 503}})["id"];
      env_.control().ReleaseFault(creation);
      ASSERT_TRUE(env_.AwaitFaultHits(2)) << first->Output() << first->Errors();
    }
    first->Kill(SIGKILL);
    ASSERT_EQ(first->Wait().signal, SIGKILL);
    // The held creation lands after the tool is gone (the held update is refused).
    env_.control().ReleaseFault(c.lose_record ? update : creation);
    const std::string role = "Acme R" + std::to_string(c.role_post + 1);
    support::AwaitTrue([&] { return RolesNamed(role) != 0; });
    ASSERT_EQ(RolesNamed(role), 1u);
    // Made, but the dead run never recorded it.
    if (c.lose_record) {
      EXPECT_THAT(RoleNames(), ::testing::Not(::testing::Contains(role)));
    }
  }
};

// The killed run is gone: its rerun takes the operation over, with no cancel first.
TEST_P(KilledCreateTest, TheRerunResumesToTheSameEnd) {
  const KillCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(RunUntilKilled(c));
  EXPECT_EQ(records_.Instance()["status"], "IN_PROGRESS");

  int64_t since = env_.control().Journal().back()["seq"];
  ProcessResult again = Create();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_THAT(Steps(again.out), ElementsAreArray(std::vector<std::string>(
                                    kCreation.begin() + c.resumed_at, kCreation.end())));
  ExpectCreatedOnce();
  // The dead run's request was taken over and finished; its stale log entry timed out.
  EXPECT_EQ(records_.Stored("solutions_add_on_request").size(), 1u);
  bool timed_out = false;
  for (const auto& e : env_.control().Journal(since, "/cloudapi/1\\.0\\.0/entities/.*", "PUT")) {
    timed_out = timed_out || e["body"].get<std::string>().find("timed out") != std::string::npos;
  }
  EXPECT_TRUE(timed_out);
}

INSTANTIATE_TEST_SUITE_P(EachActivity, KilledCreateTest,
                         ::testing::Values(KillCase{"GlobalPreCreate", "pre", -1, false, 0},
                                           KillCase{"FirstRolePosted", "", 0, false, 1},
                                           KillCase{"ElementPreCreate", "pre2", -1, false, 2},
                                           KillCase{"SecondRoleMadeNotRecorded", "", 1, true, 3},
                                           KillCase{"ElementPostCreate", "post2", -1, false, 4},
                                           KillCase{"ThirdRolePosted", "", 2, false, 5},
                                           KillCase{"GlobalPostCreate", "post", -1, false, 6}),
                         [](const ::testing::TestParamInfo<KillCase>& info) {
                           return info.param.name;
                         });

// Without an encryption key the server carries the operation out: the simulator's scripted
// executor stands in for it.
class NoKeyTest : public InstanceCommandTest {
 protected:
  void ProductVersion(const std::string& version) {
    env_.control().Settings({{"product_version", version}});
  }
  // Queues what the server does for the next invocation of `behavior`.
  void Script(const std::string& behavior, const SimJson& steps,
              const SimJson& result = "success") {
    env_.control().Post("/__sim/executor/scripts", {{"behavior", behavior},
                                                    {"vendor", "acme"},
                                                    {"solution", "backup"},
                                                    {"instance", "prod"},
                                                    {"steps", steps},
                                                    {"result", result}});
  }
  // Actions taken in one step (a bare brace list of two could read as an object).
  static SimJson Together(std::initializer_list<SimJson> actions) {
    SimJson step = SimJson::array();
    for (const auto& action : actions) step.push_back(action);
    return step;
  }
  static SimJson Status(const std::string& status, const std::string& operation = "") {
    SimJson action = {{"do", "instance_status"}, {"status", status}};
    if (!operation.empty()) action["operation"] = operation;
    return action;
  }
  // The invocations so far, and what every run of the executor left undone.
  SimJson Invocations() { return env_.control().Get("/__sim/rde/invocations"); }
  void ExpectRunsClean() {
    const SimJson executor = env_.control().Get("/__sim/executor");
    for (const auto& run : executor["runs"]) {
      EXPECT_EQ(run["problems"], SimJson::array()) << run.dump();
      EXPECT_EQ(run["ended"], true) << run.dump();
    }
  }
  // The behaviour's name, out of its id "urn:tarvex:behavior-interface:<name>:...".
  static std::string Behavior(const SimJson& invocation) {
    std::string id = invocation["behavior"];
    std::string rest = id.substr(std::string("urn:tarvex:behavior-interface:").size());
    return rest.substr(0, rest.find(':'));
  }
  // Arguments without regard to key order.
  static nlohmann::json Arguments(const SimJson& invocation) {
    return nlohmann::json::parse(invocation["arguments"].dump());
  }
  ProcessResult CreateWithoutKey(std::vector<std::string> more = {}) {
    return Zandrel(InstanceArgs("create", false, std::move(more)));
  }
  ProcessResult DeleteWithoutKey() { return Zandrel(InstanceArgs("delete", false)); }
};

TEST_F(NoKeyTest, CreationAndDeletionAreHandedToTheServer) {
  ProductVersion("10.4.0.0");
  ProcessResult old = CreateWithoutKey();
  EXPECT_NE(old.exit_code, 0);
  EXPECT_THAT(old.err,
              HasSubstr("ncryption key is required to create solution instance on Ostrane 10.4.0"));
  EXPECT_TRUE(Invocations().empty());
  EXPECT_TRUE(records_.Instance().is_null());

  ProductVersion("10.4.1.0");
  Script("createInstance", SimJson::array({Together({"request", Status("IN_PROGRESS")}),
                                           {{"do", "task"}, {"operation", "Realizing r1 (Role)"}},
                                           "finish_task",
                                           Together({Status("READY"), "finish_request"})}));
  ProcessResult r = CreateWithoutKey({"--input-reportto", "team"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson invocations = Invocations();
  ASSERT_EQ(invocations.size(), 1u);
  EXPECT_EQ(Behavior(invocations[0]), "createInstance");
  EXPECT_EQ(Arguments(invocations[0]), nlohmann::json({{"operation", "create instance"},
                                                       {"name", "prod"},
                                                       {"input-retention-days", 30},
                                                       {"input-ReportTo", "team"},
                                                       {"scope", ""},
                                                       {"scope-all", false}}));
  SimJson instance = records_.InstanceEntity();
  EXPECT_EQ(instance["name"], "acme.backup-1.0.0-prod");
  EXPECT_EQ(instance["entity"]["status"], "READY");
  EXPECT_EQ(instance["entity"]["requests"].back()["invocationId"], invocations[0]["id"]);

  Script("invoke", SimJson::array({Together({"request", Status("IN_PROGRESS", "DELETE")}),
                                   Together({"delete_instance", "delete_request"})}));
  ProcessResult deleted = DeleteWithoutKey();
  ASSERT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;
  invocations = Invocations();
  ASSERT_EQ(invocations.size(), 2u);
  EXPECT_EQ(Behavior(invocations[1]), "invoke");
  EXPECT_EQ(invocations[1]["entity"], instance["id"]);
  EXPECT_EQ(Arguments(invocations[1]),
            nlohmann::json({{"operation", "delete instance"}, {"name", "prod"}}));
  EXPECT_TRUE(records_.Instance().is_null());
  ExpectRunsClean();
}

TEST_F(NoKeyTest, AFailedCreationReportsTheLastLoggedErrorAndIsRunAgainThroughInvoke) {
  ProductVersion("10.4.1.0");
  Script("createInstance",
         SimJson::array(
             {Together({"request", Status("IN_PROGRESS")}),
              {{"do", "task"}, {"operation", "Realizing r2 (Role)"}},
              {{"do", "finish_task"}, {"status", "error"}, {"error", "role Acme R2 already exist"}},
              Together({{{"do", "instance_status"},
                         {"status", "FAILED"},
                         {"error", "role Acme R2 already exist"}},
                        {{"do", "finish_request"},
                         {"status", "error"},
                         {"error", "creation stopped at r2"}}})}),
         {{"status", "error"}, {"error", "behavior failed"}});
  ProcessResult r = CreateWithoutKey();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("creation stopped at r2"));
  EXPECT_EQ(records_.Instance()["status"], "FAILED");

  Script("invoke", SimJson::array({Together({"request", Status("IN_PROGRESS")}),
                                   Together({Status("READY"), "finish_request"})}));
  ProcessResult again = CreateWithoutKey();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  SimJson invocations = Invocations();
  ASSERT_EQ(invocations.size(), 2u);
  EXPECT_EQ(Behavior(invocations[1]), "invoke");
  EXPECT_EQ(invocations[1]["entity"], records_.InstanceEntity()["id"]);
  EXPECT_EQ(invocations[1]["arguments"]["operation"], "create instance");
  SimJson instance = records_.Instance();
  EXPECT_EQ(instance["status"], "READY");
  EXPECT_EQ(instance["requests"].size(), 1u);
  ExpectRunsClean();
}

// Refusals of a deletion, before anything changes.
TEST_F(InstanceCommandTest, DeleteRefusesAPendingUpgradeAndAnotherVersionBeforeAnyChange) {
  ASSERT_EQ(Create().exit_code, 0);
  auto unchanged = [&](const SimJson& before) {
    EXPECT_EQ(records_.InstanceEntity()["etag"], before["etag"]);
    EXPECT_EQ(records_.Stored("solutions_add_on_request").size(), 1u);
    EXPECT_EQ(DeletedRoles(), 0u);
  };

  records_.PatchInstance({{"properties", {{"__zandrel_upgrade__", {{"sourcePrototype", "x"}}}}}});
  SimJson before = records_.InstanceEntity();
  ProcessResult marked = Delete();
  EXPECT_NE(marked.exit_code, 0);
  EXPECT_THAT(marked.err, HasSubstr("'prod' has a pending upgrade operation"));
  unchanged(before);
  records_.PatchInstance({{"properties", {{"__zandrel_upgrade__", nullptr}}}});

  // Version 1.1.0 registered, the instance made from 1.0.0.
  std::string manifest = support::ReadText(env_.addon().path() / "manifest.yaml");
  manifest.replace(manifest.find("version: 1.0.0"), 14, "version: 1.1.0");
  env_.addon().WriteFile("manifest.yaml", manifest);
  ASSERT_EQ(Zandrel({"create", "solution"}).exit_code, 0);
  before = records_.InstanceEntity();
  ProcessResult other = Delete();
  EXPECT_NE(other.exit_code, 0);
  EXPECT_THAT(other.err,
              HasSubstr("prod was created with version 1.0.0 while current version is 1.1.0"));
  unchanged(before);
}

// A deletion killed with SIGKILL at one of its activities: it keeps no log, so the rerun walks
// the whole list again, and what the dead run removed is skipped or found gone.
struct DeleteKillCase {
  std::string name;
  std::string action;  // the action that kills the tool; "" for a held role removal
};
void PrintTo(const DeleteKillCase& c, std::ostream* os) { *os << c.name; }

class KilledDeleteTest : public InstanceCommandTest,
                         public ::testing::WithParamInterface<DeleteKillCase> {
 protected:
  KilledDeleteTest() : InstanceCommandTest(ActionSetup{GetParam().action}) {}
};

TEST_P(KilledDeleteTest, TheRerunRemovesEverything) {
  const DeleteKillCase& c = GetParam();
  // The creation runs the same actions: it must not be the run killed.
  support::WriteText(scratch_ / "killed", "created");
  ASSERT_EQ(Create().exit_code, 0);
  std::filesystem::remove(scratch_ / "killed");
  if (!c.action.empty()) {
    ProcessResult first = Delete();
    ASSERT_EQ(first.signal, SIGKILL) << first.out << first.err;
  } else {
    // The server holds the removal of the first role; it lands after the kill.
    int removal = env_.control().AddFault({{"method", "DELETE"},
                                           {"path", "/cloudapi/1\\.0\\.0/roles/.*"},
                                           {"count", 1},
                                           {"hold", true}})["id"];
    auto first = env_.Start(InstanceArgs("delete", true, {"--log-format", "json"}), Fast());
    ASSERT_TRUE(env_.AwaitFaultHits(1)) << first->Output() << first->Errors();
    first->Kill(SIGKILL);
    ASSERT_EQ(first->Wait().signal, SIGKILL);
    env_.control().ReleaseFault(removal);
    support::AwaitTrue([&] { return RolesNamed("Acme R3") == 0; });
    ASSERT_EQ(RolesNamed("Acme R3"), 0u);
  }

  // The killed run is gone: its rerun takes the removal over, with no cancel first.
  ProcessResult again = Delete();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_THAT(Steps(again.out),
              ElementsAre("action pre", "Deleting r3 (Role)", "action pre2", "Deleting r2 (Role)",
                          "action post2", "Deleting r1 (Role)", "action post"));
  for (const char* role : {"Acme R1", "Acme R2", "Acme R3"}) EXPECT_EQ(RolesNamed(role), 0u);
  for (const char* nss : {"solutions_add_on_instance", "solutions_add_on_request",
                          "solutions_add_on_task", "solutions_add_on_saga"}) {
    EXPECT_TRUE(records_.Stored(nss).empty()) << nss;
  }
}

INSTANTIATE_TEST_SUITE_P(EachKind, KilledDeleteTest,
                         ::testing::Values(DeleteKillCase{"ElementPreDelete", "pre2"},
                                           DeleteKillCase{"FirstRoleRemovalHeld", ""}),
                         [](const ::testing::TestParamInfo<DeleteKillCase>& info) {
                           return info.param.name;
                         });

// The same kill, with the real `cancel instance` afterwards: it finds the dead run's request
// standing still and finishes it, so the rerun resumes under a request of its own.
class CancelledCreateTest : public InstanceCommandTest {
 protected:
  CancelledCreateTest() : InstanceCommandTest(ActionSetup{"pre2"}) {}
};

TEST_F(CancelledCreateTest, AKilledCreationCancelledByTheCommandResumesUnderANewRequest) {
  ProcessResult first = Create();
  ASSERT_EQ(first.signal, SIGKILL) << first.out << first.err;
  ProcessResult cancel = Zandrel(InstanceArgs("cancel", true));
  ASSERT_EQ(cancel.exit_code, 0) << cancel.out << cancel.err;
  SimJson instance = records_.Instance();
  EXPECT_EQ(instance["status"], "FAILED");
  EXPECT_EQ(instance["requests"].back()["error"], "operation cancelled by user");

  ProcessResult again = Create();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_THAT(Steps(again.out),
              ElementsAreArray(std::vector<std::string>(kCreation.begin() + 2, kCreation.end())));
  ExpectCreatedOnce();
  std::vector<std::string> requests;
  for (const auto& r : records_.Stored("solutions_add_on_request"))
    requests.push_back(r["entity"]["status"]);
  EXPECT_THAT(requests, ElementsAre("error", "success"));
}

}  // namespace
}  // namespace zandrel::tests
