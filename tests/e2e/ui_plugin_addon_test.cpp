// `create instance`, `publish`, `upgrade`, `rollback` and `delete instance` of an add-on made of
// a UI plugin: the binary against ostrane-sim, with a run killed (SIGKILL) while the server holds
// the plugin's transfer, then run again.
#include <string>

#include "tests/e2e/kind_addon_env.hpp"
#include "tests/e2e/lifecycle_addon.hpp"

namespace zandrel::tests {
namespace {

// A bundle large enough to take several transfer chunks.
std::string PluginZip(const std::string& version = "1.0.0") {
  return lifecycle::PluginZip(version, 200000);
}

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
  UiPluginAddonTest() : env_(PluginAddon()) { Prepare(env_); }
  static void Prepare(KindAddonEnv& env) {
    for (const char* t : {"t1", "t2"}) env.control().Post("/__sim/orgs", {{"name", t}});
  }
  // The plugins on the server and what the instance records.
  static SimJson Summary(KindAddonEnv& env) {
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
    out["status"] = env.Status();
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

  KindAddonEnv env_;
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
  KindAddonEnv reference(PluginAddon());
  Prepare(reference);
  ProcessResult r = reference.Create({"--scope", "t1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson expected = Summary(reference);
  ExpectPluginInstalled(expected);

  // Killed while the server holds the archive's transfer.
  env_.CreateKilledAt({{"method", "PUT"}, {"path", "/transfer/.*"}, {"hold", true}, {"count", 1}},
                      {"--scope", "t1"});
  ASSERT_TRUE(env_.AwaitAnswered("/transfer/.*"));
  env_.CancelAndRetry();
  EXPECT_EQ(Summary(env_), expected);
}

// Version 1.1.0 of the add-on ships version 2.0.0 of the plugin.
void ToPlugin20(KindAddonEnv& env) {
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
  EXPECT_EQ(Summary(env_)["plugins"].size(), 2u);

  ProcessResult back = env_.Rollback();
  ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
  EXPECT_EQ(Summary(env_), created);
  ExpectPluginInstalled(created);
}

}  // namespace
}  // namespace zandrel::tests
