// The UI plugin kind against the simulator, through the element dispatch over a real instance
// entity and transaction-log entry, with plugin archives made at test time.
#include "elements/uiplugin/uiplugin.hpp"
#include "elements/elements.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "solution/folder.hpp"
#include "tests/support/element_kind_fixture.hpp"
#include "tests/support/zip_writer.hpp"
#include "utils/test_temp_dir.hpp"

namespace zandrel::elements::uiplugin {
namespace {

using json::Json;
using osn::testing::ErrorOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tests::support::SimJson;
namespace api = osn::uiplugin;

// Registration runs before the lookup because the result is dereferenced at once. SetUp and each
// Run come through here, so the tests rely on RegisterAll being repeatable within one process.
const Type& Kind() {
  RegisterAll();
  return *element::GetManifestType("ui-plugin");
}

// Name and vendor are fixed and only the version varies, so "1.0.0" and "2.0.0" are two plugins to
// the lookup by name, vendor and version. The default scope makes a new plugin tenant scoped but
// not provider scoped.
std::string PluginManifest(const std::string& version,
                           const std::vector<std::string>& scope = {"tenant"}) {
  return Json{{"urn", "urn:acme:dash"},
              {"name", "dash"},
              {"containerVersion", "9.1.0"},
              {"version", version},
              {"scope", scope},
              {"manifestVersion", "1.0.0"},
              {"description", "Dash"},
              {"vendor", "acme"},
              {"license", "MIT"},
              {"link", "https://acme.example"}}
      .dump();
}

// Works inside a temporary solution folder whose only element is "web". A test normally calls
// NewInstance, then Scope, NewLogEntry and a Deliver function, then Run. The instance record, the
// log entry, the delivered archive and the simulator carry state from one Run to the next, and a
// test replaces just the one it wants to vary.
class UiPluginKindTest : public tests::support::ElementKindTest {
 protected:
  void SetUp() override {
    ElementKindTest::SetUp();
    Kind();
    Control().Post("/__sim/uiplugins/link", SimJson::object());
    // Plugins outlive a test in the shared simulator.
    SimJson state = Control().State();
    // A leftover "dash" plugin would be found by its name, vendor and version, and a creation
    // would then take it over as external instead of registering its own.
    for (const auto& p : state["uiplugins"]) api::Delete(*client_, p["id"]);
    previous_ = std::filesystem::current_path();
    { std::ofstream(dir_.path() + "/manifest.yaml") << "name: app\n"; }
    // The solution folder is found from the working directory, so the manifest.yaml has to be
    // there first. The folder cache is reset after the change, since an answer kept from an
    // earlier test would name another directory.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    solution::detail::ResetFolderCache();
    for (const char* t : {"t1", "t2"}) Control().Post("/__sim/orgs", {{"name", t}});
  }
  // Leaves the temporary directory before dir_ is destroyed with the fixture, and resets the cache
  // again so that no later test is given this folder.
  void TearDown() override {
    ASSERT_EQ(chdir(previous_.c_str()), 0);
    solution::detail::ResetFolderCache();
    ElementKindTest::TearDown();
  }

  // The element's folder holds exactly this archive.
  void Deliver(const tests::support::ZipEntries& entries) {
    // Clearing the whole element folder matters: an archive left from an earlier delivery would
    // make the search fail with more than one file. The archive goes into "dist", below the
    // element's folder, so the search has to descend to find it.
    std::filesystem::remove_all(dir_.path() + "/web");
    std::filesystem::create_directories(dir_.path() + "/web/dist");
    tests::support::WriteZip(dir_.path() + "/web/dist/plugin.zip", entries);
  }
  void DeliverVersion(const std::string& version) {
    Deliver({{"manifest.json", PluginManifest(version)}, {"bundle.js", "x"}});
  }

  // Each call builds a new context and a new solution manifest, which takes its version from
  // record_. A second Run therefore repeats a step as a fresh activity would, knowing the first
  // only through what was recorded. The spec goes in as JSON and is read by the kind's own
  // binding.
  void Run(element::Operation op, const Json& spec, bool with_landing_zone = true) {
    auto manifest = std::make_shared<solution::Manifest>();
    manifest->vendor = "acme";
    manifest->name = "app";
    manifest->version = record_->solution_version;
    manifest->elements.push_back(solution::Element{"web", "ui-plugin", "", spec, {}});
    element::Context ctx = ContextFor("web", manifest, with_landing_zone);
    Kind().Run(op, ctx);
  }
  // Replaces the whole scope, so tenants of an earlier call do not linger. The next Run publishes
  // by it; with `all` set and tenants asked for in the spec, the tenant list is not looked at.
  void Scope(std::vector<std::string> tenants, bool all = false) {
    instance::Scope scope;
    scope.tenants = std::move(tenants);
    scope.all_tenants = all;
    record_->scope = scope;
  }

  // Asks the server anew each time. A plugin fetched before a Run keeps its old status and flags,
  // which is why tests call this again after a step and reuse only the id.
  std::optional<api::Plugin> Find(const std::string& version) {
    return api::Find(*client_, "dash", "acme", version);
  }
  // Registers through the client alone, leaving no resource in the instance and no log entry, so a
  // creation that finds this plugin has to treat it as external. The returned copy carries the id
  // the server gave it.
  api::Plugin Preexisting(const std::string& version) {
    api::Plugin p;
    p.plugin_name = "dash";
    p.vendor = "acme";
    p.version = version;
    api::Create(*client_, p);
    return p;
  }
  std::vector<std::string> TenantsOf(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& t : api::GetAllTenants(*client_, id)) out.push_back(t.name);
    return out;
  }
  // The plugin requests of the journal, as "METHOD last-path-part".
  std::vector<std::string> PluginCalls() {
    std::vector<std::string> out;
    for (const auto& r : Requests("", "/cloudapi/extensions/ui.*")) {
      // Reads are dropped because every step looks the plugin up; what remains are the requests
      // that change something. A publication to all tenants shows as "POST publishAll" and an
      // archive upload as "POST plugin".
      if (r["method"] == "GET") continue;
      std::string path = r["path"];
      out.push_back(std::string(r["method"]) + " " + path.substr(path.rfind('/') + 1));
    }
    return out;
  }
  // Counts reads too, unlike PluginCalls, so zero means that not even the plugin lookup was sent.
  size_t ServerCalls() { return Requests("", "/cloudapi/.*").size(); }

  utils::testing::TempDir dir_;
  std::string previous_;
};

// PublishPlugin appends the landing zone after the tenants of the scope. With scope {"t1"} the
// expected list is therefore "t1" and then the landing zone, and the comparisons depend on that
// order.
const Json kTenantsSpec = {{"publish", {{"tenants", true}, {"solutionLandingZone", true}}}};

TEST_F(UiPluginKindTest, ManifestIsReadFromTheArchiveTop) {
  std::string zip = dir_.path() + "/m.zip";
  // The nested entry comes first and carries version 0.1.0, so reading 1.0.0 shows that only the
  // top entry counts and that its name is matched whatever its case. This zip lies outside "web",
  // where the later creation does not pick it up as a second archive.
  tests::support::WriteZip(
      zip, {{"dist/manifest.json", PluginManifest("0.1.0")},
            {"Manifest.JSON", PluginManifest("1.0.0", {"Tenant", "SERVICE-PROVIDER"})}});
  Manifest m = LoadManifestFromZip(zip);
  EXPECT_EQ(m.name, "dash");
  EXPECT_EQ(m.version, "1.0.0");
  EXPECT_EQ(m.container_version, "9.1.0");
  EXPECT_EQ(m.vendor, "acme");

  tests::support::WriteZip(zip, {{"dist/manifest.json", PluginManifest("0.1.0")}});
  EXPECT_EQ(ErrorOf([&] { LoadManifestFromZip(zip); }),
            "file 'manifest.json' not found in '" + zip + "'");

  // Both scope entries, whatever their case, set both flags of a new plugin.
  NewInstance();
  NewLogEntry("create/element/web");
  Deliver({{"manifest.json", PluginManifest("1.0.0", {"Tenant", "SERVICE-PROVIDER"})}});
  // The empty spec is needed here: with a publish section PublishPlugin would overwrite
  // tenant_scoped from the spec, and the flags would no longer show what the manifest asked for.
  Run(element::Operation::kCreate, Json::object());
  auto plugin = Find("1.0.0");
  ASSERT_TRUE(plugin);
  EXPECT_TRUE(plugin->tenant_scoped);
  EXPECT_TRUE(plugin->provider_scoped);
  EXPECT_TRUE(plugin->enabled);
  EXPECT_EQ(plugin->plugin_status, "ready");
}

// Each case fails inside LoadDeliverable, before CreatePlugin is reached, so nothing is recorded
// and one instance and one log entry can serve them all.
TEST_F(UiPluginKindTest, BadDeliverablesFailBeforeAnyServerCall) {
  NewInstance();
  NewLogEntry("create/element/web");
  // The messages carry the resolved path, which differs from dir_.path() when the temporary
  // directory is reached through a symbolic link.
  std::string folder = std::filesystem::canonical(dir_.path()).string() + "/web";
  // One byte over the limit, 1048577 bytes, and still valid JSON: "{}" followed by spaces. Only
  // the size check can refuse it.
  std::string big(kMaxManifestSize + 1, ' ');
  big.replace(0, 2, "{}");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string want;
  };
  std::vector<Case> cases = {
      {"none",
       [&] {
         Deliver({});
         std::filesystem::remove(folder + "/dist/plugin.zip");
       },
       "no file with extension .zip found at: " + folder},
      {"two",
       [&] {
         DeliverVersion("1.0.0");
         // The second archive has an upper-case extension and lies one level above the first, so
         // both the match regardless of case and the search through subfolders are needed to
         // report two files.
         tests::support::WriteZip(folder + "/other.ZIP", {{"manifest.json", "{}"}});
       },
       "more than one file with extension: .zip found at: " + folder},
      {"not a zip",
       [&] {
         Deliver({});
         std::ofstream(folder + "/dist/plugin.zip") << "plain text";
       },
       "plugin.zip"},
      {"nested manifest",
       [&] {
         Deliver({{"dist/manifest.json", PluginManifest("1.0.0")}});
       },
       "file 'manifest.json' not found in '" + folder + "/dist/plugin.zip'"},
      {"large manifest",
       [&] {
         Deliver({{"manifest.json", big}});
       },
       "file 'manifest.json' in '" + folder + "/dist/plugin.zip' is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // Cleared after the preparation and before the step, so the count covers this case's Run
    // alone.
    Control().ClearJournal();
    EXPECT_THAT(ErrorOf([&] { Run(element::Operation::kCreate, Json::object()); }),
                HasSubstr(c.want));
    EXPECT_EQ(ServerCalls(), 0u);
  }
}

TEST_F(UiPluginKindTest, PreexistingPluginIsExternalUploadedUnpublishedAndLeft) {
  api::Plugin before = Preexisting("1.0.0");
  NewInstance();
  Scope({"t1"});
  NewLogEntry("create/element/web");
  DeliverVersion("1.0.0");
  Control().ClearJournal();
  // The log entry has no snapshot and the instance has no matching resource, so CreatePlugin marks
  // the plugin external. The upload depends on the status and still happens; the publication
  // depends on the external flag and is skipped, although the spec asks for it.
  Run(element::Operation::kCreate, kTenantsSpec);

  auto plugin = Find("1.0.0");
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->id, before.id);
  EXPECT_EQ(plugin->plugin_status, "ready");               // uploaded while "unavailable"
  EXPECT_THAT(PluginCalls(), ElementsAre("POST plugin"));  // no registration, no publication
  EXPECT_TRUE(TenantsOf(before.id).empty());
  instance::Instance stored = StoredInstance();
  ASSERT_EQ(stored.resources.size(), 1u);
  EXPECT_TRUE(stored.resources[0]->external);
  EXPECT_EQ(StoredLogData()["external"], true);
  EXPECT_EQ(StoredLogData()["plugin"]["id"], before.id);

  // Remove skips the deletion on the server for an external record but drops the record from the
  // instance in either case.
  Run(element::Operation::kRemove, kTenantsSpec);
  EXPECT_TRUE(Find("1.0.0"));
  EXPECT_TRUE(StoredInstance().resources.empty());
}

TEST_F(UiPluginKindTest, ReRunsTakeTheirPluginOverAndUploadAgain) {
  NewInstance();
  Scope({"t1"});
  NewLogEntry("create/element/web");
  DeliverVersion("1.0.0");
  // The transfer is dropped: the plugin is registered and recorded, its archive missing.
  Control().AddFault({{"method", "PUT"}, {"path", "/transfer/.*"}, {"drop", true}, {"count", 10}});
  // The upload fails after the plugin was registered and added to the resources but before it was
  // published, which leaves the half-finished state the rest of the test needs.
  EXPECT_NE(ErrorOf([&] { Run(element::Operation::kCreate, kTenantsSpec); }), "");
  Control().ClearFaults();
  auto plugin = Find("1.0.0");
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->plugin_status, "unavailable");
  // CreatePlugin writes the flag before it asks the server to register the plugin, so it outlives
  // a failure at any later point. The re-run relies on it to tell its own plugin from someone
  // else's.
  EXPECT_EQ(StoredLogData()["external"], false);

  // The re-run of the activity takes it over as its own, uploads and publishes.
  Control().ClearJournal();
  Run(element::Operation::kCreate, kTenantsSpec);
  EXPECT_EQ(Find("1.0.0")->plugin_status, "ready");
  EXPECT_THAT(TenantsOf(plugin->id), ElementsAre("t1", landing_zone_.name));
  // The plugin is found this time, so it is completed under the same id and no second one is
  // registered.
  EXPECT_EQ(Count("POST", "/cloudapi/extensions/ui"), 0u);
  instance::Instance stored = StoredInstance();
  ASSERT_EQ(stored.resources.size(), 1u);
  EXPECT_FALSE(stored.resources[0]->external);

  // A plugin it created is deleted at removal.
  Run(element::Operation::kRemove, kTenantsSpec);
  EXPECT_FALSE(Find("1.0.0"));
}

// A step whose log entry knows nothing of the plugin (the creation run again after its entry
// was cleared, or an upgrade that keeps name, vendor and version) finds the plugin the element
// records, not yet ready: it stays the instance's own, is completed, published and removed. The
// rollback of such an upgrade keeps it: the instance had it before.
TEST_F(UiPluginKindTest, APluginTheElementRecordsKeepsItsFlagWithoutItsLogEntry) {
  for (element::Operation op : {element::Operation::kCreate, element::Operation::kUpgrade}) {
    SCOPED_TRACE(op == element::Operation::kCreate ? "create again" : "upgrade");
    NewInstance();
    Scope({"t1"});
    NewLogEntry("create/element/web");
    DeliverVersion("1.0.0");
    Control().AddFault(
        {{"method", "PUT"}, {"path", "/transfer/.*"}, {"drop", true}, {"count", 10}});
    EXPECT_NE(ErrorOf([&] { Run(element::Operation::kCreate, kTenantsSpec); }), "");
    Control().ClearFaults();
    ASSERT_EQ(Find("1.0.0")->plugin_status, "unavailable");

    // The new entry hides the snapshot of the first run. CreatePlugin then matches the plugin's id
    // against the instance's resources, copies the external flag from that record and sets
    // "recorded".
    NewLogEntry("next/element/web");
    // In the upgrade the plugin is not "ready", so it goes through CreatePlugin like a creation.
    // Old and new are the same id, so Upgrade returns before CopyPluginScope and the tenants come
    // from the spec and the scope.
    Run(op, kTenantsSpec);
    auto plugin = Find("1.0.0");
    ASSERT_TRUE(plugin);
    EXPECT_EQ(plugin->plugin_status, "ready");
    EXPECT_EQ(StoredLogData()["external"], false);
    EXPECT_THAT(TenantsOf(plugin->id), ElementsAre("t1", landing_zone_.name));
    instance::Instance stored = StoredInstance();
    ASSERT_EQ(stored.resources.size(), 1u);
    EXPECT_FALSE(stored.resources[0]->external);

    if (op == element::Operation::kUpgrade) {
      Run(element::Operation::kRollbackUpgrade, kTenantsSpec);
      EXPECT_TRUE(Find("1.0.0"));
      ASSERT_EQ(StoredInstance().resources.size(), 1u);
    }
    // Also clears the way for the second pass, which has to register "dash" 1.0.0 anew.
    Run(element::Operation::kRemove, kTenantsSpec);
    EXPECT_FALSE(Find("1.0.0"));
  }
}

TEST_F(UiPluginKindTest, ArchiveTheServerRefusesFailsWithItsReasonAndIsSentAgain) {
  NewInstance();
  NewLogEntry("create/element/web");
  // The server reads "NAME"; the tool reads the exact key "name" first.
  Deliver({{"manifest.json", R"({"NAME": "other", "name": "dash", "vendor": "acme",
                                 "version": "1.0.0"})"}});
  EXPECT_THAT(ErrorOf([&] { Run(element::Operation::kCreate, Json::object()); }),
              HasSubstr("UI plugin 'dash' could not be imported: the manifest's name 'other'"));
  // The refused plugin stays registered and recorded. Its "error" status is what makes the next
  // run send the archive again, just as "unavailable" does.
  EXPECT_EQ(Find("1.0.0")->plugin_status, "error");

  DeliverVersion("1.0.0");
  Run(element::Operation::kCreate, Json::object());
  EXPECT_EQ(Find("1.0.0")->plugin_status, "ready");
  // One upload for each run: the refused archive and the corrected one.
  EXPECT_EQ(Count("POST", "/cloudapi/extensions/ui/.*/plugin"), 2u);
}

TEST_F(UiPluginKindTest, PublicationFollowsTheSpecAndTheScope) {
  const std::string lz = landing_zone_.name;
  struct Case {
    const char* name;
    Json spec;
    std::vector<std::string> tenants;
    bool all;
    std::vector<std::string> calls;  // after the upload
    std::vector<std::string> publish_body;
    std::vector<std::string> published;  // with all: some of those published to
    bool tenant_scoped;
  };
  // In "neither" the publish section is present with both switches off: the plugin is still
  // updated, unpublished and then published to an empty list, and tenant_scoped turns false. In
  // "no publish" the section is absent, PublishPlugin returns at once, and the flag stays true
  // from the manifest's scope.
  std::vector<Case> cases = {
      {"tenants and landing zone",
       kTenantsSpec,
       {"t2", "t1"},
       false,
       {"PUT", "POST unpublishAll", "POST publish"},
       {"t2", "t1", lz},
       {"t2", "t1", lz},
       true},
      {"all tenants",
       kTenantsSpec,
       {},
       true,
       {"PUT", "POST unpublishAll", "POST publishAll"},
       {},
       {"System", "t1", "t2", lz},
       true},
      {"neither",
       {{"publish", {{"tenants", false}, {"solutionLandingZone", false}}}},
       {"t1"},
       false,
       {"PUT", "POST unpublishAll", "POST publish"},
       {},
       {},
       false},
      {"no publish", Json::object(), {"t1"}, false, {}, {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewInstance();
    Scope(c.tenants, c.all);
    NewLogEntry("create/element/web");
    DeliverVersion("1.0.0");
    Control().ClearJournal();
    Run(element::Operation::kCreate, c.spec);
    auto plugin = Find("1.0.0");
    ASSERT_TRUE(plugin);
    std::vector<std::string> calls;
    for (const auto& r : Requests("", "/cloudapi/extensions/ui/.*")) {
      std::string path = r["path"];
      // Leaves out reads and the archive upload. A PUT ends in the plugin's id, which differs from
      // case to case, so it is reduced to the method.
      if (r["method"] == "GET" || path.ends_with("/plugin")) continue;
      calls.push_back(r["method"] == "PUT" ? "PUT" : "POST " + path.substr(path.rfind('/') + 1));
    }
    EXPECT_EQ(calls, c.calls);
    if (!c.calls.empty() && c.calls.back() == "POST publish") {
      std::vector<std::string> names;
      auto publish = Requests("POST", ".*/tenants/publish");
      for (const auto& t : Json::parse(std::string(publish.back()["body"]))) {
        names.push_back(t["name"]);
      }
      EXPECT_EQ(names, c.publish_body);
    }
    std::vector<std::string> published = TenantsOf(plugin->id);
    if (c.all) {
      // The simulator is shared and may hold organizations of other tests, so a publication to all
      // is checked for the names it must contain and not for an exact list.
      for (const auto& name : c.published) {
        EXPECT_THAT(published, ::testing::Contains(name));
      }
    } else {
      EXPECT_EQ(published, c.published);
    }
    EXPECT_EQ(plugin->tenant_scoped, c.tenant_scoped);
    // Without the removal the next case would find this plugin outside its new instance and treat
    // it as external, which skips the publication.
    Run(element::Operation::kRemove, c.spec);
    EXPECT_FALSE(Find("1.0.0"));
  }

  // The landing zone asked for without one, and an unknown tenant, change nothing.
  NewInstance();
  // "t1" can be found and "nobody" cannot, so the failure comes halfway through the lookups. No
  // publication request may have been sent for "t1" by then.
  Scope({"t1", "nobody"});
  NewLogEntry("create/element/web");
  api::Plugin plugin = Preexisting("1.0.0");
  Control().ClearJournal();
  element::Context ctx = ContextFor("web", nullptr, false);
  // The first member of PublishInfo is the landing zone and the second the tenants, so this spec
  // asks for the landing zone alone.
  SpecUiPlugin lz_spec{PublishInfo{true, false}};
  EXPECT_EQ(ErrorOf([&] { PublishPlugin(ctx, lz_spec, plugin); }),
            "solutions landing zone is required");
  element::Context with_lz = ContextFor("web", nullptr, true);
  SpecUiPlugin tenants_spec{PublishInfo{false, true}};
  EXPECT_EQ(ErrorOf([&] { PublishPlugin(with_lz, tenants_spec, plugin); }),
            "Organization 'nobody' not found");
  EXPECT_TRUE(PluginCalls().empty());
}

TEST_F(UiPluginKindTest, UpgradeSideBySideCommitAndRollback) {
  NewInstance();
  Scope({"t1"});
  NewLogEntry("create/element/web");
  DeliverVersion("1.0.0");
  Run(element::Operation::kCreate, kTenantsSpec);
  api::Plugin old = *Find("1.0.0");
  // The old version is also published to System (all tenants, as another run left it).
  api::PublishAll(*client_, old.id);

  record_->solution_version = "1.1.0";
  // A log entry of its own keeps the creation's snapshot out of the upgrade; otherwise
  // CreatePlugin and RollbackUpgrade would judge by the wrong step.
  NewLogEntry("upgrade/element/web");
  DeliverVersion("2.0.0");
  Run(element::Operation::kUpgrade, kTenantsSpec);
  api::Plugin next = *Find("2.0.0");
  EXPECT_EQ(next.plugin_status, "ready");
  // The scope names only "t1", so this request cannot come from PublishPlugin. CopyPluginScope
  // sent it on finding "System" among the old version's tenants.
  EXPECT_EQ(Requests("POST", ".*/" + next.id + "/tenants/publishAll").size(), 1u);
  EXPECT_EQ(TenantsOf(next.id).size(), TenantsOf(old.id).size());
  EXPECT_EQ(StoredInstance().resources.size(), 2u);

  // A second run changes nothing.
  Control().ClearJournal();
  Run(element::Operation::kUpgrade, kTenantsSpec);
  EXPECT_TRUE(PluginCalls().empty());

  // The rollback removes the new version it created.
  Run(element::Operation::kRollbackUpgrade, kTenantsSpec);
  // RollbackUpgrade acts only when the entry has a snapshot, so the one CreatePlugin wrote must
  // survive the later SetData that adds "scopeCopied".
  EXPECT_FALSE(Find("2.0.0"));
  EXPECT_TRUE(Find("1.0.0"));
  ASSERT_EQ(StoredInstance().resources.size(), 1u);

  // An upgrade whose plugin did not change: the rollback leaves the one the instance runs.
  NewLogEntry("upgrade/element/web-same");
  DeliverVersion("1.0.0");
  // The plugin is recorded and ready, so Upgrade skips CreatePlugin and writes no snapshot. The
  // rollback finds none and returns without touching the plugin.
  Run(element::Operation::kUpgrade, kTenantsSpec);
  Run(element::Operation::kRollbackUpgrade, kTenantsSpec);
  EXPECT_TRUE(Find("1.0.0"));
  EXPECT_EQ(StoredInstance().resources.size(), 1u);

  // Upgrade again, then commit: the old version goes.
  NewLogEntry("upgrade/element/web-again");
  DeliverVersion("2.0.0");
  Run(element::Operation::kUpgrade, kTenantsSpec);
  // The commit removes every recorded plugin other than the delivered version, so the archive in
  // the folder must still be 2.0.0 here.
  Run(element::Operation::kCommitUpgrade, kTenantsSpec);
  EXPECT_FALSE(Find("1.0.0"));
  ASSERT_TRUE(Find("2.0.0"));
  ASSERT_EQ(StoredInstance().resources.size(), 1u);
  EXPECT_EQ(StoredInstance().resources[0]->ref, Find("2.0.0")->id);
}

TEST_F(UiPluginKindTest, UpgradeRerunFinishesThePublicationCopy) {
  NewInstance();
  Scope({"t1"});
  NewLogEntry("create/element/web");
  DeliverVersion("1.0.0");
  Run(element::Operation::kCreate, kTenantsSpec);
  api::Plugin old = *Find("1.0.0");
  api::PublishAll(*client_, old.id);
  std::vector<std::string> old_tenants = TenantsOf(old.id);

  // The first run stops in the copy, after the new version is ready and its publication cleared.
  record_->solution_version = "1.1.0";
  NewLogEntry("upgrade/element/web");
  DeliverVersion("2.0.0");
  // Set only after the old version was published to all, since the pattern matches the request for
  // any plugin id.
  Control().AddFault({{"method", "POST"},
                      {"path", "/cloudapi/extensions/ui/[^/]+/tenants/publishAll"},
                      {"status", 400}});
  EXPECT_FALSE(ErrorOf([&] { Run(element::Operation::kUpgrade, kTenantsSpec); }).empty());
  Control().ClearFaults();
  api::Plugin next = *Find("2.0.0");
  ASSERT_EQ(next.plugin_status, "ready");
  ASSERT_NE(TenantsOf(next.id), old_tenants);

  // The rerun finishes the copy; a run after it changes nothing.
  Run(element::Operation::kUpgrade, kTenantsSpec);
  EXPECT_EQ(TenantsOf(next.id), old_tenants);
  EXPECT_EQ(Find("2.0.0")->id, next.id);
  EXPECT_EQ(StoredInstance().resources.size(), 2u);
  Control().ClearJournal();
  Run(element::Operation::kUpgrade, kTenantsSpec);
  EXPECT_TRUE(PluginCalls().empty());
}

TEST_F(UiPluginKindTest, CommitKeepsAnExternalOldVersion) {
  api::Plugin old = Preexisting("1.0.0");
  NewInstance();
  NewLogEntry("create/element/web");
  DeliverVersion("1.0.0");
  Run(element::Operation::kCreate, kTenantsSpec);
  NewLogEntry("upgrade/element/web");
  DeliverVersion("2.0.0");
  Run(element::Operation::kUpgrade, kTenantsSpec);
  // The old version's record is external, so the commit skips it entirely. Unlike Remove, it keeps
  // the record as well, hence two resources afterwards.
  Run(element::Operation::kCommitUpgrade, kTenantsSpec);
  EXPECT_TRUE(Find("1.0.0"));
  EXPECT_TRUE(Find("2.0.0"));
  instance::Instance stored = StoredInstance();
  ASSERT_EQ(stored.resources.size(), 2u);
  EXPECT_EQ(stored.resources[0]->ref, old.id);
  EXPECT_TRUE(stored.resources[0]->external);
}

TEST_F(UiPluginKindTest, PublishOperationReScopesThePlugin) {
  const std::string lz = landing_zone_.name;
  NewInstance();
  Scope({"t1"});
  NewLogEntry("create/element/web");
  DeliverVersion("1.0.0");
  Run(element::Operation::kCreate, kTenantsSpec);
  std::string id = Find("1.0.0")->id;
  ASSERT_EQ(TenantsOf(id), (std::vector<std::string>{"t1", lz}));

  struct Case {
    const char* name;
    std::vector<std::string> tenants;
    bool all;
    Json spec;
    std::vector<std::string> published;  // with all: some of them
  };
  // The cases build on one another, as all of them re-publish the same plugin. The last expects
  // the landing zone alone because the case before it left that publication.
  const std::vector<Case> cases = {
      {"another tenant", {"t2"}, false, kTenantsSpec, {"t2", lz}},
      {"all tenants", {}, true, kTenantsSpec, {"System", "t1", "t2", lz}},
      {"the landing zone only",
       {"t1"},
       false,
       {{"publish", {{"tenants", false}, {"solutionLandingZone", true}}}},
       {lz}},
      {"without publish the publication stays", {"t2"}, false, Json::object(), {lz}},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scope(c.tenants, c.all);
    NewLogEntry("publish/element/web-" + std::to_string(++run));
    Run(element::Operation::kPublishToTenants, c.spec);
    std::vector<std::string> published = TenantsOf(id);
    if (c.all) {
      for (const auto& name : c.published) EXPECT_THAT(published, ::testing::Contains(name));
    } else {
      EXPECT_EQ(published, c.published);
    }
    ASSERT_TRUE(Find("1.0.0"));
    // The same id shows that the plugin was re-published in place and not deleted and registered
    // again.
    EXPECT_EQ(Find("1.0.0")->id, id);
  }

  // Without its plugin on the server the publish operation fails naming it.
  Run(element::Operation::kRemove, kTenantsSpec);
  NewLogEntry("publish/element/web-gone");
  // The archive is still in the folder, so the manifest loads and the failure comes from the
  // lookup on the server. The comparison is exact and includes the message's trailing space.
  EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kPublishToTenants, kTenantsSpec); }),
            "Ui plugin 'dash' not found ");
}

}  // namespace
}  // namespace zandrel::elements::uiplugin
