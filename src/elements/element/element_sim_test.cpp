// The element framework against the simulator: the registry and its descriptors, the dispatch
// (spec resolution, element folder, prefixed properties), the resource operations, the
// transaction-data view, and the test kind's create/adopt/remove cycle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "elements/element/element_test_fixture.hpp"
#include "errors/errors.hpp"
#include "osn/right/right.hpp"
#include "solution/folder.hpp"
#include "utils/test_temp_dir.hpp"

namespace zandrel::elements::element {
namespace {

using osn::testing::ErrorOf;
using testing::ElementSimTest;
using ::testing::HasSubstr;
using ::testing::Not;
using tests::support::kTestKindType;

// A kind with deliverables and a publication section that records what its handler saw.
struct ProbeSpec {
  std::string text;
  int64_t number = 0;
  bool flag = false;
  std::string publish;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("text", &ProbeSpec::text), json::F("number", &ProbeSpec::number),
                           json::F("flag", &ProbeSpec::flag),
                           json::F("publish", &ProbeSpec::publish));
  }
};

struct ProbeSeen {
  int calls = 0;
  ProbeSpec spec;
  std::string artifact_directory;
  std::string element_name;
};
ProbeSeen g_seen;

constexpr const char* kProbe = "test-probe";
constexpr const char* kNameless = "test-nameless";

void RegisterProbes() {
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr Kind<ProbeSpec>::Handler create = [](Context& ctx, ProbeSpec& spec) {
      ++g_seen.calls;
      g_seen.spec = spec;
      g_seen.artifact_directory = ctx.artifact_directory;
      g_seen.element_name = ctx.element_name;
      ctx.properties->Set("name", "written by handler");
    };
    Register<ProbeSpec>(
        {.name = kProbe, .friendly_name = "Probe", .has_deliverables = true, .create = create});
    Register<ProbeSpec>({.name = kNameless, .create = create});
  });
}

class DispatchTest : public ElementSimTest {
 protected:
  void SetUp() override {
    ElementSimTest::SetUp();
    RegisterProbes();
    g_seen = ProbeSeen{};
  }

  // Runs the probe's Create for an element `name` with `spec` and answers the error text.
  std::string CreateProbe(const std::string& name, json::Json spec,
                          const std::string& type = kNameless) {
    auto manifest = ManifestOf({Elem(name, type, std::move(spec))});
    Context ctx = NewContext(name, manifest);
    return ErrorOf([&] { GetManifestType(type)->Run(Operation::kCreate, ctx); });
  }
};

// The ten kinds answer their descriptors by the table.
TEST_F(DispatchTest, RegistryDescriptors) {
  struct Row {
    const char* type;
    const char* friendly;
    bool deliverables, slz, mutable_, scope;
  } rows[] = {
      {"network-policy", "Network Policy", false, false, false, false},
      {"defined-entity", "Defined Entity Types", true, false, false, false},
      {"defined-entity-instance", "Defined Entity", false, false, false, false},
      {"rights-bundle", "Rights Bundle", false, false, true, true},
      {"role", "Role", false, false, false, true},
      {"service", "Network Service", false, false, false, false},
      {"service-account", "Service Account", false, false, false, false},
      {"ui-plugin", "UI Plugin", true, false, false, true},
      {"user", "User", false, false, false, false},
      {"ivra", "Ivra", true, true, false, false},
  };
  std::vector<std::string> order;
  for (const auto& t : RegisteredTypes()) order.push_back(t->Name());
  ASSERT_GE(order.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(order[i], r.type) << "registration order";
    elements::TypePtr t = elements::GetManifestType(r.type);
    EXPECT_EQ(t->Name(), r.type);
    EXPECT_EQ(t->FriendlyName(), r.friendly);
    EXPECT_EQ(t->HasDeliverables(), r.deliverables) << r.type;
    EXPECT_EQ(t->RequiresSLZ(), r.slz) << r.type;
    EXPECT_EQ(t->IsMutable(), r.mutable_) << r.type;
    EXPECT_EQ(t->HasScope(), r.scope) << r.type;
  }
  // A kind's scope comes from its spec record's publication section; a display name falls back
  // to the manifest type.
  EXPECT_TRUE(GetManifestType(kProbe)->HasScope());
  EXPECT_FALSE(GetManifestType(kTestKindType)->HasScope());
  EXPECT_EQ(GetManifestType(kNameless)->FriendlyName(), kNameless);
  EXPECT_EQ(ErrorOf([] { elements::GetManifestType("no-such-kind"); }),
            "invalid element type no-such-kind");
  EXPECT_THROW(Register<ProbeSpec>({.name = kProbe, .create = [](Context&, ProbeSpec&) {}}),
               std::logic_error);
  // The test kind has no upgrade operation: asking fails instead of doing nothing.
  auto perms = ManifestOf({Elem("perms", kTestKindType, {{"name", "p"}})});
  Context pctx = NewContext("perms", perms);
  EXPECT_EQ(ErrorOf([&] { GetManifestType(kTestKindType)->Run(Operation::kUpgrade, pctx); }),
            "element type test-rights-bundle has no Upgrade operation");
}

TEST_F(DispatchTest, ManifestChecks) {
  EXPECT_FALSE(elements::HasAnyElementRequiresSLZ(*ManifestOf({})));
  EXPECT_FALSE(
      elements::HasAnyElementRequiresSLZ(*ManifestOf({Elem("a", "role"), Elem("b", "ui-plugin")})));
  EXPECT_TRUE(
      elements::HasAnyElementRequiresSLZ(*ManifestOf({Elem("a", "role"), Elem("vm", "ivra")})));
  EXPECT_EQ(ErrorOf([&] {
              elements::HasAnyElementRequiresSLZ(
                  *ManifestOf({Elem("a", "role"), Elem("x", "no-such-kind")}));
            }),
            "invalid element type no-such-kind");
  EXPECT_EQ(
      ErrorOf([&] {
        elements::HasAnyElementRequiresSLZ(*ManifestOf({Elem("db.x", "role"), Elem("db", "user")}));
      }),
      "elements db and db.x share the property prefix db.");
  // "db" and "dbx" do not overlap.
  EXPECT_NO_THROW(
      elements::HasAnyElementRequiresSLZ(*ManifestOf({Elem("db", "role"), Elem("dbx", "user")})));
}

// No spec: the handler gets an empty record without a template pass.
TEST_F(DispatchTest, NoSpecGivesEmptyRecord) {
  EXPECT_EQ(CreateProbe("plain", json::Json()), "");
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.spec.text, "");
  EXPECT_EQ(g_seen.spec.number, 0);
  EXPECT_EQ(g_seen.artifact_directory, "") << "no deliverables, no folder";
}

// The handler's properties carry the element prefix; the template's property function reads the
// whole bag; the handler runs on the context's element.
TEST_F(DispatchTest, PrefixedPropertiesAndLookup) {
  record_->NewPropertyBag()->Set("top", "from the bag");
  EXPECT_EQ(CreateProbe("web", {{"text", "{{ property `top` }}"}}), "");
  EXPECT_EQ(g_seen.spec.text, "from the bag");
  EXPECT_EQ(g_seen.element_name, "web");
  auto bag = record_->NewPropertyBag();
  EXPECT_EQ(bag->Get("web.name"), json::Json("written by handler"));
  EXPECT_FALSE(bag->Get("name").has_value());
}

// A kind with deliverables gets "<add-on folder>/<lower-case name>" on the caller's context;
// names that would leave the package are refused, and a missing add-on folder is reported.
TEST_F(DispatchTest, ElementFolder) {
  utils::testing::TempDir dir;
  { std::ofstream(dir / "manifest.yaml") << "name: app\n"; }
  std::string previous = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  solution::detail::ResetFolderCache();
  auto manifest = ManifestOf({Elem("WebUI", kProbe, {{"text", "x"}})});
  Context ctx = NewContext("WebUI", manifest);
  std::string err = ErrorOf([&] { GetManifestType(kProbe)->Run(Operation::kCreate, ctx); });
  std::string bad = CreateProbe("a/b", {{"text", "x"}}, kProbe);

  utils::testing::TempDir empty;
  ASSERT_EQ(chdir(empty.path().c_str()), 0);
  solution::detail::ResetFolderCache();
  std::string missing = CreateProbe("web", {{"text", "x"}}, kProbe);
  ASSERT_EQ(chdir(previous.c_str()), 0);
  solution::detail::ResetFolderCache();

  EXPECT_EQ(err, "");
  std::string want = std::filesystem::canonical(dir.path()).string() + "/webui";
  EXPECT_EQ(ctx.artifact_directory, want) << "set on the caller's context";
  EXPECT_EQ(g_seen.artifact_directory, want);
  EXPECT_THAT(bad, HasSubstr("a/b"));
  EXPECT_EQ(missing, "current or provided folder is not a solutions folder");
  EXPECT_EQ(g_seen.calls, 1) << "no handler runs after a failed folder look-up";
}

// --- Resource operations -------------------------------------------------------------------

TEST_F(DispatchTest, ResourceOperations) {
  auto manifest = ManifestOf({Elem("perms", kTestKindType)});
  Context ctx = NewContext("perms", manifest);
  Control().ClearJournal();
  EXPECT_TRUE(ctx.AddNewResource("urn:a", "A"));
  EXPECT_EQ(InstanceSaves(), 1u);
  EXPECT_EQ(record_->resources.size(), 1u);
  EXPECT_EQ(record_->resources[0]->owner, "perms");
  EXPECT_EQ(record_->resources[0]->created_by, "admin") << "the session's user without owner";
  EXPECT_FALSE(record_->resources[0]->external);

  // Nothing changed: no save.
  Control().ClearJournal();
  EXPECT_FALSE(ctx.AddResource("urn:a", "A", false));
  EXPECT_EQ(InstanceSaves(), 0u);
  // A changed name or flag is saved.
  EXPECT_TRUE(ctx.AddResource("urn:a", "A2", true));
  EXPECT_EQ(InstanceSaves(), 1u);
  EXPECT_EQ(record_->resources[0]->name, "A2");
  EXPECT_TRUE(record_->resources[0]->external);

  ctx.owner = "bob";
  EXPECT_TRUE(ctx.AddNewResource("urn:b", "B"));
  EXPECT_EQ(record_->resources[1]->created_by, "bob");
  EXPECT_TRUE(ctx.HasResource("urn:b"));
  EXPECT_EQ(ctx.FirstResource()->ref, "urn:a");
  EXPECT_TRUE(ctx.IsOwnResource("urn:b"));
  Context other = NewContext("other", manifest);
  EXPECT_TRUE(other.HasResource("urn:b")) << "the instance holds it";
  EXPECT_FALSE(other.IsOwnResource("urn:b")) << "but not for that element";
  EXPECT_EQ(other.FirstResource(), nullptr);
  EXPECT_EQ(ctx.GetResources().size(), 2u);

  // The prefixed copy shares the record, the store and the handle.
  Context copy = ctx.WithPropertyPrefix("perms.");
  EXPECT_EQ(copy.instance, ctx.instance);
  EXPECT_EQ(copy.resources, ctx.resources);
  EXPECT_EQ(copy.entity_instance, ctx.entity_instance);
  EXPECT_EQ(copy.transaction_log, ctx.transaction_log);
  EXPECT_TRUE(copy.RemoveResource("urn:b"));
  EXPECT_FALSE(ctx.HasResource("urn:b"));
  EXPECT_FALSE(copy.RemoveResource("urn:b"));
  // Several saves through one handle never fall behind on the entity tag.
  Control().ClearJournal();
  EXPECT_EQ(ctx.RemoveAllResource(), 1);
  EXPECT_EQ(InstanceSaves(), 1u);
  EXPECT_EQ(ctx.RemoveAllResource(), 0);
  EXPECT_EQ(InstanceSaves(), 1u);
  EXPECT_EQ(entity_->Object().resources.size(), 0u);
}

// A sibling's record gives its external flag to the adopting instance; without a sibling an
// adopted object is external.
TEST_F(DispatchTest, AddExistingResourceCopiesSiblingFlag) {
  auto sibling_record = NewInstance("staging");
  instance::NewResourceStore(sibling_record, {})->Add("urn:shared", "S", "perms", "admin", false);
  InstanceEntity sibling = *NewEntity("staging", *sibling_record);
  auto manifest = ManifestOf({Elem("perms", kTestKindType)});
  Context ctx = NewContext("perms", manifest, {sibling});
  EXPECT_TRUE(ctx.IsResourceReferencedBySiblings("urn:shared"));
  EXPECT_EQ(ctx.FindResourceReferencedBySiblings("urn:shared")->name, "S");
  EXPECT_TRUE(ctx.AddExistingResource("urn:shared", "S"));
  EXPECT_FALSE(ctx.FindResourceReferencedBySiblings("urn:other"));
  EXPECT_TRUE(ctx.AddExistingResource("urn:other", "O"));
  ASSERT_EQ(record_->resources.size(), 2u);
  EXPECT_FALSE(record_->resources[0]->external);
  EXPECT_TRUE(record_->resources[1]->external);
}

// A save refused by the server (another writer moved the entity tag) reaches the caller.
TEST_F(DispatchTest, FailedSaveIsReturned) {
  auto manifest = ManifestOf({Elem("perms", kTestKindType)});
  Context ctx = NewContext("perms", manifest);
  ASSERT_TRUE(ctx.AddNewResource("urn:a", "A"));
  PatchStored(entity_->Identifier(), {{"name", "changed elsewhere"}});
  const std::string refused = "entity was modified by another process";
  EXPECT_THAT(ErrorOf([&] { ctx.RemoveResource("urn:a"); }), HasSubstr(refused));
  ctx.resources->Add("urn:b", "B", "perms", "admin", false);
  EXPECT_THAT(ErrorOf([&] { ctx.RemoveAllResource(); }), HasSubstr(refused));
  EXPECT_THAT(ErrorOf([&] { ctx.AddNewResource("urn:c", "C"); }), HasSubstr(refused));
}

// --- Transaction data ----------------------------------------------------------------------

struct Snap {
  std::string name;
  int size = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &Snap::name), json::F("size", &Snap::size));
  }
};

TEST_F(DispatchTest, TransactionData) {
  TransactionLog view(log_);
  view.SetData({{"snap", json::ToJson(Snap{"a", 3})}, {"done", true}, {"word", "text"}});
  // Read back in the same run: already in JSON form.
  std::optional<json::Json> snap = view.GetValue("snap");
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->is_object());
  EXPECT_EQ(view.GetAs<Snap>("snap")->size, 3);
  EXPECT_TRUE(view.GetBool("done"));
  EXPECT_FALSE(view.GetBool("absent"));
  EXPECT_TRUE(view.GetBoolOrDefault("absent", true));
  EXPECT_EQ(view.GetText("word"), "text");
  // Another type than asked fails naming the key, without the value.
  EXPECT_EQ(ErrorOf([&] { view.GetBool("word"); }),
            "transaction data 'word' holds a text where a boolean is expected");
  EXPECT_THAT(ErrorOf([&] { view.GetAs<Snap>("word"); }), HasSubstr("'word'"));
  // Stored on the server.
  EXPECT_EQ(Stored(log_->EntityId())["entity"]["data"]["snap"]["size"], 3);

  // No log: reads empty, writes skipped.
  TransactionLog none;
  EXPECT_FALSE(none.HasLog());
  Control().ClearJournal();
  none.SetData({{"x", 1}});
  EXPECT_FALSE(none.GetValue("x"));
  EXPECT_TRUE(Control().Journal().empty());
  Context ctx;
  EXPECT_FALSE(ctx.Transaction().GetValue("snap"));
}

// --- The test kind -------------------------------------------------------------------------

class TestKindTest : public ElementSimTest {
 protected:
  std::shared_ptr<solution::Manifest> manifest_ =
      ManifestOf({Elem("perms", kTestKindType,
                       {{"name", "{{ property `bundle` }}"}, {"description", "test bundle"}})});

  // Bundles outlive a test in the simulator: each test names its own.
  std::string bundle_ =
      std::string("perms-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();

  Context Ctx() {
    Context ctx = NewContext("perms", manifest_);
    ctx.properties->Set("bundle", bundle_);
    return ctx;
  }
  void Create(Context& ctx) { GetManifestType(kTestKindType)->Run(Operation::kCreate, ctx); }
  size_t BundleCreates() { return Count("POST", "/cloudapi/1\\.0\\.0/rightsBundles$"); }
};

TEST_F(TestKindTest, CreateAdoptAndRemove) {
  Context ctx = Ctx();
  Control().ClearJournal();
  Create(ctx);
  auto bundle = osn::right::FindBundleByName(*client_, bundle_);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(BundleCreates(), 1u);
  EXPECT_EQ(InstanceSaves(), 1u) << "one resource recorded, saved once";
  ASSERT_EQ(record_->resources.size(), 1u);
  EXPECT_EQ(record_->resources[0]->ref, bundle->reference.id);
  EXPECT_EQ(record_->NewPropertyBag()->Get("perms.id"), json::Json(bundle->reference.id));
  EXPECT_EQ(log_->Object().data["bundle"]["name"], bundle_) << "snapshot written";

  // Again in the same entry: adopted, no second bundle, nothing to save.
  Control().ClearJournal();
  Create(ctx);
  EXPECT_EQ(BundleCreates(), 0u);
  EXPECT_EQ(InstanceSaves(), 0u);
  EXPECT_EQ(record_->resources.size(), 1u);

  // A new entry of the same instance: the store records the bundle for this element, so it is
  // the instance's own (a run killed after its entry was popped resumes).
  log_ = transaction_->NewLog("create/element/perms-2");
  Context again = Ctx();
  Create(again);
  EXPECT_EQ(record_->resources.size(), 1u);

  // Another instance meets a bundle it does not own.
  record_ = NewInstance("other");
  entity_ = NewEntity("other", *record_);
  log_ = transaction_->NewLog("create/element/perms-3");
  Context foreign = Ctx();
  EXPECT_EQ(ErrorOf([&] { Create(foreign); }), "rights bundle " + bundle_ + " already exist");
  EXPECT_TRUE(record_->resources.empty());
}

TEST_F(TestKindTest, RemoveDeletesOwnBundles) {
  Context ctx = Ctx();
  Create(ctx);
  GetManifestType(kTestKindType)->Run(Operation::kRemove, ctx);
  EXPECT_FALSE(osn::right::FindBundleByName(*client_, bundle_));
  EXPECT_TRUE(record_->resources.empty());
  EXPECT_TRUE(entity_->Object().resources.empty());
  EXPECT_FALSE(record_->NewPropertyBag()->Get("perms.id").has_value());
}

// The instance entity changed elsewhere: the kind's save fails with the server's 412, after the
// bundle was made (its snapshot lets the next run adopt it).
TEST_F(TestKindTest, RefusedSaveReachesTheKind) {
  entity_->Update(*record_);  // the handle now holds an entity tag
  PatchStored(entity_->Identifier(), {{"name", "changed elsewhere"}});
  Context ctx = Ctx();
  EXPECT_THAT(ErrorOf([&] { Create(ctx); }), HasSubstr("entity was modified by another process"));
  EXPECT_TRUE(osn::right::FindBundleByName(*client_, bundle_));
  EXPECT_TRUE(log_->Object().data.contains("bundle"));
}

}  // namespace
}  // namespace zandrel::elements::element
