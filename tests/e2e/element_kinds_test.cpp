// `create instance` and `delete instance` of add-ons made of the defined-entity, defined-entity
// instance, UI plugin, network policy and service kinds: the binary against ostrane-sim, with
// runs killed (SIGKILL) while the server holds one of their requests, then run again.
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/cipher.hpp"
#include "tests/e2e/lifecycle_addon.hpp"
#include "tests/support/addon_fixture.hpp"

namespace zandrel::tests {
namespace {

using support::AddonFixture;
using support::ProcessResult;
using support::SimJson;
using ::testing::HasSubstr;

// Organization of the simulator's landing zone: users are made in it, logins name it, and it shows
// up among the tenants when a manifest sets `solutionLandingZone: true`. Some expected JSON texts
// below spell it out as `solutions`, so a change here has to be made there too.
constexpr const char* kLandingZone = "solutions";

// One add-on, its simulator with a landing zone, and runs of the binary in its folder.
class Env {
 public:
  // The landing zone is posted in the body because control() needs a constructed fixture_. The
  // simulator's answer is kept in zone_, as the network tests take the data centre's id and its
  // network manager's id from it. Two Env objects in one test have separate simulators and add-on
  // folders, which is what lets a reference run stand beside a killed one.
  explicit Env(support::AddonFixtureOptions options) : fixture_(ZANDREL_BIN, std::move(options)) {
    fixture_.TrustVendor();
    zone_ = control().Post("/__sim/landing-zone", SimJson::object());
  }

  support::SimControl& control() { return fixture_.control(); }
  AddonFixture& fixture() { return fixture_; }
  const SimJson& zone() const { return zone_; }

  // Puts the verb first, then the fixed flags, then `more`. The instance name `prod` comes back in
  // expected names such as `box-prod` and `acme.backup-1.0.0-prod-svc`. The key has to equal kKey
  // further down, with which AccessAddonTest::Property decrypts what the binary stored.
  std::vector<std::string> Args(const std::string& verb, std::vector<std::string> more) const {
    std::vector<std::string> args = {verb,     "instance",     "--name", "prod", "--encryption-key",
                                     "k-0815", "--log-format", "json"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  static support::RunOptions Options() {
    support::RunOptions o;
    o.env["ZANDREL_TEST_CLOCK_SCALE"] = "0.01";
    o.timeout = std::chrono::seconds(120);
    return o;
  }
  ProcessResult Create(std::vector<std::string> more = {}) {
    return fixture_.Run(Args("create", std::move(more)), Options());
  }
  ProcessResult Delete() { return fixture_.Run(Args("delete", {}), Options()); }
  ProcessResult Retry() { return fixture_.Run(Args("retry", {}), Options()); }
  ProcessResult Upgrade(std::vector<std::string> more = {}) {
    return fixture_.Run(Args("upgrade", std::move(more)), Options());
  }
  ProcessResult Rollback() { return fixture_.Run(Args("rollback", {}), Options()); }
  ProcessResult Publish(std::vector<std::string> more) {
    return fixture_.Run(Args("publish", std::move(more)), Options());
  }
  // Finishes the operation of a run that was killed (its request no longer refreshed).
  ProcessResult Cancel() { return fixture_.Run(Args("cancel", {}), Options()); }
  // After a killed run: cancel its operation, then retry it; both must succeed.
  void CancelAndRetry() {
    // An ASSERT that fails here returns from this helper, so no retry is started on an operation
    // that could not be cancelled. The calling test still goes on, and its later comparisons may
    // then report failures that merely follow from this one.
    ProcessResult cancelled = Cancel();
    ASSERT_EQ(cancelled.exit_code, 0) << cancelled.out << cancelled.err;
    ProcessResult retried = Retry();
    ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  }

  // Starts `create instance`, waits until the server holds the request of `fault` (a delay
  // rule), kills the run with SIGKILL and reaps it.
  void CreateKilledAt(const SimJson& fault, std::vector<std::string> more = {}) {
    // The rule must be in place before the process starts, or the request could pass before the
    // server knows that it has to hold it.
    control().AddFault(fault);
    auto run = fixture_.Start(Args("create", std::move(more)), Options());
    // Waiting for the first hit makes the kill land after the request reached the server. Killing
    // earlier would test a request that was never sent.
    ASSERT_TRUE(fixture_.AwaitFaultHits(1)) << run->Output() << run->Errors();
    run->Kill(SIGKILL);
    ProcessResult r = run->Wait();
    // The signal proves that the run died from the kill. Had it ended on its own first, there
    // would be no interrupted operation for the cancel and retry that follow.
    ASSERT_EQ(r.signal, SIGKILL) << r.out << r.err;
    // Removes the rule so that the later cancel and retry do not meet it. The held request may
    // still be in work at this point, so callers wait for it with AwaitEntity or AwaitAnswered
    // before they go on.
    control().ClearFaults();
  }

  // Stored entities whose type has this namespace, in store order.
  std::vector<SimJson> Stored(const std::string& nss) {
    return support::StoredEntities(control(), nss);
  }
  // Reads the server anew on each call and gives the content of the first stored instance, or a
  // null value when there is none. Callers check is_null() to tell a deleted instance from one
  // with a status. With more than one instance stored, the later ones would go unnoticed here.
  SimJson Instance() {
    auto found = Stored("solutions_add_on_instance");
    return found.empty() ? SimJson() : found.front()["entity"];
  }
  // The instance's resource records as "<name> external|own".
  std::multiset<std::string> Records() {
    // A multiset makes the result independent of the order in which resources were recorded, yet
    // keeps a resource recorded twice visible as two entries. It sorts by bytes, so expected lists
    // must be written that way: capitals before small letters, and `acme-robot own` before
    // `acmeops own` because `-` sorts before `o`.
    std::multiset<std::string> out;
    SimJson instance = Instance();
    if (instance.is_null()) return out;
    for (const auto& r : instance["resources"]) {
      out.insert(r["name"].get<std::string>() + (r["external"].get<bool>() ? " external" : " own"));
    }
    return out;
  }
  // Waits (real time) until every request on paths matching `path` was answered (the held
  // request of a killed run included).
  bool AwaitAnswered(const std::string& path) {
    // Makes up to 500 checks 20 ms apart, so it gives up after about 10 seconds, well above the
    // delays of 1000 to 1500 ms used by the tests. A status of -1 marks a journal entry that has
    // no answer yet. With no matching entry at all it returns true at once, so a caller must first
    // know that the request arrived, as AwaitFaultHits ensures.
    for (int i = 0; i < 500; ++i) {
      bool pending = false;
      for (const auto& r : control().Journal(0, path)) pending = pending || r["status"] == -1;
      if (!pending) return true;
      RealTime(std::chrono::milliseconds(20));
    }
    return false;
  }
  static void RealTime(std::chrono::milliseconds d) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    // Nobody notifies this condition variable and the predicate stays false, so a spurious wake-up
    // cannot shorten the wait: it returns when `d` has passed.
    cv.wait_for(lock, d, [] { return false; });
  }
  // Waits (real time) until an entity of that namespace and name is stored: a held request
  // that the server still serves after the run was killed.
  bool AwaitEntity(const std::string& nss, const std::string& name) {
    // Polls for about 10 seconds, like AwaitAnswered, but looks for the effect of the request
    // rather than its answer. It suits requests that create something, since the retry must find
    // the entity already there to show that it is taken over and not made twice.
    for (int i = 0; i < 500; ++i) {
      for (const auto& e : Stored(nss)) {
        if (e["name"] == name) return true;
      }
      RealTime(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  AddonFixture fixture_;
  SimJson zone_;
};

// --- Defined entities ---

constexpr const char* kModelType = "urn:tarvex:type:acme:model:1.0.0";
// Id of the behaviour `setup` that ModelAddon defines in b-model.json; its last parts are that
// interface's vendor, nss and version. It therefore stays at 1.0.0 when ModelType is asked for
// type version 1.1.0.
constexpr const char* kSetup = "urn:tarvex:behavior-interface:setup:acme:model:1.0.0";

// `policies`: YAML put before the inputs (an upgrade policy).
std::string ModelManifest(const std::string& policies = "") {
  // `policies` is joined directly to the `inputs:` line, so a text that is not empty must end with
  // a newline. The `model` element stands before `box` because the box is an entity of the type
  // that `model` brings. For the instance `prod` the name template gives `box-prod`. The owner is
  // written `Keeper` while the server's user is `keeper`, so the tests also cover a name that
  // differs in case.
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

// Policy under which add-on 1.1.0 accepts an instance of 1.0.0: `1.0.*` matches 1.0.0. The text
// ends with a newline because the manifest functions put their own YAML directly after it.
constexpr const char* kUpgradesFrom10 = "policies:\n  upgradesFrom: \"1.0.*\"\n";

// Builds the type with nothing but its version varying. Interface and hooks keep their 1.0.0 ids,
// so versions 1.0.0 and 1.1.0 can stand side by side on one interface. The schema demands a
// `label` of at least one character, which the manifest's default `blue` and the entity `main`
// both meet.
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

// The `model` element has no spec in the manifest: its interfaces, type and entity come from the
// files under `model/`. The `box` entity, by contrast, is described wholly in the manifest.
support::AddonFixtureOptions ModelAddon() {
  support::AddonFixtureOptions o;
  o.addon.manifest_extra = ModelManifest();
  auto& f = o.addon.files;
  // Prepare creates this same interface on the server before the add-on is installed. That is why
  // its record is expected as `external` and why it must survive the deletion, while the `model`
  // interface below is the instance's own.
  f["model/interfaces/a-shared.json"] = SimJson{
      {"name", "Shared"},
      {"vendor", "acme"},
      {"nss", "shared"},
      {"version", "1.0.0"}}.dump();
  // Defines `setup` as a noop behaviour. The type's PostCreate and PreDelete hooks both point at
  // it, so hooks really run without changing an entity.
  f["model/interfaces/b-model.json"] =
      SimJson{
          {"name", "Model"},
          {"vendor", "acme"},
          {"nss", "model"},
          {"version", "1.0.0"},
          {"behaviors", {{{"name", "setup"}, {"execution", {{"type", "noop"}, {"id", "setup"}}}}}}}
          .dump();
  f["model/types/model.json"] = ModelType("1.0.0").dump();
  f["model/instances/main.json"] = SimJson{
      {"name", "main"},
      {"entityType", kModelType},
      {"entity", {{"label", "main"}}},
      {"accessControlRole",
       "Console Access Only"}}.dump();
  return o;
}

// Each test gets a fresh env_, but must call Prepare itself before the first Create, since one
// test needs the server without Keeper's right. The helpers are static and take an Env so that a
// reference simulator can be prepared and summarised in exactly the same way as env_.
class DefinedEntityAddonTest : public ::testing::Test {
 protected:
  DefinedEntityAddonTest() : env_(ModelAddon()) {}

  // The interface the add-on uses exists beforehand; the landing-zone user Keeper owns the box.
  // `with_right`: Keeper's role holds the type's Edit right.
  static void Prepare(Env& env, bool with_right = true) {
    // Name and password have to fit the manifest: the `keeper-password` input defaults to
    // `pw-keeper`, and the runs pass no other value.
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
  // Kept apart from Prepare so that a test can let a creation fail first and grant the right
  // before the retry. It is used both before the type exists on the server and after a failed
  // creation.
  static void GiveKeeperTheEditRight(Env& env) {
    env.control().Post("/__sim/entityTypeRights", {{"vendor", "acme"},
                                                   {"nss", "model"},
                                                   {"name", "Model"},
                                                   {"role", "Organization Administrator"},
                                                   {"org", kLandingZone},
                                                   {"rights", {"Edit"}}});
  }

  // What the server holds of the add-on's model.
  static SimJson Summary(Env& env) {
    // Collects what can be compared between two simulators: type and interface ids, which are
    // built from vendor, nss and version, but names in place of entity ids. The vendor filter
    // keeps types and interfaces that do not belong to the add-on out of the lists. Lists keep the
    // server's order, and a duplicate would show up as an extra element.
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
      // The access controls are read from the single entity, by its id. Their number is enough
      // here: an entity granted twice would show 2 where the tests expect 1.
      SimJson stored = env.control().Get("/__sim/rde/entities/" + e["id"].get<std::string>());
      out["entities"].push_back({{"name", e["name"]},
                                 {"state", e["state"]},
                                 {"owner", e["owner"]["name"]},
                                 {"org", e["org"]["name"]},
                                 {"grants", stored["access_controls"].size()}});
    }
    out["records"] = SimJson(env.Records());
    out["status"] = env.Instance().is_null() ? SimJson() : env.Instance()["status"];
    return out;
  }

  Env env_;
};

// What an uninterrupted creation leaves.
void ExpectModelInstalled(const SimJson& summary) {
  // JSON arrays compare by position, so `main` must have been stored before `box-prod`, matching
  // the order of the two elements in the manifest. `main` belongs to admin in System, while the
  // box belongs to the owner named in its spec. The records are in the byte order that
  // Env::Records gives.
  EXPECT_EQ(summary["status"], "READY");
  EXPECT_EQ(summary["types"], SimJson::array({kModelType}));
  EXPECT_EQ(summary["interfaces"], SimJson::array({"urn:tarvex:interface:acme:shared:1.0.0",
                                                   "urn:tarvex:interface:acme:model:1.0.0"}));
  EXPECT_EQ(summary["entities"], SimJson::parse(R"([
              {"name": "main", "state": "RESOLVED", "owner": "admin", "org": "System", "grants": 1},
              {"name": "box-prod", "state": "RESOLVED", "owner": "keeper", "org": "solutions",
               "grants": 1}])"));
  EXPECT_EQ(summary["records"], SimJson::array({"box-prod own", "interface:acme:model:1.0.0 own",
                                                "interface:acme:shared:1.0.0 external", "main own",
                                                "type:acme:model:1.0.0 own"}));
}

// Runs the same creation on two simulators, one undisturbed and one killed midway, and compares
// their summaries. The reference is first checked against fixed values, because two equal
// summaries could otherwise both be wrong.
TEST_F(DefinedEntityAddonTest, AKilledCreationRerunEndsAsAnUninterruptedOne) {
  Env reference(ModelAddon());
  Prepare(reference);
  ProcessResult r = reference.Create();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson expected = Summary(reference);
  ExpectModelInstalled(expected);
  // Both entities ran their PostCreate hook in the creation task, which the run waited for.
  EXPECT_THAT(support::LogMessages(r.out, "error"), ::testing::IsEmpty());

  // Killed while the server holds the creation of entity "main"; the server still makes it.
  Prepare(env_);
  // The path is a regular expression, hence the escaped dots. A count of 1 holds just the first
  // entity of this type, which is `main`; the box, made later, would not be delayed.
  env_.CreateKilledAt(
      {{"method", "POST"},
       {"path", "/cloudapi/1\\.0\\.0/entityTypes/urn:tarvex:type:acme:model:1\\.0\\.0"},
       {"delay_ms", 1500},
       {"count", 1}});
  // Without this wait the retry could look for `main` before the server has stored it. The case
  // under test is an entity that exists although the run that asked for it never saw the answer.
  ASSERT_TRUE(env_.AwaitEntity("model", "main"));
  env_.CancelAndRetry();
  EXPECT_EQ(Summary(env_), expected);
}

// Walks through a failure caused by a missing right, a repair from outside and a retry, then a
// full deletion. The error must name type and right, as `[Model: Edit]`, and the instance must
// remain stored as FAILED, since the retry continues from it.
TEST_F(DefinedEntityAddonTest, AnOwnerWithoutTheTypesRightFailsUntilGivenItAndDeleteRemovesAll) {
  Prepare(env_, /*with_right=*/false);
  ProcessResult r = env_.Create();
  ASSERT_NE(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out + r.err, HasSubstr("[Model: Edit]"));
  EXPECT_EQ(env_.Instance()["status"], "FAILED");

  GiveKeeperTheEditRight(env_);
  ProcessResult again = env_.Retry();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  ExpectModelInstalled(Summary(env_));

  ProcessResult removed = env_.Delete();
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  // Both entities went with their PreDelete hook; the pre-existing interface stays.
  size_t hooked = 0;
  // The add-on's instance is itself an entity under this path, so its own deletion can appear here
  // as well. Counting by the query picks out the deletions with hooks: two, for `main` and
  // `box-prod`.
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

// The single failing resolve leaves an entity that was created but not resolved.
// ExpectModelInstalled lists exactly two entities with one grant each, so a retry that made a
// second entity or granted again would fail. The rule is used up after one hit and needs no
// clearing.
TEST_F(DefinedEntityAddonTest, AFailedResolveIsRetriedWithOneEntityGrantedOnce) {
  Prepare(env_);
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
void ToModel11(Env& env) {
  // Adds a second file beside model.json, so the new package carries both type versions. It
  // changes the folder of this Env, and so must follow the creation with 1.0.0.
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
  // The upgrade dropped the record of `main`, as checked above, yet the deletion has to leave no
  // entity behind, `main` included.
  EXPECT_EQ(summary["entities"], SimJson::array());
  EXPECT_TRUE(env_.Instance().is_null());
}

TEST_F(DefinedEntityAddonTest, AFailedUpgradeRolledBackRemovesOnlyTheNewTypeVersion) {
  Prepare(env_);
  ProcessResult r = env_.Create();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson created = Summary(env_);
  ToModel11(env_);
  // The box element's look-up, after the model element's type pass, fails.
  env_.control().AddFault({{"method", "GET"},
                           {"path", "/cloudapi/1\\.0\\.0/entities/types/acme/model/1\\.0\\.0"},
                           {"status", 400},
                           {"count", 1}});
  ProcessResult up = env_.Upgrade();
  ASSERT_NE(up.exit_code, 0) << up.out;
  // Shows that the failed upgrade really got as far as adding type 1.1.0. Without that there would
  // be nothing for the rollback to remove, and the comparison after it would prove little.
  EXPECT_EQ(Summary(env_)["types"],
            SimJson::array({kModelType, "urn:tarvex:type:acme:model:1.1.0"}));

  ProcessResult back = env_.Rollback();
  ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
  // Equality with the earlier summary covers more than the type list: the record `main own`, which
  // a completed upgrade drops, must still be there.
  EXPECT_EQ(Summary(env_), created);
  ExpectModelInstalled(created);
}

// --- UI plugins ---

// A bundle large enough to take several transfer chunks.
std::string PluginZip(const std::string& version = "1.0.0") {
  return lifecycle::PluginZip(version, 200000);
}

// Publishes to the tenants of the run and to the landing zone. With `--scope t1` the expected
// tenants are `t1` and `solutions`; a later publish with `--scope t2` replaces `t1` but keeps
// `solutions`.
std::string PluginManifest(const std::string& policies = "") {
  return policies + R"(elements:
  - name: web
    type: ui-plugin
    spec:
      publish:
        tenants: true
        solutionLandingZone: true
)";
}

support::AddonFixtureOptions PluginAddon() {
  support::AddonFixtureOptions o;
  o.addon.manifest_extra = PluginManifest();
  o.addon.files["web/dist/plugin.zip"] = PluginZip();
  return o;
}

class UiPluginAddonTest : public ::testing::Test {
 protected:
  // Unlike the defined-entity tests, env_ is prepared here already; tests call Prepare just for a
  // reference Env. The tenants t1 and t2 must exist before a run names them with `--scope`.
  UiPluginAddonTest() : env_(PluginAddon()) { Prepare(env_); }
  static void Prepare(Env& env) {
    for (const char* t : {"t1", "t2"}) env.control().Post("/__sim/orgs", {{"name", t}});
  }
  // The plugins on the server and what the instance records.
  static SimJson Summary(Env& env) {
    SimJson out = {{"plugins", SimJson::array()}};
    SimJson state = env.control().State();
    for (const auto& p : state["uiplugins"]) {
      out["plugins"].push_back({{"name", p["pluginName"]},
                                {"version", p["version"]},
                                {"status", p["plugin_status"]},
                                {"tenants", p["tenants"]},
                                {"tenant_scoped", p["tenant_scoped"]}});
    }
    out["records"] = SimJson(env.Records());
    out["status"] = env.Instance().is_null() ? SimJson() : env.Instance()["status"];
    return out;
  }
  // Compares neither the plugin's name nor its version, so a test that cares about them has to
  // check them itself or compare whole summaries. The ASSERT on the size guards the accesses to
  // element 0 after it.
  static void ExpectPluginInstalled(const SimJson& summary) {
    EXPECT_EQ(summary["status"], "READY");
    EXPECT_EQ(summary["records"], SimJson::array({"dash own"}));
    ASSERT_EQ(summary["plugins"].size(), 1u);
    EXPECT_EQ(summary["plugins"][0]["status"], "ready");
    EXPECT_EQ(summary["plugins"][0]["tenants"], SimJson::array({"t1", kLandingZone}));
    EXPECT_EQ(summary["plugins"][0]["tenant_scoped"], true);
  }

  Env env_;
};

TEST_F(UiPluginAddonTest, ADroppedChunkFailsCreateRetryUploadsAgainAndDeleteRemoves) {
  // Every chunk of the transfer is dropped, retries included.
  env_.control().AddFault(
      {{"method", "PUT"}, {"path", "/transfer/.*"}, {"drop", true}, {"count", 100}});
  ProcessResult r = env_.Create({"--scope", "t1"});
  ASSERT_NE(r.exit_code, 0) << r.out;
  EXPECT_EQ(env_.Instance()["status"], "FAILED");
  // The rule allows 100 hits so that it outlasts the binary's own repeated attempts. Hits that are
  // left over would drop the chunks of the retry too, so the rule has to go first.
  env_.control().ClearFaults();

  // Retry passes no `--scope`, yet the plugin must end up published to t1. The scope therefore has
  // to come from what the failed creation stored.
  ProcessResult again = env_.Retry();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  ExpectPluginInstalled(Summary(env_));
  // The retry announced the archive again.
  EXPECT_EQ(env_.control().Journal(0, "/cloudapi/extensions/ui/.*/plugin", "POST").size(), 2u);

  ProcessResult removed = env_.Delete();
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_EQ(env_.control().State()["uiplugins"], SimJson::array());
  EXPECT_TRUE(env_.Instance().is_null());
}

TEST_F(UiPluginAddonTest, AKilledCreationRerunEndsAsAnUninterruptedOne) {
  Env reference(PluginAddon());
  Prepare(reference);
  ProcessResult r = reference.Create({"--scope", "t1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson expected = Summary(reference);
  ExpectPluginInstalled(expected);

  // Killed while the server holds the archive's transfer.
  env_.CreateKilledAt(
      {{"method", "PUT"}, {"path", "/transfer/.*"}, {"delay_ms", 1000}, {"count", 1}},
      {"--scope", "t1"});
  // Lets the server finish with the dead run's chunk before the retry begins, so that it is not
  // still in work beside the new attempt. There is no entity to wait for here, hence the look at
  // the journal.
  ASSERT_TRUE(env_.AwaitAnswered("/transfer/.*"));
  env_.CancelAndRetry();
  EXPECT_EQ(Summary(env_), expected);
}

// Version 1.1.0 of the add-on ships version 2.0.0 of the plugin.
void ToPlugin20(Env& env) {
  // Overwrites the archive at the same path, so the new package holds just the new plugin, in
  // contrast to ToModel11, which keeps the old type's file. Add-on version and plugin version are
  // independent: 1.1.0 carries 2.0.0.
  env.fixture().addon().WriteFile("web/dist/plugin.zip", PluginZip("2.0.0"));
  env.fixture().addon().Rewrite("1.1.0", PluginManifest(kUpgradesFrom10));
}

TEST_F(UiPluginAddonTest, PublishUpgradeAndDelete) {
  ProcessResult r = env_.Create({"--scope", "t1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ProcessResult published = env_.Publish({"--scope", "t2"});
  ASSERT_EQ(published.exit_code, 0) << published.out << published.err;
  SimJson summary = Summary(env_);
  ASSERT_EQ(summary["plugins"].size(), 1u);
  EXPECT_EQ(summary["plugins"][0]["tenants"], SimJson::array({"t2", kLandingZone}));

  // The new version gets the old one's publication; the old one goes at the end.
  ToPlugin20(env_);
  // The upgrade names no tenants. That `t2` and not the original `t1` is expected afterwards shows
  // that the publication is taken from the old plugin's current state and not from the creation.
  ProcessResult up = env_.Upgrade();
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  summary = Summary(env_);
  EXPECT_EQ(summary["status"], "READY");
  ASSERT_EQ(summary["plugins"].size(), 1u);
  EXPECT_EQ(summary["plugins"][0]["version"], "2.0.0");
  EXPECT_EQ(summary["plugins"][0]["status"], "ready");
  EXPECT_EQ(summary["plugins"][0]["tenants"], SimJson::array({"t2", kLandingZone}));
  EXPECT_EQ(summary["records"], SimJson::array({"dash own"}));

  ProcessResult removed = env_.Delete();
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_EQ(env_.control().State()["uiplugins"], SimJson::array());
}

TEST_F(UiPluginAddonTest, AFailedUpgradeRolledBackKeepsTheOldPlugin) {
  ProcessResult r = env_.Create({"--scope", "t1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson created = Summary(env_);
  ToPlugin20(env_);
  // The new version's publication fails.
  env_.control().AddFault({{"method", "POST"},
                           {"path", "/cloudapi/extensions/ui/.*/tenants/publish"},
                           {"status", 400},
                           {"count", 1}});
  ProcessResult up = env_.Upgrade();
  ASSERT_NE(up.exit_code, 0) << up.out;
  // Both versions are there at this moment: the new one is uploaded but its publication failed,
  // and the old one has not been removed yet. The rollback can thus keep the old plugin as it is.
  EXPECT_EQ(Summary(env_)["plugins"].size(), 2u);

  ProcessResult back = env_.Rollback();
  ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
  EXPECT_EQ(Summary(env_), created);
  ExpectPluginInstalled(created);
}

// --- Network policy and service ---

constexpr const char* kServiceEntity = "acme.backup-1.0.0-prod-svc";
// Matches each save of the instance, as these are PUT requests on its entity. Counting them in a
// reference run gives the `skip` value that lets a fault hit one particular save.
const std::string kInstancePut =
    "/cloudapi/1\\.0\\.0/entities/urn:tarvex:entity:quorix:solutions_add_on_instance:.*";

// The `vdc` input has no default, so each creation needs the flags from VdcInput. The policy comes
// before the service, which is why its record is already saved when a test loses the service's
// record.
std::string NetworkManifest(const std::string& policies = "") {
  return policies + R"(inputs:
  - name: vdc
    type: String
    title: Data centre
    description: The landing zone's data centre
elements:
  - name: policy
    type: network-policy
    spec:
      vdc: "{{ property `vdc` }}"
      type: allow
      sources: [web]
      destinations: [db]
      services:
        - type: tcp
          protocol: TCP
          sourcePort: 1024
          targetPort: 5432
  - name: svc
    type: service
    spec:
      vdc: "{{ property `vdc` }}"
      privateIp: 10.0.0.5
      bindings:
        - port: 443
          targetPort: 8443
)";
}

support::AddonFixtureOptions NetworkAddon() {
  support::AddonFixtureOptions o;
  o.addon.manifest_extra = NetworkManifest();
  return o;
}

class NetworkAddonTest : public ::testing::Test {
 protected:
  NetworkAddonTest() : env_(NetworkAddon()) {}

  // The flag is `--input-` followed by the input's name. The id comes from the given Env's own
  // simulator, so a reference run must use its own call and not the one for env_.
  static std::vector<std::string> VdcInput(Env& env) {
    return {"--input-vdc", env.zone()["organization"]["vdcs"][0]["id"].get<std::string>()};
  }
  static SimJson Summary(Env& env) {
    SimJson out = {{"entities", SimJson::array()}};
    // The fixed order, policy before service, gives the list its positions: ExpectNetworkInstalled
    // takes index 0 as the policy and index 1 as the service.
    for (const char* nss : {"network_policy", "service"}) {
      for (const auto& e : env.Stored(nss)) {
        out["entities"].push_back(
            {{"name", e["name"]}, {"state", e["state"]}, {"entity", e["entity"]}});
      }
    }
    SimJson managers = env.control().State()["networkManagers"];
    // Number of entities listed at the first network manager, or 0 when there is no manager. It is
    // 2 after a creation and must return to 0 after a deletion, so a name left behind at the
    // manager is noticed even if the entity itself is gone.
    out["named"] = managers.empty() ? 0 : managers[0]["entities"].size();
    out["records"] = SimJson(env.Records());
    out["status"] = env.Instance().is_null() ? SimJson() : env.Instance()["status"];
    return out;
  }
  static void ExpectNetworkInstalled(const SimJson& summary, const std::string& manager) {
    EXPECT_EQ(summary["status"], "READY");
    EXPECT_EQ(summary["named"], 2);
    EXPECT_EQ(summary["records"], SimJson::array({"acme.backup-1.0.0-prod-policy own",
                                                  "acme.backup-1.0.0-prod-svc own"}));
    ASSERT_EQ(summary["entities"].size(), 2u);
    EXPECT_EQ(summary["entities"][0]["state"], "PRE_CREATED");
    // Key order carries no meaning in a payload.
    auto payload = [&](size_t i) {
      // Reparsing as nlohmann::json sorts the keys of each object, so two payloads compare equal
      // whatever order their keys were written in. Arrays still compare by position.
      return nlohmann::json::parse(summary["entities"][i]["entity"].dump());
    };
    EXPECT_EQ(payload(0),
              nlohmann::json::parse(R"({"networkManagerId": ")" + manager + R"(", "type": "allow",
                "sources": ["web"], "destinations": ["db"], "services": [{"type": "tcp",
                "protocol": "TCP", "sourcePort": 1024, "targetPort": 5432}]})"));
    EXPECT_EQ(summary["entities"][1]["state"], "PRE_CREATED");
    EXPECT_EQ(payload(1), nlohmann::json::parse(R"({"networkManagerId": ")" + manager + R"(",
                "privateIp": "10.0.0.5", "bindings": [{"port": 443, "targetPort": 8443}]})"));
  }
  // Manager of the first data centre, the same one whose id VdcInput passes. The manifest names
  // just the data centre, so this id in a payload shows that the binary looked it up.
  static std::string Manager(Env& env) {
    return env.zone()["organization"]["vdcs"][0]["networkManagerId"];
  }

  Env env_;
};

TEST_F(NetworkAddonTest, ALostRecordIsAdoptedByRetryAndDeleteRemovesBoth) {
  // Where the instance records the service entity: found in an uninterrupted run.
  Env reference(NetworkAddon());
  ProcessResult r = reference.Create(VdcInput(reference));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ExpectNetworkInstalled(Summary(reference), Manager(reference));
  // Counts the saves before the first one whose body names the service. If the third PUT is the
  // first to name it, `save` is 2, and the fault with `skip` 2 lets two saves pass and hits the
  // third. This relies on both runs saving in the same order. If no save named the service, the
  // rule would not be hit and CreateKilledAt would report that.
  int save = 0;
  for (const auto& put : reference.control().Journal(0, kInstancePut, "PUT")) {
    if (put["body"].get<std::string>().find(kServiceEntity) != std::string::npos) break;
    ++save;
  }

  // The run dies while the server holds that save, which then fails: the service entity exists,
  // no record names it.
  env_.CreateKilledAt({{"method", "PUT"},
                       {"path", kInstancePut},
                       {"skip", save},
                       {"count", 1},
                       {"delay_ms", 1000},
                       {"status", 400}},
                      VdcInput(env_));
  ASSERT_TRUE(env_.AwaitAnswered(kInstancePut));
  // One stored service without a record is the situation the test needs. The retry must then take
  // over this entity: a second service would break the count of two entities in
  // ExpectNetworkInstalled.
  ASSERT_EQ(env_.Stored("service").size(), 1u);
  EXPECT_EQ(env_.Records(), (std::multiset<std::string>{"acme.backup-1.0.0-prod-policy own"}));

  env_.CancelAndRetry();
  ExpectNetworkInstalled(Summary(env_), Manager(env_));

  ProcessResult removed = env_.Delete();
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  SimJson summary = Summary(env_);
  EXPECT_EQ(summary["entities"], SimJson::array());
  EXPECT_EQ(summary["named"], 0);
  EXPECT_TRUE(env_.Instance().is_null());
}

TEST_F(NetworkAddonTest, AKilledCreationRerunEndsAsAnUninterruptedOne) {
  Env reference(NetworkAddon());
  ProcessResult r = reference.Create(VdcInput(reference));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson expected = Summary(reference);

  // Killed while the server holds the creation of the service entity; the server still makes it.
  env_.CreateKilledAt(
      {{"method", "POST"},
       {"path", "/cloudapi/1\\.0\\.0/entityTypes/urn:tarvex:type:quorix:service:.*"},
       {"delay_ms", 1000},
       {"count", 1}},
      VdcInput(env_));
  // Here the creation itself succeeds on the server after the kill, whereas the test before this
  // one loses the save that follows it. In both cases the retry meets a service that no record
  // names.
  ASSERT_TRUE(env_.AwaitEntity("service", kServiceEntity));
  env_.CancelAndRetry();
  SimJson summary = Summary(env_);
  // The network managers differ between the two simulators.
  for (auto& e : summary["entities"]) e["entity"]["networkManagerId"] = "";
  for (auto& e : expected["entities"]) e["entity"]["networkManagerId"] = "";
  EXPECT_EQ(summary, expected);
}

TEST_F(NetworkAddonTest, UpgradeIsNotImplementedAndRollbackRestoresTheInstance) {
  ProcessResult r = env_.Create(VdcInput(env_));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson created = Summary(env_);
  env_.fixture().addon().Rewrite("1.1.0", NetworkManifest(kUpgradesFrom10));
  ProcessResult up = env_.Upgrade();
  ASSERT_NE(up.exit_code, 0) << up.out;
  // The error is shown with its first letter capitalised.
  EXPECT_THAT(up.out + up.err, HasSubstr("ot implemented"));

  // The add-on folder still holds 1.1.0 when the rollback runs, so it has to restore the instance
  // without the old manifest. The instance's name must again carry 1.0.0.
  ProcessResult back = env_.Rollback();
  ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
  EXPECT_EQ(Summary(env_), created);
  EXPECT_EQ(env_.Stored("solutions_add_on_instance")[0]["name"], "acme.backup-1.0.0-prod");
}

// --- Rights bundle, user and service account ---

constexpr const char* kKey = "k-0815";

// Version 1.0.0: a tenant role and a system role, a bundle published to the landing zone and the
// tenants, a landing-zone user holding the tenant role (named by the role's output) with a
// generated password, and a service account holding the system role. Version 1.1.0 renames the
// bundle and changes its rights, gives the user another full name and a new tenant role, moves
// the account's uri and ends with one more system role.
std::string AccessManifest(bool v11) {
  // The elements take effect in their manifest order, and some tests depend on it: roles stand
  // before what uses them, and in 1.1.0 `extras` comes last. The raw strings break off exactly
  // where a value goes and continue with a newline, so the indentation inside them is part of the
  // YAML.
  std::string bundle_name = v11 ? "Acme Rights 2" : "Acme Rights";
  std::string bundle_rights =
      v11 ? R"(["Catalog: Publish", "Disk: View"])" : R"(["Catalog: Publish"])";
  std::string out = std::string(v11 ? kUpgradesFrom10 : "") + R"(elements:
  - name: tenantrole
    type: role
    spec:
      name: Acme Operator
      rights: ["Catalog: Publish"]
  - name: sysrole
    type: role
    spec:
      name: Acme Robot
      systemScope: true
      rights: ["Catalog: Publish"]
)";
  if (v11) {
    // Must stand before `operator`, whose roleName in 1.1.0 refers to this element's `name`
    // output.
    out += R"(  - name: auditrole
    type: role
    spec:
      name: Acme Auditor
      rights: ["Disk: View"]
)";
  }
  out += R"(  - name: perms
    type: rights-bundle
    spec:
      name: )" +
         bundle_name + R"(
      description: Rights of the add-on
      rights: )" +
         bundle_rights + R"(
      publish:
        solutionLandingZone: true
        tenants: true
  - name: operator
    type: user
    spec:
      username: AcmeOps
      roleName: "{{ property `)" +
         std::string(v11 ? "auditrole" : "tenantrole") + R"(.name` }}"
      fullName: )" +
         (v11 ? "Acme Operations Team" : "Acme Operations") + R"(
  - name: robot
    type: service-account
    spec:
      name: Acme-Robot
      uri: https://acme.example/)" +
         (v11 ? "v2" : "v1") + R"(
      roleName: Acme Robot
      softwareVersion: "0"
)";
  if (v11) {
    // In an upgrade this is the second new role after `auditrole`, so a fault on the roles path
    // with `skip` 1 fails right here, when bundle, user and account have already been changed.
    out += R"(  - name: extras
    type: role
    spec:
      name: Acme Extra
      systemScope: true
      rights: ["Disk: View"]
)";
  }
  return out;
}

support::AddonFixtureOptions AccessAddon() {
  support::AddonFixtureOptions o;
  o.addon.manifest_extra = AccessManifest(false);
  return o;
}

const std::string kUsersPost = "/cloudapi/1\\.0\\.0/users";
const std::string kTokenPost = "/oauth/provider/token";

// Besides the results of the runs, these tests check that no secret leaks. Run gathers the output
// of the traced runs in traces_, CollectSecrets gathers the secrets in secrets_, and
// ExpectNoSecretLeft searches the one for the other. A test that starts a process without Run must
// append its output to traces_ itself, or that run escapes the check.
class AccessAddonTest : public ::testing::Test {
 protected:
  AccessAddonTest() : env_(AccessAddon()) { Prepare(env_); }
  // Runs after each test body while env_ is still alive, so the final check covers the whole test
  // without being called there. Looking for the two paths first makes sure that the traces do
  // contain the requests in question; empty traces would pass the search for secrets trivially.
  ~AccessAddonTest() override {
    // The traces show the requests that carried the secrets.
    EXPECT_THAT(traces_, HasSubstr("/cloudapi/1.0.0/users"));
    EXPECT_THAT(traces_, HasSubstr("/oauth/provider/token"));
    ExpectNoSecretLeft(env_);
  }

  static void Prepare(Env& env) {
    for (const char* t : {"t1", "t2"}) env.control().Post("/__sim/orgs", {{"name", t}});
  }

  // Every run traces its HTTP traffic; the traces are kept for the secret check.
  ProcessResult Run(Env& env, const std::string& verb, std::vector<std::string> more = {}) {
    more.push_back("--trace");
    ProcessResult r = env.fixture().Run(env.Args(verb, std::move(more)), Env::Options());
    // Output is added whether the run succeeded or failed, and for a reference Env as well, since
    // a failing run can leak a secret too.
    traces_ += r.out + r.err;
    return r;
  }
  ProcessResult Run(const std::string& verb, std::vector<std::string> more = {}) {
    return Run(env_, verb, std::move(more));
  }

  // A property of the instance's bag, decrypted when secure; "" when absent.
  static std::string Property(Env& env, const std::string& key) {
    // A secure value is stored as `secure@` followed by the encrypted text, and what was encrypted
    // is a JSON string. For a stored `secure@X`, X is decrypted to a quoted text and the parse
    // takes the quotes off. A value without the prefix is returned as it is. An absent instance,
    // an absent property and an empty value all give an empty string.
    SimJson instance = env.Instance();
    if (instance.is_null() || !instance["properties"].contains(key)) return "";
    std::string stored = instance["properties"][key];
    const std::string secure = "secure@";
    if (stored.rfind(secure, 0) != 0) return stored;
    return SimJson::parse(crypto::NewCipher(kKey)->DecryptString(stored.substr(secure.size())))
        .get<std::string>();
  }

  // Collects every secret the server saw so far: passwords sent with new users, device codes
  // sent to the token endpoint, and the refresh token the instance holds.
  void CollectSecrets(Env& env) {
    for (const auto& post : env.control().Journal(0, kUsersPost, "POST")) {
      // Parses without exceptions: a body that is not JSON gives a discarded value, for which
      // is_object() is false, so it is skipped.
      SimJson body = SimJson::parse(post["body"].get<std::string>(), nullptr, false);
      if (body.is_object() && body.contains("password")) secrets_.insert(body["password"]);
    }
    for (const auto& post : env.control().Journal(0, kTokenPost, "POST")) {
      std::string body = post["body"];
      auto at = body.find("device_code=");
      if (at == std::string::npos) continue;
      auto end = body.find('&', at);
      // `device_code=` has 12 characters. In `grant_type=x&device_code=abc&client_id=y` it is
      // found at 13 and the next `&` at 28, so the value starts at 25 and is 28 - 13 - 12 = 3
      // long: `abc`. With no `&` after it, npos is passed as the length and the rest of the body
      // is taken.
      secrets_.insert(body.substr(at + 12, end == std::string::npos ? end : end - at - 12));
    }
    std::string token = Property(env, "robot.refreshToken");
    // An empty string must stay out of the set: find() reports it at position 0 of any text, which
    // would look like a leak.
    if (!token.empty()) secrets_.insert(token);
  }

  // The stored transaction-log entities.
  static std::string LogsText(Env& env) {
    std::string logs;
    for (const auto& e : env.Stored("solutions_add_on_saga")) logs += e.dump();
    return logs;
  }

  // No trace of the runs and no transaction-log entity holds one of the secrets.
  void ExpectNoSecretLeft(Env& env) {
    // Can be called in the middle of a test as well as at its end. Secrets are collected first and
    // the logs are read at that moment, so a call before the deletion checks logs as they stand
    // then.
    CollectSecrets(env);
    std::string logs = LogsText(env);
    // With nothing collected the loop would check nothing and the test would pass without meaning.
    EXPECT_FALSE(secrets_.empty());
    for (const auto& secret : secrets_) {
      // A very short value could occur in the traces by chance, so at least 8 characters are
      // required. The comparisons below work on positions, so a failure prints where the secret
      // was found and not the secret.
      ASSERT_GE(secret.size(), 8u);
      EXPECT_EQ(traces_.find(secret), std::string::npos) << "a run traced a secret";
      EXPECT_EQ(logs.find(secret), std::string::npos) << "a transaction log holds a secret";
    }
  }

  // What the server holds of the add-on, and what the instance records.
  static SimJson Summary(Env& env) {
    SimJson state = env.control().State();
    // A bundle lists its rights by id, so the names are looked up here to make the summary
    // readable and comparable. An id without a known right would appear as an empty name, and
    // would not vanish silently.
    std::map<std::string, std::string> right_names;
    for (const auto& r : state["rights"]) right_names[r["id"]] = r["name"];
    SimJson out = {{"bundles", SimJson::array()}, {"accounts", SimJson::array()}};
    for (const auto& b : state["rightsBundles"]) {
      if (b["name"].get<std::string>().rfind("Acme", 0) != 0) continue;
      std::set<std::string> rights;
      for (const auto& id : b["rights"]) rights.insert(right_names[id]);
      out["bundles"].push_back({{"name", b["name"]},
                                {"description", b["description"]},
                                {"rights", rights},
                                {"tenants", b["tenants"]},
                                {"publishAll", b["publishAll"]}});
    }
    std::set<std::string> roles;
    for (const auto& r : state["roles"]) {
      if (r["name"].get<std::string>().rfind("Acme", 0) == 0) {
        // The organization is added because the add-on makes roles at two levels: `Acme
        // Operator@solutions` for the landing zone and `Acme Robot@System` for the system.
        roles.insert(r["name"].get<std::string>() + "@" + r["org"].get<std::string>());
      }
    }
    out["roles"] = roles;
    // The account's own user included.
    out["users"] = SimJson::object();
    for (const auto& u : state["users"]) {
      // User names are looked for in small letters, unlike bundles and roles: the manifest's
      // `AcmeOps` and `Acme-Robot` are stored as `acmeops` and `acme-robot`.
      if (u["name"].get<std::string>().rfind("acme", 0) == 0) {
        out["users"][u["name"].get<std::string>()] = {{"org", u["org"]}, {"roles", u["roles"]}};
      }
    }
    for (const auto& a : state["serviceAccounts"]) {
      out["accounts"].push_back({{"name", a["name"]},
                                 {"uri", a["uri"]},
                                 {"role", a["role"]["name"]},
                                 {"status", a["status"]},
                                 {"pending", a["pendingDeviceCodes"]}});
    }
    out["records"] = SimJson(env.Records());
    out["status"] = env.Instance().is_null() ? SimJson() : env.Instance()["status"];
    return out;
  }

  // The landing-zone user as the server's API shows it.
  static SimJson Operator(Env& env) {
    std::string token = env.control().NewAccessToken("admin");
    std::string org = env.control().OrgUuid(kLandingZone);
    SimJson found = env.control().ApiGet("/cloudapi/1.0.0/users?filter=username%3D%3Dacmeops",
                                         token, "urn:tarvex:org:" + org);
    // Gives null unless exactly one user matches, so neither a missing user nor a duplicate yields
    // a full name to compare.
    if (found["values"].size() != 1) return SimJson();
    return found["values"][0];
  }

  // The user's password and the account's refresh token, as the instance holds them, log in.
  static void ExpectCredentialsLogIn(Env& env) {
    // Uses the stored credentials in real logins at the simulator. This shows that the instance's
    // properties belong to what the server now accepts, which matters after a rollback or after a
    // user was taken over with a new password.
    EXPECT_EQ(
        env.control().PasswordLogin("acmeops", kLandingZone, Property(env, "operator.password")),
        200);
    EXPECT_EQ(env.control().RefreshLogin(Property(env, "robot.refreshToken")), 200);
  }

  // What an uninterrupted creation with scope t1 leaves.
  static void ExpectCreated(const SimJson& summary) {
    EXPECT_EQ(summary["status"], "READY");
    EXPECT_EQ(summary["bundles"], SimJson::parse(R"([{"name": "Acme Rights",
        "description": "Rights of the add-on", "rights": ["Catalog: Publish"],
        "tenants": ["solutions", "t1"], "publishAll": false}])"));
    EXPECT_EQ(summary["roles"], SimJson::array({"Acme Operator@solutions", "Acme Robot@System"}));
    EXPECT_EQ(summary["users"], SimJson::parse(R"({
        "acme-robot": {"org": "System", "roles": ["Acme Robot"]},
        "acmeops": {"org": "solutions", "roles": ["Acme Operator"]}})"));
    // The expected uri is empty after a creation although manifest version 1.0.0 names one; the
    // uri appears at the account with the upgrade. No pending device code may remain, which means
    // the grant was completed.
    EXPECT_EQ(summary["accounts"], SimJson::parse(R"([{"name": "acme-robot", "uri": "",
        "role": "Acme Robot", "status": "ACTIVE", "pending": 0}])"));
    EXPECT_EQ(summary["records"],
              SimJson::array({"Acme Operator own", "Acme Rights own", "Acme Robot own",
                              "acme-robot own", "acmeops own"}));
  }

  static void ExpectNothingLeft(Env& env) {
    SimJson summary = Summary(env);
    EXPECT_EQ(summary["bundles"], SimJson::array());
    EXPECT_EQ(summary["roles"], SimJson::array());
    EXPECT_EQ(summary["users"], SimJson::object());
    EXPECT_EQ(summary["accounts"], SimJson::array());
    EXPECT_TRUE(env.Instance().is_null());
  }

  Env env_;
  std::string traces_;
  // Grows during the test and is not emptied, so secrets stay known after the instance that held
  // them was deleted.
  std::set<std::string> secrets_;
};

void ToAccess11(Env& env) { env.fixture().addon().Rewrite("1.1.0", AccessManifest(true)); }

TEST_F(AccessAddonTest, CreatePublishUpgradeAndDeleteLeaveNothing) {
  ProcessResult r = Run("create", {"--scope", "t1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ExpectCreated(Summary(env_));
  ExpectCredentialsLogIn(env_);
  EXPECT_EQ(Operator(env_)["fullName"], "Acme Operations");
  EXPECT_EQ(Property(env_, "operator.username"), "acmeops");
  EXPECT_EQ(Property(env_, "perms.name"), "Acme Rights");
  // The client id is the account's.
  EXPECT_EQ("urn:tarvex:serviceAccount:" + Property(env_, "robot.clientId"),
            env_.control().State()["serviceAccounts"][0]["id"]);

  ProcessResult published = Run("publish", {"--scope", "t2"});
  ASSERT_EQ(published.exit_code, 0) << published.out << published.err;
  EXPECT_EQ(Summary(env_)["bundles"][0]["tenants"], SimJson::array({"solutions", "t2"}));

  ToAccess11(env_);
  ProcessResult up = Run("upgrade");
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  SimJson summary = Summary(env_);
  EXPECT_EQ(summary["status"], "READY");
  EXPECT_EQ(summary["bundles"], SimJson::parse(R"([{"name": "Acme Rights 2",
      "description": "Rights of the add-on", "rights": ["Catalog: Publish", "Disk: View"],
      "tenants": ["solutions", "t2"], "publishAll": false}])"));
  // The user keeps its role and gets the new one.
  EXPECT_EQ(summary["users"]["acmeops"]["roles"],
            SimJson::array({"Acme Operator", "Acme Auditor"}));
  EXPECT_EQ(Operator(env_)["fullName"], "Acme Operations Team");
  // The account's record changes, not its grant.
  EXPECT_EQ(summary["accounts"], SimJson::parse(R"([{"name": "acme-robot",
      "uri": "https://acme.example/v2", "role": "Acme Robot", "status": "ACTIVE", "pending": 0}])"));
  EXPECT_EQ(env_.control().Journal(0, "/oauth/provider/revoke.*").size(), 0u);
  ExpectCredentialsLogIn(env_);
  EXPECT_EQ(Property(env_, "perms.name"), "Acme Rights 2");
  EXPECT_EQ(
      summary["records"],
      SimJson::array({"Acme Auditor own", "Acme Extra own", "Acme Operator own",
                      "Acme Rights 2 own", "Acme Robot own", "acme-robot own", "acmeops own"}));
  // The refresh token can be read just as long as the instance exists. It has to be collected
  // before the deletion, or the check in the destructor would not look for it.
  CollectSecrets(env_);

  ProcessResult removed = Run("delete");
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  ExpectNothingLeft(env_);
}

TEST_F(AccessAddonTest, AFailedUpgradeRolledBackRestoresBundleUserAndAccount) {
  ProcessResult r = Run("create", {"--scope", "t1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson created = Summary(env_);
  ExpectCreated(created);
  SimJson user = Operator(env_);

  ToAccess11(env_);
  // The last element's role creation fails, after bundle, user and account were changed.
  env_.control().AddFault({{"method", "POST"},
                           {"path", "/cloudapi/1\\.0\\.0/roles"},
                           {"skip", 1},
                           {"count", 1},
                           {"status", 400}});
  ProcessResult up = Run("upgrade");
  ASSERT_NE(up.exit_code, 0) << up.out;
  SimJson failed = Summary(env_);
  EXPECT_EQ(failed["bundles"][0]["name"], "Acme Rights 2");
  EXPECT_EQ(failed["users"]["acmeops"]["roles"], SimJson::array({"Acme Operator", "Acme Auditor"}));
  EXPECT_EQ(failed["accounts"][0]["uri"], "https://acme.example/v2");
  // Proves that the log holds the account's snapshot before the search for secrets in it. A log
  // without the account would pass that search for the wrong reason.
  ASSERT_THAT(LogsText(env_), HasSubstr("serviceAccount"));
  ExpectNoSecretLeft(env_);

  ProcessResult back = Run("rollback");
  ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
  EXPECT_EQ(Summary(env_), created);
  // Compares the user in full, as the API shows it. Summary leaves out the full name, which the
  // upgrade changed and the rollback must put back.
  EXPECT_EQ(Operator(env_), user);
  ExpectCredentialsLogIn(env_);
  EXPECT_EQ(Property(env_, "perms.name"), "Acme Rights");

  // The rollback brought the instance back to 1.0.0, but the folder still holds 1.1.0. The
  // deletion is run with the manifest that fits the instance.
  env_.fixture().addon().Rewrite("1.0.0", AccessManifest(false));
  ProcessResult removed = Run("delete");
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  ExpectNothingLeft(env_);
}

TEST_F(AccessAddonTest, ALostUserRecordIsAdoptedWithANewPasswordAndDeleteRemovesIt) {
  Env reference(AccessAddon());
  Prepare(reference);
  ProcessResult r = Run(reference, "create", {"--scope", "t1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson expected = Summary(reference);
  ExpectCreated(expected);
  ExpectNoSecretLeft(reference);
  // How many saves of the instance come before the user's creation.
  int save = 0;
  // Walks the whole journal in order and counts instance saves up to the request that creates the
  // user. With `save` at 4, for example, the fault below skips four saves and hits the fifth, the
  // first one after the user exists. The journal shows plain paths, so the users path is compared
  // as text, while the instance path needs the regular expression.
  for (const auto& e : reference.control().Journal()) {
    if (e["method"] == "POST" && e["path"] == "/cloudapi/1.0.0/users") break;
    if (e["method"] == "PUT" &&
        std::regex_match(e["path"].get<std::string>(), std::regex(kInstancePut))) {
      ++save;
    }
  }

  // The run dies while the server holds the save after the user's creation, which then fails:
  // the user exists, no record names it and its password is lost.
  env_.control().AddFault({{"method", "PUT"},
                           {"path", kInstancePut},
                           {"skip", save},
                           {"count", 1},
                           {"delay_ms", 1000},
                           {"status", 400}});
  // Does by hand what CreateKilledAt does, because that helper keeps the output of the killed run
  // to itself, and here it must go into traces_.
  auto run =
      env_.fixture().Start(env_.Args("create", {"--scope", "t1", "--trace"}), Env::Options());
  ASSERT_TRUE(env_.fixture().AwaitFaultHits(1)) << run->Output() << run->Errors();
  run->Kill(SIGKILL);
  ProcessResult killed = run->Wait();
  ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
  traces_ += killed.out + killed.err;
  env_.control().ClearFaults();
  ASSERT_TRUE(env_.AwaitAnswered(kInstancePut));
  ASSERT_TRUE(Summary(env_)["users"].contains("acmeops"));
  EXPECT_EQ(env_.Records().count("acmeops own"), 0u);
  // The killed operation's log keeps the user's snapshot, without its password.
  ASSERT_THAT(LogsText(env_), HasSubstr("acmeops"));
  ExpectNoSecretLeft(env_);
  // The body of the first user creation is the one place where the lost password can still be
  // read. The checks after the retry need it to show that it was replaced.
  std::string lost = SimJson::parse(
      env_.control().Journal(0, kUsersPost, "POST")[0]["body"].get<std::string>())["password"];

  ProcessResult cancelled = Run("cancel");
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.out << cancelled.err;
  ProcessResult retried = Run("retry");
  ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  EXPECT_EQ(Summary(env_), expected);
  // One account, with a new password that logs in.
  EXPECT_NE(Property(env_, "operator.password"), lost);
  // The old password being refused shows that the retry set a new one on the existing user, as the
  // generated one could not be recovered from the instance.
  EXPECT_EQ(env_.control().PasswordLogin("acmeops", kLandingZone, lost), 401);
  ExpectCredentialsLogIn(env_);
  CollectSecrets(env_);
  secrets_.insert(lost);

  ProcessResult removed = Run("delete");
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  ExpectNothingLeft(env_);
}

TEST_F(AccessAddonTest, ARetryAfterAFailedExchangeAndExpiredCodesAuthorizesAgain) {
  env_.control().AddFault({{"method", "POST"},
                           {"path", kTokenPost},
                           {"count", 1},
                           {"status", 400},
                           {"body", {{"error", "temporarily_unavailable"}}}});
  ProcessResult r = Run("create", {"--scope", "t1"});
  ASSERT_NE(r.exit_code, 0) << r.out;
  EXPECT_EQ(env_.Instance()["status"], "FAILED");
  // The failed operation's log keeps the registration, not the code.
  ASSERT_THAT(LogsText(env_), HasSubstr("oauthClient"));
  ExpectNoSecretLeft(env_);
  // Expires the code that the failed creation had stored, so the retry cannot simply exchange it
  // again and has to ask for a new one.
  env_.control().Post("/__sim/oauth/device-codes/expire", SimJson::object());

  ProcessResult retried = Run("retry");
  ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  ExpectCreated(Summary(env_));
  ExpectCredentialsLogIn(env_);
  // The stored code was refused as expired, and a new one was authorized and exchanged.
  std::vector<SimJson> exchanges;
  for (const auto& e : env_.control().Journal(0, kTokenPost, "POST")) {
    if (e["body"].get<std::string>().find("device_code=") != std::string::npos) {
      exchanges.push_back(e);
    }
  }
  // Three exchanges are expected: the one failed by the fault during the creation, the retry's
  // attempt with the stored and now expired code, and the one with the new code. The different
  // bodies of the last two show that the code really changed.
  ASSERT_EQ(exchanges.size(), 3u);
  EXPECT_EQ(exchanges[1]["status"], 400);
  EXPECT_EQ(exchanges[2]["status"], 200);
  EXPECT_NE(exchanges[1]["body"], exchanges[2]["body"]);
  // A single registration over both runs: the retry goes on with the client that the first run
  // registered.
  EXPECT_EQ(env_.control().Journal(0, "/oauth/provider/register", "POST").size(), 1u);
}

TEST_F(AccessAddonTest, ARunKilledDuringTheGrantEndsAsAnUninterruptedOne) {
  // Killed while the server holds the approval of the account's device code; the server still
  // grants it.
  const std::string grant = "/cloudapi/1\\.0\\.0/deviceLookup/grant";
  env_.control().AddFault({{"method", "POST"}, {"path", grant}, {"count", 1}, {"delay_ms", 1000}});
  auto run =
      env_.fixture().Start(env_.Args("create", {"--scope", "t1", "--trace"}), Env::Options());
  ASSERT_TRUE(env_.fixture().AwaitFaultHits(1)) << run->Output() << run->Errors();
  run->Kill(SIGKILL);
  ProcessResult killed = run->Wait();
  ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
  traces_ += killed.out + killed.err;
  env_.control().ClearFaults();
  // Once the grant is answered the device code is approved, though the dead run never learned of
  // it. The retry then starts from that state and not beside a request still in work.
  ASSERT_TRUE(env_.AwaitAnswered(grant));
  ExpectNoSecretLeft(env_);

  ProcessResult cancelled = Run("cancel");
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.out << cancelled.err;
  ProcessResult retried = Run("retry");
  ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  ExpectCreated(Summary(env_));
  ExpectCredentialsLogIn(env_);
  EXPECT_EQ(env_.control().Journal(0, "/oauth/provider/register", "POST").size(), 1u);
}

TEST_F(AccessAddonTest, ARetriedUpgradeKeepsItsFirstSnapshotsForTheRollback) {
  ProcessResult r = Run("create", {"--scope", "t1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson created = Summary(env_);
  SimJson user = Operator(env_);

  // The last element's role creation fails in the upgrade and again in its retry, which finds
  // bundle, user and account changed already.
  ToAccess11(env_);
  SimJson fault = {{"method", "POST"},
                   {"path", "/cloudapi/1\\.0\\.0/roles"},
                   {"skip", 1},
                   {"count", 1},
                   {"status", 400}};
  env_.control().AddFault(fault);
  ProcessResult up = Run("upgrade");
  ASSERT_NE(up.exit_code, 0) << up.out;
  env_.control().ClearFaults();
  // In the retry the role of `auditrole` exists already from the failed upgrade, so the creation
  // for `extras` is the first POST on this path and nothing may be skipped. The earlier rule was
  // cleared to keep it from acting along with this one.
  fault["skip"] = 0;
  env_.control().AddFault(fault);
  ProcessResult again = Run("retry");
  ASSERT_NE(again.exit_code, 0) << again.out;
  EXPECT_EQ(Summary(env_)["bundles"][0]["name"], "Acme Rights 2");

  ProcessResult back = Run("rollback");
  ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
  // The retry found bundle, user and account already in their 1.1.0 state. Had it taken its
  // snapshots anew, the rollback would restore that state, such as the name `Acme Rights 2`, and
  // this comparison would fail.
  EXPECT_EQ(Summary(env_), created);
  EXPECT_EQ(Operator(env_), user);
  ExpectCredentialsLogIn(env_);
}

}  // namespace
}  // namespace zandrel::tests
