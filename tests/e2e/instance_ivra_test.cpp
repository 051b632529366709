// An add-on with one Ivra element, end to end: the binary against ostrane-sim with a landing
// zone of two data centres, an OVA written at test time and a scripted guest.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ova/testing.hpp"
#include "tests/e2e/e2e.hpp"

namespace zandrel::tests {
namespace {

constexpr const char* kIvraName = "acme.backup-1.0.0-prod-appliance";
constexpr const char* kPassword = "ovf-s3cret";
constexpr const char* kPublicKey = "ssh-ed25519 AAAAC3Nz guest";

// The appliance: one machine on two OVF networks, an OVF password and a numeric property.
std::string OvaBytes() {
  std::string descriptor =
      ova::testing::Descriptor({{"disk1.vmdk", 700}}, {"appliance-vm"}, {"mgmt", "public"},
                               {{"admin.password", ""}, {"port", "80"}});
  descriptor.insert(descriptor.find("ovf:key=\"admin.password\""), "ovf:password=\"true\" ");
  support::TempFolder scratch;
  std::string path = (scratch.path() / "appliance.ova").string();
  ova::testing::WriteTar(
      path, {{"appliance.ovf", descriptor}, {"disk1.vmdk", ova::testing::Pattern(700, 3)}});
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The manifest after friendlyName: one Ivra element on two networks, the public one and storage
// chosen by capability, customized hardware and a ready condition. `strategy` is the element's
// upgradeStrategy; an upgrade's manifest says which versions it upgrades and runs "post-up".
std::string Manifest(const std::string& strategy = "", bool upgrade = false) {
  std::string out = "description: Backup appliance.\ncapabilities: [appliances]\n";
  if (upgrade) out += "policies:\n  upgradesFrom: \"1.0.*, 1.1.*\"\n";
  out += support::kDefaultAddonInputs;
  if (upgrade) out += "triggers:\n  - event: PostUpgrade\n    action: post-up\n";
  out += std::string(
             "elements:\n"
             "  - name: appliance\n"
             "    type: ivra\n"
             "    spec:\n") +
         (strategy.empty() ? "" : "      upgradeStrategy: " + strategy + "\n") +
         "      ovfProperties:\n"
         "        - key: admin.password\n"
         "          value: " +
         kPassword +
         "\n"
         "        - key: port\n"
         "          value: 8443\n"
         "      networks:\n"
         "        - capabilities: [public]\n"
         "          primary: true\n"
         "        - {}\n"
         "      storage:\n"
         "        capabilities: [fast]\n"
         "      hardwareCustomization:\n"
         "        numberOfCpus: 4\n"
         "        memorySize: \"4096\"\n"
         "      timeoutMinutes: 10\n"
         "      readyCondition:\n"
         "        guestinfo.gondrix.state: ready\n"
         "        guestinfo.solution.key.public: \"\"\n";
  return out;
}

// A trigger action that logs "action <name>" and then does what `then` says.
support::AddonFixtureOptions Options() {
  support::AddonFixtureOptions o;
  o.addon.manifest_extra = Manifest();
  o.addon.files["appliance/appliance.ova"] = OvaBytes();
  support::AddLoggingAction(o.addon, "post-up");
  return o;
}

class InstanceIvraTest : public ::testing::Test {
 protected:
  InstanceIvraTest() : env_(ZANDREL_BIN, Options()) {
    env_.TrustVendor();
    env_.control().Post("/__sim/landing-zone", SimJson::parse(R"({"vdcs": [
        {"name": "dc-a", "isDefault": true, "networks": [{"name": "a-net", "isDefault": true}],
         "storagePolicies": [{"name": "a-storage", "isDefault": true, "capabilities": ["fast"]}]},
        {"name": "dc-b", "capabilities": ["appliances"],
         "networks": [{"name": "b-mgmt", "isDefault": true}, {"name": "b-public", "capabilities": ["public"]}],
         "storagePolicies": [{"name": "b-slow", "isDefault": true}, {"name": "b-fast", "capabilities": ["fast"]}]}],
        "catalogs": [{"name": "other", "isDefault": true}, {"name": "appliances", "capabilities": ["appliances"]}]})"));
  }

  // The guest publishes "booting" at once and, when `ready`, the ready state and its key two
  // reads later.
  void Guest(bool ready) {
    SimJson steps = SimJson::array(
        {{{"after_reads", 0},
          {"entries",
           {{"guestinfo.gondrix.state", "booting"}, {"guestinfo.gondrix.version", "7"}}}}});
    if (ready) {
      steps.push_back({{"after_reads", 2},
                       {"entries",
                        {{"guestinfo.gondrix.state", "ready"},
                         {"guestinfo.solution.key.public", kPublicKey}}}});
    }
    env_.control().Post("/__sim/ivras/behaviours",
                        {{"name", "acme.backup-*-appliance"}, {"guest", steps}});
  }

  ProcessResult Zandrel(std::vector<std::string> args, const std::string& scale = "0.01") {
    args.insert(args.end(), {"--log-format", "json"});
    return env_.Run(std::move(args), support::ScaledRun(scale));
  }
  static std::vector<std::string> Instance(const std::string& verb) {
    return {verb, "instance", "--name", "prod", "--encryption-key", kKey};
  }
  ProcessResult Create(const std::string& scale = "0.01") {
    return Zandrel(Instance("create"), scale);
  }

  SimJson Ivras() { return env_.control().State()["landing"]["ivras"]; }
  std::string VdcName(const std::string& urn) {
    SimJson state = env_.control().State();
    for (const auto& v : state["landing"]["vdcs"]) {
      if (v["id"] == urn) return v["name"];
    }
    return "";
  }
  // The Ivra records of the instance: "<name>=<ref>".
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    SimJson record = records_.Instance();
    if (record.is_null()) return out;
    for (const auto& r : record["resources"]) {
      out.push_back(r["name"].get<std::string>() + "=" + r["ref"].get<std::string>());
    }
    return out;
  }
  size_t Uploads() {
    return env_.control().Journal(0, "/api/catalog/.*/action/upload", "POST").size() +
           env_.control().Journal(0, "/transfer/.*", "PUT").size();
  }

  // The state an uninterrupted creation leaves: one running Ivra in dc-b, recorded once, READY.
  void ExpectCreated() {
    SimJson ivras = Ivras();
    ASSERT_EQ(ivras.size(), 1u) << ivras.dump();
    EXPECT_EQ(ivras[0]["name"], kIvraName);
    EXPECT_EQ(ivras[0]["status"], 4);
    EXPECT_EQ(VdcName(ivras[0]["vdc"]), "dc-b");
    EXPECT_THAT(Records(),
                ElementsAre(std::string(kIvraName) + "=" + ivras[0]["id"].get<std::string>()));
    SimJson record = records_.Instance();
    EXPECT_EQ(record["status"], "READY");
    const SimJson& p = record["properties"];
    EXPECT_EQ(p["appliance.ivra.id"], ivras[0]["id"]);
    EXPECT_EQ(p["appliance.vdc.name"], "dc-b");
    EXPECT_EQ(p["appliance.port"], 8443);
    EXPECT_EQ(p["appliance.guestinfo.gondrix.state"], "ready");
    EXPECT_EQ(p["appliance.guestinfo.gondrix.version"], "7");
    EXPECT_EQ(p["appliance.network0.subnet.mask"], "255.255.255.0");
    // Secrets are stored encrypted.
    for (const char* key :
         {"appliance.admin.password", "appliance.guestinfo.solution.key.public"}) {
      ASSERT_TRUE(p.contains(key)) << key;
      EXPECT_THAT(p[key].get<std::string>(), ::testing::StartsWith("secure@")) << key;
    }
    // The primary connection is on the public network, with an address of its pool.
    std::string gateway = p["appliance.network0.subnet.gateway"];
    EXPECT_THAT(p["appliance.ip"].get<std::string>(),
                ::testing::StartsWith(gateway.substr(0, gateway.rfind('.') + 1)));
  }
  // The folder as another version of the add-on, its PostUpgrade action failing or not.
  void Rewrite(const std::string& version, const std::string& strategy, bool post_up_fails) {
    env_.addon().Rewrite(version, Manifest(strategy, true));
    env_.addon().WriteFile(
        "post-up/script",
        support::LoggingActionScript(
            "post-up", post_up_fails ? support::ActionScript().Exit(3) : support::ActionScript()));
  }
  SimJson Properties() { return records_.Instance()["properties"]; }
  // The Ivra of that name in the state dump, or null.
  SimJson IvraNamed(const std::string& name) {
    for (const auto& i : Ivras()) {
      if (i["name"] == name) return i;
    }
    return SimJson();
  }
  size_t Requests(const std::string& method, const std::string& path) {
    return env_.control().Journal(0, path, method).size();
  }

  // Nothing but a run and its own watchdog writes the requests here, and the run never meets
  // the watchdog's change as a concurrent one: no write of a request is refused.
  void ExpectNoRefusedRequestWrite() {
    for (const auto& put :
         env_.control().Journal(0, ".*/entities/[^/]*solutions_add_on_request[^/]*", "PUT")) {
      EXPECT_NE(put["status"], 412) << put["path"];
    }
  }

  static void ExpectNoSecret(const ProcessResult& r) {
    for (const char* secret : {kPassword, kPublicKey}) {
      EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret)));
    }
  }

  AddonFixture env_;
  support::SimRecords records_ = env_.records();
};

TEST_F(InstanceIvraTest, CreateDeploysTheApplianceAndDeleteRemovesIt) {
  Guest(true);
  // Traced: the instantiation body and the secrets still stay out of the log.
  std::vector<std::string> args = Instance("create");
  args.push_back("--trace");
  ProcessResult r = Zandrel(args);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("action/instantiateIvraTemplate"));  // traced
  EXPECT_EQ(env_.control().Journal(0, "/api/catalog/.*/action/upload", "POST").size(), 1u);
  EXPECT_GT(Uploads(), 1u);  // the item and its files
  ExpectCreated();
  ExpectNoSecret(r);
  // The instantiation asked for the fast storage of dc-b and the customized hardware.
  SimJson posts = env_.control().Journal(0, "/api/vdc/.*/action/instantiateIvraTemplate", "POST");
  ASSERT_EQ(posts.size(), 1u);
  SimJson body = SimJson::parse(posts[0]["body"].get<std::string>());
  EXPECT_EQ(body["sourcedItem"][0]["storageProfile"]["name"], "b-fast");
  EXPECT_THAT(posts[0]["body"].get<std::string>(), HasSubstr("4096 MB of memory"));
  EXPECT_THAT(posts[0]["body"].get<std::string>(), HasSubstr("4 virtual CPU(s)"));

  ProcessResult deleted = Zandrel(Instance("delete"));
  ASSERT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;
  EXPECT_TRUE(Ivras().empty());
  EXPECT_TRUE(records_.Stored("solutions_add_on_instance").empty());
}

TEST_F(InstanceIvraTest, AGuestNeverReadyFailsAndARerunReplacesTheIvra) {
  for (const char* rerun : {"create", "retry"}) {
    SCOPED_TRACE(rerun);
    Guest(false);
    // Ten minutes of waiting at a thousandth of the time (the watchdog refreshing every 15 ms).
    env_.control().ClearJournal();
    ProcessResult failed = Create("0.001");
    ASSERT_NE(failed.exit_code, 0) << failed.out;
    EXPECT_THAT(failed.out + failed.err,
                HasSubstr("imed out waiting for VM properties to become available"));
    ExpectNoRefusedRequestWrite();
    ASSERT_EQ(Ivras().size(), 1u);
    std::string first = Ivras()[0]["id"];
    EXPECT_EQ(records_.Instance()["status"], "FAILED");

    Guest(true);
    env_.control().ClearJournal();
    ProcessResult again = Zandrel(Instance(rerun));
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    ExpectCreated();
    EXPECT_NE(Ivras()[0]["id"], first);
    EXPECT_THAT(support::LogMessages(again.out, "info"),
                Contains(HasSubstr("is in irreversible state and will be recreated")));
    EXPECT_EQ(Uploads(), 0u);
    ExpectNoSecret(again);

    if (std::string(rerun) == "retry") {
      // The record of the replaced Ivra went with it: the in-place upgrade finds the live one.
      std::string id = Ivras()[0]["id"];
      Rewrite("1.1.0", "", false);
      ProcessResult upgraded = Zandrel(Instance("upgrade"));
      ASSERT_EQ(upgraded.exit_code, 0) << upgraded.out << upgraded.err;
      ASSERT_EQ(Ivras().size(), 1u);
      EXPECT_EQ(Ivras()[0]["id"], id);
      EXPECT_EQ(Ivras()[0]["name"], "acme.backup-1.1.0-prod-appliance");
      EXPECT_EQ(Ivras()[0]["snapshot"], false);
    }

    ProcessResult deleted = Zandrel(Instance("delete"));
    ASSERT_EQ(deleted.exit_code, 0) << deleted.out << deleted.err;
    EXPECT_TRUE(Ivras().empty());
  }
}

TEST_F(InstanceIvraTest, KilledInTheReadyWaitARerunEndsAsAnUninterruptedRun) {
  Guest(false);
  support::RunOptions options;
  options.env["ZANDREL_TEST_CLOCK_SCALE"] = "0.01";
  std::vector<std::string> args = Instance("create");
  args.insert(args.end(), {"--log-format", "json"});
  std::unique_ptr<StartedProcess> first = env_.Start(args, options);
  // In the ready wait: the Ivra was powered on and read since.
  bool waiting = false;
  for (int i = 0; i < 3000 && !waiting; ++i) {
    SimJson deploys = env_.control().Journal(0, "/api/Ivra/ivra-.*/action/deploy", "POST");
    if (!deploys.empty()) {
      int64_t since = deploys.back()["seq"].get<int64_t>();
      waiting = env_.control().Journal(since, "/api/Ivra/ivra-[^/]*", "GET").size() >= 2;
    }
    if (!waiting) {
      std::mutex mu;
      std::condition_variable cv;
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::milliseconds(10), [] { return false; });
    }
  }
  ASSERT_TRUE(waiting) << first->Output() << first->Errors();
  first->Kill(SIGKILL);
  ProcessResult killed = first->Wait();
  ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
  ASSERT_EQ(Ivras().size(), 1u);

  // The dead run's request is taken over and failed, then the creation runs again.
  ProcessResult cancelled = Zandrel(Instance("cancel"));
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.out << cancelled.err;
  EXPECT_EQ(records_.Instance()["status"], "FAILED");
  Guest(true);
  env_.control().ClearJournal();
  ProcessResult again = Create();
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  ExpectCreated();
  EXPECT_EQ(Uploads(), 0u);
}

TEST_F(InstanceIvraTest, DeleteWithoutLandingZoneWarnsAndLeavesTheIvra) {
  Guest(true);
  ASSERT_EQ(Create().exit_code, 0);
  env_.control().Delete("/__sim/landing-zone");
  ProcessResult r = Zandrel(Instance("delete"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(support::LogMessages(r.out, "warning"),
              Contains(HasSubstr("Ivra is not removed: solutions landing zone is missing")));
  ASSERT_EQ(Ivras().size(), 1u);
  EXPECT_EQ(Ivras()[0]["name"], kIvraName);
  EXPECT_TRUE(records_.Stored("solutions_add_on_instance").empty());
}

TEST_F(InstanceIvraTest, InPlaceUpgradeSnapshotsAndRenamesAtCommit) {
  Guest(true);
  ASSERT_EQ(Create().exit_code, 0);
  std::string id = Ivras()[0]["id"];
  Rewrite("1.1.0", "", false);
  env_.control().ClearJournal();
  ProcessResult r = Zandrel(Instance("upgrade"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Requests("POST", "/api/Ivra/ivra-.*/action/createSnapshot"), 1u);
  EXPECT_EQ(Requests("POST", "/api/Ivra/ivra-.*/action/removeAllSnapshots"), 1u);
  EXPECT_EQ(Requests("POST", "/api/vdc/.*/action/instantiateIvraTemplate"), 0u);
  SimJson ivras = Ivras();
  ASSERT_EQ(ivras.size(), 1u);
  EXPECT_EQ(ivras[0]["id"], id);
  EXPECT_EQ(ivras[0]["name"], "acme.backup-1.1.0-prod-appliance");
  EXPECT_EQ(ivras[0]["status"], 4);
  EXPECT_EQ(ivras[0]["snapshot"], false);
  ASSERT_EQ(records_.Instance()["resources"].size(), 1u);
  EXPECT_EQ(records_.Instance()["resources"][0]["ref"], id);
  EXPECT_EQ(records_.Instance()["status"], "READY");
  EXPECT_EQ(Properties()["appliance.guestinfo.gondrix.state"], "ready");
}

TEST_F(InstanceIvraTest, InPlaceRollbackRevertsTheSnapshotAndKeepsTheName) {
  Guest(true);
  ASSERT_EQ(Create().exit_code, 0);
  std::string id = Ivras()[0]["id"];
  // The upgrade fails after the Ivra step, before its commit.
  Rewrite("1.1.0", "", true);
  ProcessResult failed = Zandrel(Instance("upgrade"));
  ASSERT_NE(failed.exit_code, 0) << failed.out;
  ASSERT_EQ(Ivras().size(), 1u);
  EXPECT_EQ(Ivras()[0]["snapshot"], true);
  EXPECT_EQ(Ivras()[0]["name"], kIvraName);

  // The rollback runs the upgrade's actions again: this time they succeed.
  Rewrite("1.1.0", "", false);
  env_.control().ClearJournal();
  ProcessResult r = Zandrel(Instance("rollback"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Requests("POST", "/api/Ivra/ivra-.*/action/revertToCurrentSnapshot"), 1u);
  SimJson ivras = Ivras();
  ASSERT_EQ(ivras.size(), 1u);
  EXPECT_EQ(ivras[0]["id"], id);
  EXPECT_EQ(ivras[0]["name"], kIvraName);
  EXPECT_EQ(ivras[0]["status"], 4);
  EXPECT_EQ(ivras[0]["snapshot"], false);
  EXPECT_EQ(records_.Instance()["status"], "READY");
  EXPECT_EQ(records_.Instance()["resources"].size(), 1u);
}

// An in-place upgrade that fails in the ready wait has taken no snapshot: the rollback has
// nothing to revert, says so and succeeds, and the instance runs its old version again.
TEST_F(InstanceIvraTest, InPlaceUpgradeFailingInTheReadyWaitRollsBackWithNothingToRevert) {
  Guest(true);
  ASSERT_EQ(Create().exit_code, 0);
  std::string id = Ivras()[0]["id"];
  // The guest goes back to booting and stays there.
  Guest(false);
  Rewrite("1.1.0", "", false);
  ProcessResult failed = Zandrel(Instance("upgrade"), "0.001");
  ASSERT_NE(failed.exit_code, 0) << failed.out;
  EXPECT_THAT(failed.out + failed.err,
              HasSubstr("imed out waiting for VM properties to become available"));
  EXPECT_EQ(Ivras()[0]["snapshot"], false);

  env_.control().ClearJournal();
  ProcessResult r = Zandrel(Instance("rollback"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(support::LogMessages(r.out, "warning"),
              Contains(HasSubstr("Ivra has no snapshot of this upgrade; nothing to revert")));
  EXPECT_EQ(Requests("POST", "/api/Ivra/ivra-.*/action/.*"), 0u);
  SimJson ivras = Ivras();
  ASSERT_EQ(ivras.size(), 1u);
  EXPECT_EQ(ivras[0]["id"], id);
  EXPECT_EQ(ivras[0]["name"], kIvraName);
  SimJson record = records_.Instance();
  EXPECT_EQ(record["status"], "READY");
  EXPECT_EQ(record["addonInstanceSolutionVersion"], "1.0.0");
  EXPECT_FALSE(record["properties"].contains("__zandrel_upgrade__"));
}

TEST_F(InstanceIvraTest, ReplacingUpgradeRollsBackToTheOldIvraAndCommitsToTheNew) {
  Guest(true);
  ASSERT_EQ(Create().exit_code, 0);
  std::string old_id = Ivras()[0]["id"];
  SimJson before = Properties();
  const std::string fresh_name = "acme.backup-1.2.0-prod-appliance";

  // Failed after the Ivra step: the old one off, the new one running, both recorded.
  Rewrite("1.2.0", "Replace", true);
  ProcessResult failed = Zandrel(Instance("upgrade"));
  ASSERT_NE(failed.exit_code, 0) << failed.out;
  ASSERT_EQ(Ivras().size(), 2u);
  EXPECT_EQ(IvraNamed(kIvraName)["status"], 8);
  SimJson fresh = IvraNamed(fresh_name);
  ASSERT_FALSE(fresh.is_null());
  EXPECT_EQ(fresh["status"], 4);
  EXPECT_THAT(Records(), ElementsAre(std::string(kIvraName) + "=" + old_id,
                                     fresh_name + "=" + fresh["id"].get<std::string>()));

  // Rolled back: the new one removed, the old one on, ready and described again.
  Rewrite("1.2.0", "Replace", false);
  ProcessResult rolled = Zandrel(Instance("rollback"));
  ASSERT_EQ(rolled.exit_code, 0) << rolled.out << rolled.err;
  SimJson ivras = Ivras();
  ASSERT_EQ(ivras.size(), 1u);
  EXPECT_EQ(ivras[0]["id"], old_id);
  EXPECT_EQ(ivras[0]["status"], 4);
  EXPECT_THAT(Records(), ElementsAre(std::string(kIvraName) + "=" + old_id));
  SimJson after = Properties();
  EXPECT_EQ(records_.Instance()["status"], "READY");
  for (const char* key : {"appliance.ivra.id", "appliance.ivra.name", "appliance.vdc.id",
                          "appliance.ip", "appliance.guestinfo.gondrix.state", "appliance.port",
                          "appliance.network0.subnet.gateway"}) {
    EXPECT_EQ(after[key], before[key]) << key;
  }

  // Upgraded for good: only the new Ivra is left, and its record.
  ProcessResult r = Zandrel(Instance("upgrade"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ivras = Ivras();
  ASSERT_EQ(ivras.size(), 1u);
  EXPECT_EQ(ivras[0]["name"], fresh_name);
  EXPECT_NE(ivras[0]["id"], old_id);
  EXPECT_THAT(Records(), ElementsAre(fresh_name + "=" + ivras[0]["id"].get<std::string>()));
  EXPECT_EQ(Properties()["appliance.ivra.id"], ivras[0]["id"]);
  EXPECT_EQ(records_.Instance()["status"], "READY");
}

}  // namespace
}  // namespace zandrel::tests
