// `create instance`, `upgrade`, `rollback` and `delete instance` of an add-on made of the
// network policy and service kinds: the binary against ostrane-sim, with runs killed (SIGKILL)
// while the server holds one of their requests, then run again.
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/kind_addon_env.hpp"

namespace zandrel::tests {
namespace {

constexpr const char* kServiceEntity = "acme.backup-1.0.0-prod-svc";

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

  static std::vector<std::string> VdcInput(KindAddonEnv& env) {
    return {"--input-vdc", env.zone()["organization"]["vdcs"][0]["id"].get<std::string>()};
  }
  static SimJson Summary(KindAddonEnv& env) {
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
    out["status"] = env.Status();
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
  static std::string Manager(KindAddonEnv& env) {
    return env.zone()["organization"]["vdcs"][0]["networkManagerId"];
  }

  KindAddonEnv env_;
};

TEST_F(NetworkAddonTest, ALostRecordIsAdoptedByRetryAndDeleteRemovesBoth) {
  // An uninterrupted run ends as expected and saves the instance with the service entity's
  // record.
  KindAddonEnv reference(NetworkAddon());
  ProcessResult r = reference.Create(VdcInput(reference));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ExpectNetworkInstalled(Summary(reference), Manager(reference));
  int saves = 0;
  for (const auto& put : reference.control().Journal(0, kInstancePut, "PUT")) {
    if (put["body"].get<std::string>().find(kServiceEntity) != std::string::npos) ++saves;
  }
  ASSERT_GT(saves, 0);

  // The run dies while the server holds the first save that records it, which then fails: the
  // service entity exists, no record names it. The save is picked by what it carries.
  env_.CreateKilledAt({{"method", "PUT"},
                       {"path", kInstancePut},
                       {"request_body", "acme\\.backup-1\\.0\\.0-prod-svc"},
                       {"count", 1},
                       {"hold", true},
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
  KindAddonEnv reference(NetworkAddon());
  ProcessResult r = reference.Create(VdcInput(reference));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson expected = Summary(reference);

  // Killed while the server holds the creation of the service entity; the server still makes it.
  env_.CreateKilledAt(
      {{"method", "POST"},
       {"path", "/cloudapi/1\\.0\\.0/entityTypes/urn:tarvex:type:quorix:service:.*"},
       {"hold", true},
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

TEST_F(NetworkAddonTest, UpgradeIsNotImplementedAndRollbackRestoresTheInstance) {
  ProcessResult r = env_.Create(VdcInput(env_));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson created = Summary(env_);
  env_.fixture().addon().Rewrite("1.1.0", NetworkManifest(kUpgradesFrom10));
  ProcessResult up = env_.Upgrade();
  ASSERT_NE(up.exit_code, 0) << up.out;
  // The error is shown with its first letter capitalised.
  EXPECT_THAT(up.out + up.err, HasSubstr("ot implemented"));

  ProcessResult back = env_.Rollback();
  ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
  EXPECT_EQ(Summary(env_), created);
  EXPECT_EQ(env_.Stored("solutions_add_on_instance")[0]["name"], "acme.backup-1.0.0-prod");
}

}  // namespace
}  // namespace zandrel::tests
