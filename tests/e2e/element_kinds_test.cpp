// `create instance` and `delete instance` of add-ons made of the defined-entity, defined-entity
// instance, UI plugin, network policy and service kinds: the binary against ostrane-sim, with
// runs killed (SIGKILL) while the server holds one of their requests, then run again.
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/addon_fixture.hpp"
#include "tests/support/zip_writer.hpp"

namespace zandrel::tests {
namespace {

using support::AddonFixture;
using support::ProcessResult;
using support::SimJson;
using ::testing::HasSubstr;

constexpr const char* kLandingZone = "solutions";

// One add-on, its simulator with a landing zone, and runs of the binary in its folder.
class Env {
 public:
  explicit Env(support::AddonFixtureOptions options) : fixture_(ZANDREL_BIN, std::move(options)) {
    fixture_.TrustVendor();
    zone_ = control().Post("/__sim/landing-zone", SimJson::object());
  }

  support::SimControl& control() { return fixture_.control(); }
  AddonFixture& fixture() { return fixture_; }
  const SimJson& zone() const { return zone_; }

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
  // Finishes the operation of a run that was killed (its request no longer refreshed).
  ProcessResult Cancel() { return fixture_.Run(Args("cancel", {}), Options()); }
  // After a killed run: cancel its operation, then retry it; both must succeed.
  void CancelAndRetry() {
    ProcessResult cancelled = Cancel();
    ASSERT_EQ(cancelled.exit_code, 0) << cancelled.out << cancelled.err;
    ProcessResult retried = Retry();
    ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  }

  // Starts `create instance`, waits until the server holds the request of `fault` (a delay
  // rule), kills the run with SIGKILL and reaps it.
  void CreateKilledAt(const SimJson& fault, std::vector<std::string> more = {}) {
    control().AddFault(fault);
    auto run = fixture_.Start(Args("create", std::move(more)), Options());
    ASSERT_TRUE(fixture_.AwaitFaultHits(1)) << run->Output() << run->Errors();
    run->Kill(SIGKILL);
    ProcessResult r = run->Wait();
    ASSERT_EQ(r.signal, SIGKILL) << r.out << r.err;
    control().ClearFaults();
  }

  // Stored entities whose type has this namespace, in store order.
  std::vector<SimJson> Stored(const std::string& nss) {
    std::vector<SimJson> out;
    SimJson state = control().State();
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
  // The instance's resource records as "<name> external|own".
  std::multiset<std::string> Records() {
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
    cv.wait_for(lock, d, [] { return false; });
  }
  // Waits (real time) until an entity of that namespace and name is stored: a held request
  // that the server still serves after the run was killed.
  bool AwaitEntity(const std::string& nss, const std::string& name) {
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
constexpr const char* kSetup = "urn:tarvex:behavior-interface:setup:acme:model:1.0.0";

support::AddonFixtureOptions ModelAddon() {
  support::AddonFixtureOptions o;
  o.addon.manifest_extra = R"(inputs:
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
  auto& f = o.addon.files;
  f["model/interfaces/a-shared.json"] = SimJson{
      {"name", "Shared"},
      {"vendor", "acme"},
      {"nss", "shared"},
      {"version", "1.0.0"}}.dump();
  f["model/interfaces/b-model.json"] =
      SimJson{
          {"name", "Model"},
          {"vendor", "acme"},
          {"nss", "model"},
          {"version", "1.0.0"},
          {"behaviors", {{{"name", "setup"}, {"execution", {{"type", "noop"}, {"id", "setup"}}}}}}}
          .dump();
  f["model/types/model.json"] =
      SimJson{{"name", "Model"},
              {"vendor", "acme"},
              {"nss", "model"},
              {"version", "1.0.0"},
              {"schema",
               {{"type", "object"},
                {"properties", {{"label", {{"type", "string"}, {"minLength", 1}}}}},
                {"required", {"label"}}}},
              {"interfaces", {"urn:tarvex:interface:acme:model:1.0.0"}},
              {"hooks", {{"PostCreate", kSetup}, {"PreDelete", kSetup}}},
              {"accessControls",
               {{{"behaviorId", kSetup}, {"accessLevelId", "urn:tarvex:accessLevel:FullControl"}}}}}
          .dump();
  f["model/instances/main.json"] = SimJson{
      {"name", "main"},
      {"entityType", kModelType},
      {"entity", {{"label", "main"}}},
      {"accessControlRole",
       "Console Access Only"}}.dump();
  return o;
}

class DefinedEntityAddonTest : public ::testing::Test {
 protected:
  DefinedEntityAddonTest() : env_(ModelAddon()) {}

  // The interface the add-on uses exists beforehand; the landing-zone user Keeper owns the box.
  // `with_right`: Keeper's role holds the type's Edit right.
  static void Prepare(Env& env, bool with_right = true) {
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
  env_.CreateKilledAt(
      {{"method", "POST"},
       {"path", "/cloudapi/1\\.0\\.0/entityTypes/urn:tarvex:type:acme:model:1\\.0\\.0"},
       {"delay_ms", 1500},
       {"count", 1}});
  ASSERT_TRUE(env_.AwaitEntity("model", "main"));
  env_.CancelAndRetry();
  EXPECT_EQ(Summary(env_), expected);
}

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

// --- UI plugins ---

std::string PluginZip() {
  support::TempFolder folder;
  std::string path = (folder.path() / "plugin.zip").string();
  support::WriteZip(path, {{"manifest.json", SimJson{{"urn", "urn:acme:dash"},
                                                     {"name", "dash"},
                                                     {"containerVersion", "9.1.0"},
                                                     {"version", "1.0.0"},
                                                     {"scope", {"tenant"}},
                                                     {"manifestVersion", "1.0.0"},
                                                     {"description", "Dash"},
                                                     {"vendor", "acme"},
                                                     {"license", "MIT"},
                                                     {"link", "https://acme.example"}}
                                                 .dump()},
                           {"bundle.js", std::string(200000, 'x')}});
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

support::AddonFixtureOptions PluginAddon() {
  support::AddonFixtureOptions o;
  o.addon.manifest_extra = R"(elements:
  - name: web
    type: ui-plugin
    spec:
      publish:
        tenants: true
        solutionLandingZone: true
)";
  o.addon.files["web/dist/plugin.zip"] = PluginZip();
  return o;
}

class UiPluginAddonTest : public ::testing::Test {
 protected:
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
  env_.control().ClearFaults();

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
  ASSERT_TRUE(env_.AwaitAnswered("/transfer/.*"));
  env_.CancelAndRetry();
  EXPECT_EQ(Summary(env_), expected);
}

// --- Network policy and service ---

constexpr const char* kServiceEntity = "acme.backup-1.0.0-prod-svc";
const std::string kInstancePut =
    "/cloudapi/1\\.0\\.0/entities/urn:tarvex:entity:quorix:solutions_add_on_instance:.*";

support::AddonFixtureOptions NetworkAddon() {
  support::AddonFixtureOptions o;
  o.addon.manifest_extra = R"(inputs:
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
  return o;
}

class NetworkAddonTest : public ::testing::Test {
 protected:
  NetworkAddonTest() : env_(NetworkAddon()) {}

  static std::vector<std::string> VdcInput(Env& env) {
    return {"--input-vdc", env.zone()["organization"]["vdcs"][0]["id"].get<std::string>()};
  }
  static SimJson Summary(Env& env) {
    SimJson out = {{"entities", SimJson::array()}};
    for (const char* nss : {"network_policy", "service"}) {
      for (const auto& e : env.Stored(nss)) {
        out["entities"].push_back(
            {{"name", e["name"]}, {"state", e["state"]}, {"entity", e["entity"]}});
      }
    }
    SimJson managers = env.control().State()["networkManagers"];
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
  ASSERT_TRUE(env_.AwaitEntity("service", kServiceEntity));
  env_.CancelAndRetry();
  SimJson summary = Summary(env_);
  // The network managers differ between the two simulators.
  for (auto& e : summary["entities"]) e["entity"]["networkManagerId"] = "";
  for (auto& e : expected["entities"]) e["entity"]["networkManagerId"] = "";
  EXPECT_EQ(summary, expected);
}

}  // namespace
}  // namespace zandrel::tests
