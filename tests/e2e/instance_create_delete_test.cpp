// `create instance` and `delete instance` with an encryption key: the binary against
// ostrane-sim, a signed add-on of three roles whose triggers are real action executables.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/action_script.hpp"
#include "tests/support/addon_fixture.hpp"

namespace zandrel::tests {
namespace {

using support::ActionScript;
using support::AddonFixture;
using support::ProcessResult;
using support::SimJson;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An action that logs "action <name>" and then does what `then` says.
void AddAction(support::AddonSpec& spec, const std::string& name, const ActionScript& then = {}) {
  spec.files[name + "/linux"] = support::ScriptedActionBytes();
  spec.executables.insert(name + "/linux");
  spec.files[name + "/script"] =
      ActionScript().Out("log:{\"level\":\"info\",\"msg\":\"action " + name + "\"}\n").Text() +
      then.Text();
}

std::string Role(const std::string& element, const std::string& role, const std::string& pre,
                 const std::string& post) {
  std::string out = "  - name: " + element +
                    "\n"
                    "    type: role\n"
                    "    spec:\n"
                    "      name: " +
                    role +
                    "\n"
                    "      description: Role of the add-on\n"
                    "      systemScope: true\n"
                    "      rights: [\"Catalog: Publish\"]\n";
  if (!pre.empty()) {
    out += "    triggers:\n      - event: PreCreate\n        action: " + pre +
           "\n      - event: PostCreate\n        action: " + post +
           "\n      - event: PreDelete\n        action: " + pre +
           "\n      - event: PostDelete\n        action: " + post + "\n";
  }
  return out;
}

support::AddonFixtureOptions Options() {
  support::AddonFixtureOptions o;
  o.addon.manifest_extra = "description: Backups.\n" + std::string(support::kDefaultAddonInputs) +
                           "triggers:\n"
                           "  - event: PreCreate\n    action: pre\n"
                           "  - event: PostCreate\n    action: post\n"
                           "  - event: PreDelete\n    action: pre\n"
                           "  - event: PostDelete\n    action: post\n"
                           "  - event: OnError\n    action: onerr\n"
                           "elements:\n" +
                           Role("r1", "Acme R1", "", "") + Role("r2", "Acme R2", "pre2", "post2") +
                           Role("r3", "Acme R3", "", "");
  AddAction(o.addon, "pre");
  AddAction(o.addon, "post");
  AddAction(o.addon, "pre2");
  AddAction(o.addon, "post2");
  AddAction(o.addon, "onerr");
  return o;
}

class InstanceCommandTest : public ::testing::Test {
 protected:
  InstanceCommandTest() : env_(ZANDREL_BIN, Options()) { env_.TrustVendor(); }

  ProcessResult Zandrel(std::vector<std::string> args) {
    support::RunOptions options;
    options.env["ZANDREL_TEST_CLOCK_SCALE"] = "0.01";
    options.timeout = std::chrono::seconds(120);
    args.insert(args.end(), {"--log-format", "json"});
    return env_.Run(std::move(args), options);
  }
  ProcessResult Create(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"create", "instance",         "--name",
                                     "prod",   "--encryption-key", "k-0815"};
    args.insert(args.end(), more.begin(), more.end());
    return Zandrel(args);
  }
  ProcessResult Delete() {
    return Zandrel({"delete", "instance", "--name", "prod", "--encryption-key", "k-0815"});
  }

  // Someone else made a role of the second element's name: its creation fails. Answers the
  // role's id.
  std::string PlantForeignSecondRole() {
    return env_.control().Post("/__sim/roles", {{"name", "Acme R2"}})["id"];
  }
  void RemoveForeignRole(const std::string& id) { env_.control().Delete("/__sim/roles/" + id); }

  // Stored entities of a type namespace, in store order.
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
  SimJson Instance() {
    auto found = Stored("solutions_add_on_instance");
    return found.empty() ? SimJson() : found.front()["entity"];
  }
  // The roles the instance records as made by its elements.
  std::vector<std::string> RoleNames() {
    std::vector<std::string> out;
    SimJson instance = Instance();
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
    std::vector<std::string> steps;
    for (const auto& msg : support::LogMessages(out, "info")) {
      if (msg.rfind("action ", 0) == 0 || msg.rfind("Realizing ", 0) == 0 ||
          msg.rfind("Deleting ", 0) == 0) {
        steps.push_back(msg);
      }
    }
    return steps;
  }

  AddonFixture env_;
};

TEST_F(InstanceCommandTest, CreateRunsElementsInsideTriggersAndARerunChangesNothing) {
  ProcessResult r = Create();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(Steps(r.out),
              ElementsAre("action pre", "Realizing r1 (Role)", "action pre2", "Realizing r2 (Role)",
                          "action post2", "Realizing r3 (Role)", "action post"));
  SimJson instance = Instance();
  EXPECT_EQ(instance["status"], "READY");
  EXPECT_EQ(instance["elements"].size(), 3u);
  EXPECT_THAT(RoleNames(), ::testing::UnorderedElementsAre("Acme R1", "Acme R2", "Acme R3"));
  EXPECT_TRUE(Stored("solutions_add_on_saga").empty());
  auto requests = Stored("solutions_add_on_request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["entity"]["status"], "success");

  SimJson before = Stored("solutions_add_on_instance").front();
  ProcessResult again = Create();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_THAT(support::LogMessages(again.out, "info"),
              ::testing::Contains("Solution instance already exist"));
  EXPECT_EQ(Stored("solutions_add_on_instance").front()["etag"], before["etag"]);
  EXPECT_EQ(Stored("solutions_add_on_request").size(), 1u);
  EXPECT_TRUE(Steps(again.out).empty());
}

TEST_F(InstanceCommandTest, FailureAtSecondElementRunsOnErrorAndARerunSkipsTheFirst) {
  std::string foreign = PlantForeignSecondRole();
  ProcessResult r = Create();
  ASSERT_NE(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.err + r.out, HasSubstr("Acme R2 already exist"));
  EXPECT_THAT(Steps(r.out), ::testing::Contains("action onerr"));
  SimJson instance = Instance();
  EXPECT_EQ(instance["status"], "FAILED");
  EXPECT_EQ(instance["requests"].back()["status"], "FAILED");
  bool r2_failed = false;
  for (const auto& e : instance["elements"]) {
    if (e["name"] == "r2") r2_failed = e["status"] == "FAILED";
  }
  EXPECT_TRUE(r2_failed) << instance.dump();
  EXPECT_EQ(Stored("solutions_add_on_request").back()["entity"]["status"], "error");

  // The rerun with the same inputs does not create r1 again.
  RemoveForeignRole(foreign);
  ProcessResult again = Create();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_THAT(Steps(again.out), ::testing::Not(::testing::Contains("Realizing r1 (Role)")));
  EXPECT_THAT(Steps(again.out), ::testing::Contains("Realizing r2 (Role)"));
  EXPECT_EQ(Instance()["status"], "READY");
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
  EXPECT_TRUE(Stored("solutions_add_on_instance").empty());
  EXPECT_TRUE(Stored("solutions_add_on_request").empty());
  EXPECT_TRUE(Stored("solutions_add_on_task").empty());
  EXPECT_TRUE(Stored("solutions_add_on_saga").empty());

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
  EXPECT_TRUE(Stored("solutions_add_on_instance").empty());
  EXPECT_TRUE(Stored("solutions_add_on_request").empty());
}

}  // namespace
}  // namespace zandrel::tests
