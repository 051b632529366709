// `create instance`, `upgrade`, `rollback` and `delete instance` of an add-on made of the
// defined-entity and defined-entity instance kinds: the binary against ostrane-sim, with runs
// killed (SIGKILL) while the server holds one of their requests, then run again.
#include <string>

#include "tests/e2e/kind_addon_env.hpp"

namespace zandrel::tests {
namespace {

// The last three parts are vendor, nss and version, so this id must stay in step with
// ModelType("1.0.0") and with the same three values in the box element of the manifest.
constexpr const char* kModelType = "urn:tarvex:type:acme:model:1.0.0";
// The type uses this id for both hooks and for its access control. It names the `setup` behavior
// that b-model.json declares, so renaming one means renaming the other.
constexpr const char* kSetup = "urn:tarvex:behavior-interface:setup:acme:model:1.0.0";

// `policies`: YAML put before the inputs (an upgrade policy).
std::string ModelManifest(const std::string& policies = "") {
  // The policies are joined directly to `inputs:`, so a non-empty argument has to end in a
  // newline. The default of `keeper-password` must equal the password Prepare gives the user. The
  // box takes its name from the instance: for instance `prod` it becomes `box-prod`, the name
  // ExpectModelInstalled looks for.
  return policies + R"(inputs:
  - name: label
    type: String
    title: Label
    description: The box's label
    default: blue
  - name: keeper-password
    type: String
    title: Keeper password
    description: The box owner's password
    default: pw-keeper
elements:
  - name: model
    type: defined-entity
  - name: box
    type: defined-entity-instance
    spec:
      name: "box-{{ instance `name` }}"
      vendor: acme
      nss: model
      version: 1.0.0
      entity:
        label: "{{ property `label` }}"
      owner:
        username: Keeper
        password: "{{ property `keeper-password` }}"
      accessControlRole: Console Access Only
)";
}

// Only the type's own version follows the argument. Interface, hooks and access control stay at
// 1.0.0, so types 1.0.0 and 1.1.0 share one interface and an upgrade adds none. The schema
// requires a non-empty `label`; main.json supplies "main" and the box gets the input's default
// "blue".
SimJson ModelType(const std::string& version) {
  return SimJson{
      {"name", "Model"},
      {"vendor", "acme"},
      {"nss", "model"},
      {"version", version},
      {"schema",
       {{"type", "object"},
        {"properties", {{"label", {{"type", "string"}, {"minLength", 1}}}}},
        {"required", {"label"}}}},
      {"interfaces", {"urn:tarvex:interface:acme:model:1.0.0"}},
      {"hooks", {{"PostCreate", kSetup}, {"PreDelete", kSetup}}},
      {"accessControls",
       {{{"behaviorId", kSetup}, {"accessLevelId", "urn:tarvex:accessLevel:FullControl"}}}}};
}

support::AddonFixtureOptions ModelAddon() {
  support::AddonFixtureOptions o;
  o.addon.manifest_extra = ModelManifest();
  auto& f = o.addon.files;
  // This has the same vendor, nss and version as the interface Prepare posts, so creation meets
  // one that already exists and records it as external instead of own.
  f["model/interfaces/a-shared.json"] = SimJson{
      {"name", "Shared"},
      {"vendor", "acme"},
      {"nss", "shared"},
      {"version", "1.0.0"}}.dump();
  // This interface is not prepared beforehand, so the add-on has to create it and it is recorded
  // as own. Its behavior does nothing when run, which lets the hooks run without side effects.
  f["model/interfaces/b-model.json"] =
      SimJson{
          {"name", "Model"},
          {"vendor", "acme"},
          {"nss", "model"},
          {"version", "1.0.0"},
          {"behaviors", {{{"name", "setup"}, {"execution", {{"type", "noop"}, {"id", "setup"}}}}}}}
          .dump();
  f["model/types/model.json"] = ModelType("1.0.0").dump();
  // No owner is given here, unlike for the box, so the tests expect this entity to belong to admin
  // in System.
  f["model/instances/main.json"] = SimJson{
      {"name", "main"},
      {"entityType", kModelType},
      {"entity", {{"label", "main"}}},
      {"accessControlRole",
       "Console Access Only"}}.dump();
  return o;
}

// The helpers are static and take the environment as an argument, so that a test can put a second,
// reference environment through the same steps as `env_`. Nothing is prepared by the constructor:
// a test calls Prepare before its first Create.
class DefinedEntityAddonTest : public ::testing::Test {
 protected:
  DefinedEntityAddonTest() : env_(ModelAddon()) {}

  // The interface the add-on uses exists beforehand; the landing-zone user Keeper owns the box.
  // `with_right`: Keeper's role holds the type's Edit right.
  static void Prepare(KindAddonEnv& env, bool with_right = true) {
    // The manifest spells the owner `Keeper` and the user here is `keeper`, so a passing creation
    // also shows that the owner is found despite the difference in case.
    env.control().Post("/__sim/users", {{"name", "keeper"},
                                        {"password", "pw-keeper"},
                                        {"org", kLandingZone},
                                        {"roles", {"Organization Administrator"}}});
    env.control().Post("/__sim/rde/interfaces", {{"name", "Shared"},
                                                 {"vendor", "acme"},
                                                 {"nss", "shared"},
                                                 {"version", "1.0.0"},
                                                 {"readonly", false}});
    if (with_right) GiveKeeperTheEditRight(env);
  }
  // The right is given by vendor and nss, without a version, and can be given before the type
  // exists: Prepare calls this ahead of the creation that installs the type.
  static void GiveKeeperTheEditRight(KindAddonEnv& env) {
    env.control().Post("/__sim/entityTypeRights", {{"vendor", "acme"},
                                                   {"nss", "model"},
                                                   {"name", "Model"},
                                                   {"role", "Organization Administrator"},
                                                   {"org", kLandingZone},
                                                   {"rights", {"Edit"}}});
  }

  // What the server holds of the add-on's model.
  static SimJson Summary(KindAddonEnv& env) {
    // Entities are described by name, state, owner, org and number of grants but not by id, so
    // summaries of two separate servers can be equal. Lists keep the order in which they were
    // read, and comparisons depend on it. A duplicate entity or a second grant changes the result.
    SimJson state = env.control().State();
    SimJson out = {{"types", SimJson::array()},
                   {"interfaces", SimJson::array()},
                   {"entities", SimJson::array()}};
    for (const auto& t : state["rde"]["types"]) {
      if (t["vendor"] == "acme") out["types"].push_back(t["id"]);
    }
    for (const auto& i : state["rde"]["interfaces"]) {
      if (i["vendor"] == "acme") out["interfaces"].push_back(i["id"]);
    }
    for (const auto& e : env.Stored("model")) {
      // Access controls are counted from this separate read of each entity, not from the listing.
      SimJson stored = env.control().Get("/__sim/rde/entities/" + e["id"].get<std::string>());
      out["entities"].push_back({{"name", e["name"]},
                                 {"state", e["state"]},
                                 {"owner", e["owner"]["name"]},
                                 {"org", e["org"]["name"]},
                                 {"grants", stored["access_controls"].size()}});
    }
    out["records"] = SimJson(env.Records());
    out["status"] = env.Status();
    return out;
  }

  KindAddonEnv env_;
};

// What an uninterrupted creation leaves.
void ExpectModelInstalled(const SimJson& summary) {
  EXPECT_EQ(summary["status"], "READY");
  EXPECT_EQ(summary["types"], SimJson::array({kModelType}));
  // The shared interface comes first because Prepare made it before the add-on ran.
  EXPECT_EQ(summary["interfaces"], SimJson::array({"urn:tarvex:interface:acme:shared:1.0.0",
                                                   "urn:tarvex:interface:acme:model:1.0.0"}));
  EXPECT_EQ(summary["entities"], SimJson::parse(R"([
              {"name": "main", "state": "RESOLVED", "owner": "admin", "org": "System", "grants": 1},
              {"name": "box-prod", "state": "RESOLVED", "owner": "keeper", "org": "solutions",
               "grants": 1}])"));
  // `external` marks what the instance uses but did not create. Deletion leaves it in place, while
  // the `own` objects go.
  EXPECT_EQ(summary["records"], SimJson::array({"box-prod own", "interface:acme:model:1.0.0 own",
                                                "interface:acme:shared:1.0.0 external", "main own",
                                                "type:acme:model:1.0.0 own"}));
}

TEST_F(DefinedEntityAddonTest, AKilledCreationRerunEndsAsAnUninterruptedOne) {
  // The reference has an environment of its own, so the killed run starts from a server without
  // any of its objects.
  KindAddonEnv reference(ModelAddon());
  Prepare(reference);
  ProcessResult r = reference.Create();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson expected = Summary(reference);
  ExpectModelInstalled(expected);
  // Both entities ran their PostCreate hook in the creation task, which the run waited for.
  EXPECT_THAT(support::LogMessages(r.out, "error"), ::testing::IsEmpty());

  // Killed while the server holds the creation of entity "main"; the server still makes it.
  Prepare(env_);
  env_.CreateKilledAt(
      {{"method", "POST"},
       {"path", "/cloudapi/1\\.0\\.0/entityTypes/urn:tarvex:type:acme:model:1\\.0\\.0"},
       {"hold", true},
       {"count", 1}});
  // The run is dead by now but its request is not, so the test waits until the entity exists. The
  // retry then has to cope with a "main" that the killed run never saw confirmed; making another
  // would add an entry to the summary.
  ASSERT_TRUE(env_.AwaitEntity("model", "main"));
  env_.CancelAndRetry();
  EXPECT_EQ(Summary(env_), expected);
}

TEST_F(DefinedEntityAddonTest, AnOwnerWithoutTheTypesRightFailsUntilGivenItAndDeleteRemovesAll) {
  Prepare(env_, /*with_right=*/false);
  ProcessResult r = env_.Create();
  ASSERT_NE(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out + r.err, HasSubstr("[Model: Edit]"));
  // The failed instance stays on the server, which is what Retry works on once the right is given.
  EXPECT_EQ(env_.Instance()["status"], "FAILED");

  GiveKeeperTheEditRight(env_);
  ProcessResult again = env_.Retry();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  ExpectModelInstalled(Summary(env_));

  ProcessResult removed = env_.Delete();
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  // Both entities went with their PreDelete hook; the pre-existing interface stays.
  size_t hooked = 0;
  // Reading from entry 0 covers the whole test, so the count of two also rules out an entity
  // deleted with hooks during the failed creation or its retry.
  for (const auto& d : env_.control().Journal(0, "/cloudapi/1\\.0\\.0/entities/.*", "DELETE")) {
    if (d["query"] == "invokeHooks=true") ++hooked;
  }
  EXPECT_EQ(hooked, 2u);
  SimJson summary = Summary(env_);
  EXPECT_EQ(summary["types"], SimJson::array());
  EXPECT_EQ(summary["interfaces"], SimJson::array({"urn:tarvex:interface:acme:shared:1.0.0"}));
  EXPECT_EQ(summary["entities"], SimJson::array());
  EXPECT_TRUE(env_.Instance().is_null());
}

TEST_F(DefinedEntityAddonTest, AFailedResolveIsRetriedWithOneEntityGrantedOnce) {
  Prepare(env_);
  // With a count of 1 only the first resolve is refused, after its entity has been created; the
  // retry's resolves go through.
  env_.control().AddFault(
      {{"method", "POST"},
       {"path", "/cloudapi/1\\.0\\.0/entities/urn:tarvex:entity:acme:model:.*/resolve"},
       {"status", 400},
       {"count", 1}});
  ProcessResult r = env_.Create();
  ASSERT_NE(r.exit_code, 0) << r.out;
  EXPECT_EQ(env_.Instance()["status"], "FAILED") << r.out << r.err;
  ProcessResult again = env_.Retry();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  ExpectModelInstalled(Summary(env_));
}

// Version 1.1.0 of the add-on adds version 1.1.0 of the type.
void ToModel11(KindAddonEnv& env) {
  // The file is added beside model.json, so the new version of the add-on carries both types. The
  // box element still names 1.0.0.
  env.fixture().addon().WriteFile("model/types/model-11.json", ModelType("1.1.0").dump());
  env.fixture().addon().Rewrite("1.1.0", ModelManifest(kUpgradesFrom10));
}

TEST_F(DefinedEntityAddonTest, UpgradeAddsTheTypeVersionAndDeleteRemovesBoth) {
  Prepare(env_);
  ProcessResult r = env_.Create();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ToModel11(env_);
  ProcessResult up = env_.Upgrade();
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  SimJson summary = Summary(env_);
  EXPECT_EQ(summary["status"], "READY");
  EXPECT_EQ(summary["types"], SimJson::array({kModelType, "urn:tarvex:type:acme:model:1.1.0"}));
  // Type 1.0.0 stays the instance's own; the commit drops the record of the add-on's entity.
  EXPECT_EQ(summary["records"],
            SimJson::array({"box-prod own", "interface:acme:model:1.0.0 own",
                            "interface:acme:shared:1.0.0 external", "type:acme:model:1.0.0 own",
                            "type:acme:model:1.1.0 own"}));

  ProcessResult removed = env_.Delete();
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  summary = Summary(env_);
  EXPECT_EQ(summary["types"], SimJson::array());
  EXPECT_EQ(summary["interfaces"], SimJson::array({"urn:tarvex:interface:acme:shared:1.0.0"}));
  EXPECT_EQ(summary["entities"], SimJson::array());
  EXPECT_TRUE(env_.Instance().is_null());
}

TEST_F(DefinedEntityAddonTest, AFailedUpgradeRolledBackRemovesOnlyTheNewTypeVersion) {
  Prepare(env_);
  ProcessResult r = env_.Create();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Taken before the upgrade, this is the state the rollback has to restore, records and status
  // included.
  SimJson created = Summary(env_);
  ToModel11(env_);
  // The box element's look-up, after the model element's type pass, fails.
  env_.control().AddFault({{"method", "GET"},
                           {"path", "/cloudapi/1\\.0\\.0/entities/types/acme/model/1\\.0\\.0"},
                           {"status", 400},
                           {"count", 1}});
  // The fault was set only after the creation had finished, so it can't be used up by a look-up of
  // that run.
  ProcessResult up = env_.Upgrade();
  ASSERT_NE(up.exit_code, 0) << up.out;
  // The new type is already on the server when the upgrade fails, so the rollback really has
  // something to remove.
  EXPECT_EQ(Summary(env_)["types"],
            SimJson::array({kModelType, "urn:tarvex:type:acme:model:1.1.0"}));

  ProcessResult back = env_.Rollback();
  ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
  // The whole summary is compared, so the record `main own`, which a completed upgrade drops, must
  // be there as well.
  EXPECT_EQ(Summary(env_), created);
  ExpectModelInstalled(created);
}

}  // namespace
}  // namespace zandrel::tests
