// Trigger activities against the simulator, with the scripted test action as the add-on's
// action executables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "analytics/collector_test_fixture.hpp"
#include "engine/context_test_fixture.hpp"
#include "engine/triggers.hpp"
#include "instance/saga/saga.hpp"
#include "tests/support/action_script.hpp"

namespace zandrel::engine {

namespace {

namespace fs = std::filesystem;
using testing::ContextSimTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SimJson;
using ::testing::StartsWith;
using tests::support::ActionScript;

// Each test gets a fresh simulator context and puts real executables into the add-on directory. An
// action leaves the context it received in inputs/<name>.json, so a test can read what reached it
// through ContextOf, or conclude from a missing file that it never ran.
class TriggersTest : public ContextSimTest {
 protected:
  void SetUp() override {
    ContextSimTest::SetUp();
    // Actions are real processes: their deadlines need a clock that moves by itself.
    fake_clock_ = utils::SetClock(std::make_shared<utils::RealClock>());
    inputs_dir_ = fs::path(addon_->path()) / "inputs";
    // Contexts left by an earlier test would make the checks for absent files misleading.
    fs::remove_all(inputs_dir_);
    fs::create_directories(inputs_dir_);
  }
  void TearDown() override {
    // The clock goes back before the base class tears down, so that part sees the clock it started
    // with.
    utils::SetClock(fake_clock_);
    for (const auto& action : installed_) fs::remove_all(fs::path(addon_->path()) / action);
    ContextSimTest::TearDown();
  }

  // Installs an action that first copies its context to inputs/<name>.json.
  void Action(const std::string& name, const ActionScript& then = {}) {
    // Noted before anything is written, so TearDown also removes a half-installed action.
    installed_.push_back(name);
    fs::path dir = fs::path(addon_->path()) / name;
    tests::support::InstallScriptedAction(dir, ActionScript());
    // Replaces the empty script put there by the install. The temporary stream is closed at the
    // end of this statement, so the file is complete when the package is signed next.
    std::ofstream(dir / "script")
        << ActionScript().ReadInput(inputs_dir_ / (name + ".json")).Text() + then.Text();
    // An action runs only as a file of the verified package.
    addon_->Sign();
    // Comes after signing, so that the next integrity check judges the package with its new file.
    solution::detail::ResetIntegrityFlags();
  }
  // Gives the context of the latest run, as each run writes the same file. If the action never
  // ran, the text is empty and parse throws, which fails the test.
  SimJson ContextOf(const std::string& name) {
    std::ifstream in(inputs_dir_ / (name + ".json"));
    std::stringstream text;
    text << in.rdbuf();
    return SimJson::parse(text.str());
  }
  static solution::TriggerList Triggers(const std::string& event,
                                        std::vector<std::string> actions) {
    solution::TriggerList list;
    for (auto& a : actions) list.push_back({event, a, 1});
    return list;
  }
  // Runs one activity the way an operation does, in its own list.
  std::string RunActivity(Context& ctx, const ActivityPtr& activity) {
    // Going through a list rather than calling Run adds the task and the transaction-log entry
    // that several tests look for. An empty string means success, otherwise the error's text is
    // returned.
    try {
      ActivityList{activity}.Execute(ctx);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // One "operation:status" text per task of the request, the activity's own task and those opened
  // by action lines alike.
  std::vector<std::string> Tasks(Context& ctx) {
    std::vector<std::string> out;
    for (const auto& t : ctx.request->GetTasks()) out.push_back(t->Operation() + ":" + t->Status());
    return out;
  }

  // The clock that was in place before SetUp, as returned by SetClock; TearDown puts it back.
  std::shared_ptr<utils::Clock> fake_clock_;
  fs::path inputs_dir_;
  std::vector<std::string> installed_;
};

// Checks only what the builders decide; no action runs, so none is installed.
TEST_F(TriggersTest, SelectionIdentifiersAndProgressTexts) {
  auto ctx = Load("ids");
  solution::TriggerList triggers = Triggers("PreCreate", {"a"});
  triggers.push_back({"PostCreate", "b", 0});
  // No PreDelete trigger in the list: the builder gives null, not an empty activity.
  EXPECT_EQ(BuildPreludeTriggersActivity(*ctx, triggers, "PreDelete", nullptr, "/create"), nullptr);
  auto global = BuildPreludeTriggersActivity(*ctx, triggers, "PreCreate", nullptr, "/create");
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(global->GetIdentifier(), "/create/prelude");
  EXPECT_EQ(global->GetOperation(), "Executing global 'pre-create' action");
  // Element triggers: the caller's identifier plus "/element/<name>", and the kind's friendly
  // name in the progress text (the type as written for a kind nobody registered).
  struct ElementCase {
    std::string type;
    std::string operation;
  };
  for (const ElementCase& c : std::vector<ElementCase>{
           {"role", "Executing post-create actions for db (Role)"},
           {"rights-bundle", "Executing post-create actions for db (Rights Bundle)"},
           {"no-such-kind", "Executing post-create actions for db (no-such-kind)"}}) {
    solution::Element element;
    element.name = "db";
    element.type = c.type;
    auto for_element =
        BuildPostEventTriggersActivity(*ctx, triggers, "PostCreate", &element, "/create");
    ASSERT_NE(for_element, nullptr);
    EXPECT_EQ(for_element->GetIdentifier(), "/create/prologue/element/db");
    EXPECT_EQ(for_element->GetOperation(), c.operation);
    // The same list yields the PreCreate trigger now, which shows that the selection goes by event
    // alone and the element only changes the names.
    auto prelude = BuildPreludeTriggersActivity(*ctx, triggers, "PreCreate", &element, "/create");
    EXPECT_EQ(prelude->GetIdentifier(), "/create/prelude/element/db");
    // Reuses the kind from the expected text: for "... for db (Role)" the part after the
    // parenthesis is "Role)", which completes the pre-create wording.
    EXPECT_EQ(prelude->GetOperation(), "Executing pre-create actions for db (" +
                                           c.operation.substr(c.operation.find('(') + 1));
  }
  auto op = BuildTriggerOperationsActivity(*ctx, Triggers("OnOperation", {"x"}), "OnOperation",
                                           nullptr, "/invoke");
  EXPECT_EQ(op->GetIdentifier(), "/invoke/operation");
  // No element and the event OnOperation: the text drops the word "global".
  EXPECT_EQ(op->GetOperation(), "Executing 'on-operation' action");
  auto on_error = BuildOnErrorTriggersActivity(*ctx, Triggers("OnError", {"x", "y"}), "/create",
                                               errors::New("boom").node());
  EXPECT_EQ(on_error->GetIdentifier(), "/create/error");
  EXPECT_EQ(std::dynamic_pointer_cast<TriggersActivity>(on_error)->Triggers().size(), 2u);
}

// Shows that the context is rebuilt between two actions of one activity, and that a secure value
// is encrypted at rest but readable for the next action.
TEST_F(TriggersTest, PropertiesReachLaterTriggersAndSecureOnesAreStoredEncrypted) {
  auto ctx = Created("props");
  // The "property:" and "output:" lines both set properties; only the second is marked secure.
  Action("first", ActionScript()
                      .Out("property:{\"name\":\"db.host\",\"value\":\"10.0.0.9\"}\n")
                      .Out("output:{\"name\":\"db.pass\",\"value\":\"s3cr%t\",\"secure\":true}\n")
                      .Out("log:{\"msg\":\"set up\",\"level\":\"info\",\"step\":1}\n"));
  Action("second");
  auto activity = BuildPreludeTriggersActivity(*ctx, Triggers("PreCreate", {"first", "second"}),
                                               "PreCreate", nullptr, "/create");
  EXPECT_EQ(RunActivity(*ctx, activity), "");

  SimJson first = ContextOf("first");
  SimJson second = ContextOf("second");
  EXPECT_EQ(first["instanceName"], "props");
  EXPECT_EQ(first["event"], "PreCreate");
  EXPECT_EQ(first["operation"], "CREATE");
  EXPECT_EQ(first["element"], "");
  EXPECT_EQ(first["transaction"], SimJson::object());
  EXPECT_FALSE(first.contains("error"));
  // The first context was written before the action printed anything.
  EXPECT_FALSE(first["properties"].contains("db.host"));
  EXPECT_EQ(second["properties"]["db.host"], "10.0.0.9");
  EXPECT_EQ(second["properties"]["db.pass"], "s3cr%t");
  for (const auto& [key, value] : second["properties"].items()) {
    EXPECT_THAT(key, ::testing::Not(StartsWith("__zandrel_")));
  }
  EXPECT_EQ(second["ostrane"]["host"], "127.0.0.1");
  EXPECT_EQ(second["ostrane"]["accessToken"], client_->AccessToken());
  EXPECT_EQ(second["manifest"]["vendor"], ctx->manifest->vendor);
  EXPECT_TRUE(second["manifest"].contains("tags"))
      << second["manifest"].dump();  // empty fields included
  EXPECT_EQ(second["instanceCount"], 1);
  EXPECT_EQ(second["logging"]["format"], "text");

  // Read from the server's record, not from the context, to see what was really saved: the secure
  // value carries a prefix instead of its plain text.
  SimJson stored = Stored(ctx->entity_instance->Identifier())["entity"]["properties"];
  EXPECT_EQ(stored["db.host"], "10.0.0.9");
  EXPECT_THAT(stored["db.pass"].get<std::string>(), StartsWith("secure@"));
}

TEST_F(TriggersTest, FailingActionKeepsItsEarlierPropertiesAndFailsTheActivity) {
  auto ctx = Created("fails");
  // Sets a property, then fails: the save and the failure must both come through.
  Action("broken", ActionScript()
                       .Out("property:{\"name\":\"stage\",\"value\":\"half\"}\n")
                       .Err("disk full\n")
                       .Exit(2));
  Action("never");
  auto activity = BuildPreludeTriggersActivity(*ctx, Triggers("PreCreate", {"broken", "never"}),
                                               "PreCreate", nullptr, "/create");
  std::string err = RunActivity(*ctx, activity);
  EXPECT_THAT(err, StartsWith("failed to execute trigger broken: exit status 2"));
  EXPECT_THAT(err, HasSubstr("disk full"));
  // The first failure ends the loop, so the second action never wrote its context.
  EXPECT_FALSE(fs::exists(inputs_dir_ / "never.json"));
  // ExecuteTrigger saves changed properties before it throws.
  EXPECT_EQ(Stored(ctx->entity_instance->Identifier())["entity"]["properties"]["stage"], "half");
}

TEST_F(TriggersTest, TaskLinesMakeChildTasksAndTransactionLinesMergeIntoTheHead) {
  auto ctx = Created("tasks");
  // Task lines come as JSON or as bare text; both name a task. The second one closes the first,
  // and the end of the run closes the second.
  Action("worker", ActionScript()
                       .Out("task:{\"operation\":\"step one\"}\n")
                       .Out("transaction:{\"disk\":\"d-1\"}\n")
                       .Out("task:step two\n")
                       .Out("transaction:{\"vm\":\"v-1\"}\n"));
  auto activity = BuildPostEventTriggersActivity(*ctx, Triggers("PostCreate", {"worker"}),
                                                 "PostCreate", nullptr, "/create");
  EXPECT_EQ(RunActivity(*ctx, activity), "");
  // Three tasks: the activity's own and one for each task line. Their order is not part of the
  // check.
  EXPECT_THAT(Tasks(*ctx),
              ::testing::UnorderedElementsAre("Executing global 'post-create' action:success",
                                              "step one:success", "step two:success"));
  // Loaded anew, so the check covers the stored log and not the copy in memory.
  auto log =
      instance::saga::LoadTransaction(client_, ctx->manifest->vendor, ctx->manifest->name, "tasks");
  auto entry = log->GetLog("/create/prologue");
  // Had the second line replaced the data, "disk" would be gone.
  EXPECT_EQ(entry->GetData(), (json::Json{{"disk", "d-1"}, {"vm", "v-1"}}));
}

TEST_F(TriggersTest, WithoutTransactionLogTransactionLinesAreIgnored) {
  auto ctx = Created("nolog");
  // Without a log the OnTransactionLog callback is not set, so the line is dropped without an
  // error.
  ctx->transaction.reset();
  Action("writer", ActionScript().Out("transaction:{\"x\":1}\n"));
  auto activity = BuildPreludeTriggersActivity(*ctx, Triggers("PreCreate", {"writer"}), "PreCreate",
                                               nullptr, "/create");
  EXPECT_EQ(RunActivity(*ctx, activity), "");
  EXPECT_EQ(ContextOf("writer")["transaction"], SimJson::object());
}

TEST_F(TriggersTest, OnErrorGetsTheErrorAndOnOperationInputsWin) {
  auto ctx = Created("events");
  ctx->properties->Set("size", 1);
  ctx->inputs.Set("size", 42);
  Action("report");
  auto on_error = BuildOnErrorTriggersActivity(*ctx, Triggers("OnError", {"report"}), "/create",
                                               errors::New("creation failed").node());
  EXPECT_EQ(RunActivity(*ctx, on_error), "");
  EXPECT_EQ(ContextOf("report")["error"], "creation failed");
  // Inputs are merged for OnOperation only, so OnError shows the stored 1.
  EXPECT_EQ(ContextOf("report")["properties"]["size"], 1);

  auto op = BuildTriggerOperationsActivity(*ctx, Triggers("OnOperation", {"report"}), "OnOperation",
                                           nullptr, "/invoke");
  EXPECT_EQ(RunActivity(*ctx, op), "");
  // The second run overwrote the file, so this is the OnOperation context: the input 42 hides the
  // stored 1.
  EXPECT_EQ(ContextOf("report")["properties"]["size"], 42);
  EXPECT_FALSE(ContextOf("report").contains("error"));
}

TEST_F(TriggersTest, InternalPropertiesAreRefusedAndTheKeyStillOpensTheInstance) {
  auto ctx = Created("locked");
  // Two lines to refuse, one with a reserved name and one with none, then a valid one that must
  // still be handled.
  Action("intruder", ActionScript()
                         .Out("property:{\"name\":\"__zandrel_encrypted__\",\"value\":\"x\"}\n")
                         .Out("property:{\"value\":\"no name\"}\n")
                         .Out("property:{\"name\":\"fine\",\"value\":1}\n"));
  auto activity = BuildPreludeTriggersActivity(*ctx, Triggers("PreCreate", {"intruder"}),
                                               "PreCreate", nullptr, "/create");
  std::string err = RunActivity(*ctx, activity);
  // Both refusals are in one text, the later one first with the earlier as its cause.
  EXPECT_THAT(err, HasSubstr("may not set property ''"));
  EXPECT_THAT(err, HasSubstr("may not set property '__zandrel_encrypted__'"));
  // Loading again needs the unchanged key check; an overwritten one would fail here.
  auto again = Load("locked");
  EXPECT_EQ(again->properties->Get("fine"), json::Json(1));
}

// A property or output line the tool cannot decode is not for it ("output: written"): it is
// ignored (with a warning that does not quote it) and the step goes on.
TEST_F(TriggersTest, UndecodablePropertyLinesAreIgnored) {
  auto ctx = Created("garbled");
  // One good line, then an object without its closing brace, an array and plain words. None of the
  // last three is a property.
  Action("garbler", ActionScript()
                        .Out("property:{\"name\":\"fine\",\"value\":1}\n")
                        .Out("property:{\"name\":\"pw\",\"value\":\"s3cr3t-9x\"\n")
                        .Out("output:[\"not\",\"a\",\"property\"]\n")
                        .Out("output: configuration written\n"));
  auto activity = BuildPreludeTriggersActivity(*ctx, Triggers("PreCreate", {"garbler"}),
                                               "PreCreate", nullptr, "/create");
  // The bad lines do not count as callback failures, so the result is success.
  EXPECT_EQ(RunActivity(*ctx, activity), "");
  auto properties = Load("garbled")->properties;
  EXPECT_EQ(properties->Get("fine"), json::Json(1));
  EXPECT_FALSE(properties->Get("pw"));
}

TEST_F(TriggersTest, RefusedLinesWithoutEndKeepTheStepsErrorSmall) {
  auto ctx = Created("refused");
  // 100010 characters, far over the 256 bytes of a name that a message shows.
  const std::string long_name = "__zandrel_" + std::string(100000, 'n');
  // 5001 refusals in all: one for the long name and 5000 for the empty one. Ten are kept, which
  // leaves 4991 for the count.
  Action("stubborn", ActionScript()
                         .Out("property:{\"name\":\"" + long_name + "\",\"value\":1}\n")
                         .Lines(false, 5000, "property:{\"name\":\"\",\"value\":1}"));
  auto activity = BuildPreludeTriggersActivity(*ctx, Triggers("PreCreate", {"stubborn"}),
                                               "PreCreate", nullptr, "/create");
  std::string err = RunActivity(*ctx, activity);
  // The first few refusals and a count of the rest; a name only as far as a message shows it.
  EXPECT_THAT(err, StartsWith("4991 more failures in handling the output of action stubborn were "
                              "left out: action stubborn may not set property ''"));
  // The long name was refused first, so it is among the ten kept.
  EXPECT_THAT(err, HasSubstr("may not set property '__zandrel_nnn"));
  EXPECT_THAT(err, HasSubstr(" bytes cut ...]'"));
  // Uncut, the one long name would already exceed this limit.
  EXPECT_LT(err.size(), 8192u);
}

// Compares a successful element run with a failed global run, as the two fill the report's parent
// fields in different ways.
TEST_F(TriggersTest, EachActionRunSendsATriggerExecuteReport) {
  auto recorder = std::make_shared<analytics::testing::RecordingCollector>();
  // The collector is shared by the whole process: set before the first run, and taken out below so
  // that later tests do not report to it.
  analytics::SetCollector(recorder);
  auto ctx = Created("reports");
  Action("fine");
  Action("bad", ActionScript().Err("no quota\n").Exit(3));
  const solution::Element& element = ctx->manifest->elements.Get("operators");
  auto for_element = BuildPreludeTriggersActivity(*ctx, Triggers("PreCreate", {"fine"}),
                                                  "PreCreate", &element, "/create");
  EXPECT_EQ(RunActivity(*ctx, for_element), "");
  auto global = BuildPostEventTriggersActivity(*ctx, Triggers("PostCreate", {"bad"}), "PostCreate",
                                               nullptr, "/create");
  EXPECT_THAT(RunActivity(*ctx, global), StartsWith("failed to execute trigger bad"));
  auto reports = recorder->Submitted();
  analytics::SetCollector(nullptr);

  std::vector<analytics::HexatronReport> triggers;
  for (const auto& r : reports) {
    if (r.operation.name == "trigger.execute") triggers.push_back(r);
  }
  ASSERT_EQ(triggers.size(), 2u);
  // Submission runs on background workers: order the reports by action.
  std::sort(triggers.begin(), triggers.end(),
            [](const auto& a, const auto& b) { return a.target->name > b.target->name; });
  // Names in descending order put "fine" ahead of "bad".
  const auto& ok = triggers[0];
  ASSERT_TRUE(ok.target.has_value());
  EXPECT_EQ(ok.target->name, "fine");
  EXPECT_EQ(ok.target->type, "PreCreate");
  EXPECT_EQ(ok.target->parent_name, "operators");
  EXPECT_EQ(ok.target->parent_type, "rights-bundle");
  EXPECT_EQ(ok.operation.status, "SUCCESS");
  EXPECT_EQ(ok.operation.error, "");
  EXPECT_EQ(ok.add_on.vendor, ctx->manifest->vendor);

  const auto& failed = triggers[1];
  ASSERT_TRUE(failed.target.has_value());
  EXPECT_EQ(failed.target->name, "bad");
  EXPECT_EQ(failed.target->type, "PostCreate");
  // A global trigger has the add-on itself as parent, in the form vendor.name-version.
  EXPECT_EQ(failed.target->parent_name, fmt::format("{}.{}-{}", ctx->manifest->vendor,
                                                    ctx->manifest->name, ctx->manifest->version));
  EXPECT_EQ(failed.target->parent_type, "add-on");
  EXPECT_EQ(failed.operation.status, "ERROR");
  // The report closes with the same chain that the activity throws, error output included.
  EXPECT_THAT(failed.operation.error, HasSubstr("failed to execute trigger bad"));
  EXPECT_THAT(failed.operation.error, HasSubstr("no quota"));
}

TEST_F(TriggersTest, ElementTriggersNameTheirElementInTheContextAndTheLog) {
  auto ctx = Created("element");
  Action("fine", ActionScript().Out("transaction:{\"made\":true}\n"));
  // Taken from the manifest, since ExecuteTrigger looks the element up there by name.
  const solution::Element& element = ctx->manifest->elements.Get("perms");
  auto activity = BuildPreludeTriggersActivity(*ctx, Triggers("PreCreate", {"fine"}), "PreCreate",
                                               &element, "/create");
  EXPECT_EQ(RunActivity(*ctx, activity), "");
  EXPECT_EQ(ContextOf("fine")["element"], "perms");
  // The transaction-log entry is keyed by the element's identifier.
  auto log = instance::saga::LoadTransaction(client_, ctx->manifest->vendor, ctx->manifest->name,
                                             "element");
  auto entry = log->GetLog("/create/prelude/element/perms");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->GetData(), (json::Json{{"made", true}}));
}

// Key order aside: the action's context arrives with its keys sorted.
nlohmann::json Unordered(const SimJson& value) { return nlohmann::json::parse(value.dump()); }

TEST_F(TriggersTest, OrganizationAndFirstDataCenterReachTheAction) {
  auto ctx = Created("org");
  Action("look");
  int runs = 0;
  auto run = [&] {
    // A prefix per run: a finished log entry would skip the activity.
    auto activity = BuildPreludeTriggersActivity(*ctx, Triggers("PreCreate", {"look"}), "PreCreate",
                                                 nullptr, "/create" + std::to_string(runs++));
    EXPECT_EQ(RunActivity(*ctx, activity), "");
    return ContextOf("look");
  };
  ctx->organization.reset();
  SimJson none = run();
  EXPECT_FALSE(none.contains("organization"));
  EXPECT_FALSE(none.contains("dataCenter"));

  solution::org::Organization org;
  org.id = "urn:org:7";
  org.name = "solutions";
  // A copy goes into the context, so the data centers added to `org` below need a second
  // assignment.
  ctx->organization = org;
  SimJson without_dc = run();
  EXPECT_EQ(
      Unordered(without_dc["organization"]),
      Unordered(SimJson{{"id", "urn:org:7"}, {"name", "solutions"}, {"href", ""}, {"type", ""}}));
  EXPECT_FALSE(without_dc.contains("dataCenter"));

  solution::org::DataCenter first;
  first.id = "dc-1";
  first.name = "east";
  first.is_default = true;
  first.capabilities = {"gpu"};
  first.networks = {{"net-1", "front", {}, true}};
  first.network_manager_id = "nm-1";
  // Listed second, so nothing of it may appear in the context.
  solution::org::DataCenter second;
  second.id = "dc-2";
  second.name = "west";
  org.data_centers = {first, second};
  ctx->organization = org;
  SimJson with_dc = run();
  // Every field of the first data centre, empty ones included.
  EXPECT_EQ(Unordered(with_dc["dataCenter"]), Unordered(SimJson::parse(R"({
    "id": "dc-1", "name": "east", "isDefault": true, "capabilities": ["gpu"],
    "networks": [{"id": "net-1", "name": "front", "capabilities": [], "isDefault": true}],
    "storagePolicies": [], "computePolicies": [], "networkManagerId": "nm-1"})")))
      << with_dc["dataCenter"].dump();
}

TEST_F(TriggersTest, ElementTriggerOfAnUnknownElementFails) {
  auto ctx = Created("ghost");
  // Names an element that the manifest does not declare. Building works, since the builder does
  // not look it up; the run fails.
  solution::Element element;
  element.name = "ghost";
  element.type = "rde";
  Action("a");
  auto activity = BuildPreludeTriggersActivity(*ctx, Triggers("PreCreate", {"a"}), "PreCreate",
                                               &element, "/create");
  EXPECT_THAT(RunActivity(*ctx, activity), HasSubstr("element ghost does not exist"));
  EXPECT_FALSE(fs::exists(inputs_dir_ / "a.json"));
}

TEST_F(TriggersTest, ActionThatEndsTheSessionIsNamed) {
  auto ctx = Created("jwt");
  std::string token = Control().Post("/__sim/tokens",
                                     {{"kind", "access"}, {"user", osn::testing::kAdmin}})["token"];
  osn::ClientConfig config = Config();
  // With only a token and no credentials the client cannot log in again, so an ended session stays
  // ended; the assertion below makes sure of it.
  config.username.clear();
  config.password.clear();
  config.auth_token = token;
  ctx->client = Connect(config);
  ASSERT_FALSE(ctx->client->CanRenewAccessToken());
  // Two files steer the action: it writes its pid once it runs and then waits for "go", which
  // holds it open while the session is ended.
  fs::path pid = inputs_dir_ / "sleeper.pid";
  fs::path go = inputs_dir_ / "go";
  Action("sleeper", ActionScript().Pid(pid).WaitFile(go));
  auto activity = BuildPreludeTriggersActivity(*ctx, Triggers("PreCreate", {"sleeper"}),
                                               "PreCreate", nullptr, "/create");
  std::string err;
  // On a thread of its own, because the activity blocks until the action ends and the test has to
  // act in between.
  std::thread run([&] { err = RunActivity(*ctx, activity); });
  // Waits for the action to be running. By then the session check in BuildTriggerData has passed,
  // so it is the one after the run that fails.
  tests::support::ReadPidFile(pid);
  Control().Post("/__sim/sessions/expire", {{"token", token}});
  std::ofstream(go) << "go";
  // `err` may be read only after the join, as the thread writes it.
  run.join();
  // The action itself succeeded; the failure comes from ValidateSession after the run.
  EXPECT_THAT(err, HasSubstr("ostrane session was closed by action sleeper"));
}

TEST_F(TriggersTest, NoSessionNoAction) {
  auto ctx = Created("nosession");
  Action("a");
  ctx->client->CloseSession();
  auto activity = BuildPreludeTriggersActivity(*ctx, Triggers("PreCreate", {"a"}), "PreCreate",
                                               nullptr, "/create");
  std::string err;
  try {
    // Called directly, not through RunActivity, so that the text is the bare error of
    // BuildTriggerData.
    activity->Run();
  } catch (const std::exception& e) {
    err = e.what();
  }
  EXPECT_EQ(err, "not authenticated with ostrane");
  EXPECT_FALSE(fs::exists(inputs_dir_ / "a.json"));
}

}  // namespace
}  // namespace zandrel::engine
