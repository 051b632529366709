// The rights-bundle kind against the simulator, through the element dispatch over a real
// instance entity and transaction-log entry.
#include "elements/right/right.hpp"
#include "elements/elements.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osn/right/right.hpp"
#include "tests/support/element_kind_fixture.hpp"

namespace zandrel::elements::right {
namespace {

using json::Json;
using osn::testing::ErrorOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tests::support::SimJson;

// Registration comes before the lookup because the pointer that the lookup returns is dereferenced
// without a check.
const Type& Kind() {
  RegisterAll();
  return *element::GetManifestType("rights-bundle");
}

class RightsBundleKindTest : public tests::support::ElementKindTest {
 protected:
  void SetUp() override {
    ElementKindTest::SetUp();
    // Create fails on a name that is already taken unless the bundle is the element's own, so each
    // test starts with a fresh name from the shared counter.
    name_ = "Acme Rights " + std::to_string(++counter_);
    for (const char* tenant : {"Tenant One", "Tenant Two"}) {
      // The scopes below name these two tenants; publishing to an organization the server does not
      // know fails the run.
      Control().Post("/__sim/orgs", {{"name", tenant}});
    }
  }

  // The element is called "rights", which is why its output property appears as "rights.name".
  // Passing false leaves the context without an organization, the case CheckLandingZone rejects.
  void Run(element::Operation op, const Json& spec, bool with_landing_zone = true) {
    RunElement(Kind(), op, ManifestOf("rights", "rights-bundle", spec), with_landing_zone);
  }

  Json Spec(Json publish = nullptr) {
    Json spec = {
        {"name", name_}, {"description", "rights of the app"}, {"rights", {"RIGHT_TASK_VIEW"}}};
    // A null argument leaves the key out instead of storing a null, so the spec has no "publish"
    // section and PublishBundle returns without a request.
    if (!publish.is_null()) spec["publish"] = publish;
    return spec;
  }
  // The bundle as the simulator keeps it (with "tenants" and "publishAll").
  SimJson Stored(const std::string& name) {
    SimJson state = Control().State();
    for (const auto& b : state["rightsBundles"]) {
      if (b["name"] == name) return b;
    }
    // Null stands for "no such bundle"; the tests check absence and deletion with is_null().
    return nullptr;
  }
  std::vector<std::string> RightNames(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& r : osn::right::GetRightRefsFromBundle(*client_, id)) out.push_back(r.name);
    return out;
  }
  // An empty method counts requests whatever their method, as the checks for "no request at all"
  // need.
  size_t Sent(const std::string& method, const std::string& path) {
    return Control().Journal(0, path, method).size();
  }

  static instance::Scope ScopeOf(std::vector<std::string> tenants, bool all = false) {
    instance::Scope scope;
    scope.tenant_scoped = true;
    scope.tenants = std::move(tenants);
    scope.all_tenants = all;
    return scope;
  }

  std::string name_;
  static inline int counter_ = 0;
};

TEST_F(RightsBundleKindTest, CreateRecordsAssignsAndPublishes) {
  NewInstance();
  // The tenants are listed against the order SetUp made them in, so the check below tells scope
  // order from creation order. The scope has to be set before the run, which reads it to publish.
  record_->scope = ScopeOf({"Tenant Two", "Tenant One"});
  NewLogEntry("create/element/rights");
  Json spec = Spec({{"solutionLandingZone", true}, {"tenants", true}});
  spec["rights"] = {"RIGHT_TASK_VIEW", "No Such Right"};  // the unknown one only warns
  Run(element::Operation::kCreate, spec);

  SimJson bundle = Stored(name_);
  ASSERT_FALSE(bundle.is_null());
  EXPECT_EQ(bundle["description"], "rights of the app");
  // The landing zone first, then the scope's tenants in scope order.
  EXPECT_EQ(bundle["tenants"], SimJson({landing_zone_.name, "Tenant Two", "Tenant One"}));
  EXPECT_FALSE(bundle["publishAll"].get<bool>());
  // The spec asks for RIGHT_TASK_VIEW and the server lists the right as "Task: View"; the unknown
  // name has added nothing.
  EXPECT_THAT(RightNames(bundle["id"]), ElementsAre("Task: View"));

  instance::Instance stored = StoredInstance();
  ASSERT_EQ(stored.resources.size(), 1u);
  EXPECT_EQ(stored.resources[0]->ref, bundle["id"]);
  // The output is in the stored instance because Create sets it before it records the resource,
  // and that recording is what saves the instance.
  EXPECT_EQ(stored.properties->at("rights.name"), Json(name_));
  // Create writes this snapshot before it sends the bundle. It is what lets a later attempt
  // recognise the bundle as its own even when no resource was recorded.
  EXPECT_EQ(StoredLogData()["rightBundle"]["name"], name_);

  // A retry of the same step adopts its bundle and assigns and publishes again.
  Control().ClearJournal();
  // The log entry is unchanged, so Create finds both the bundle and its snapshot and takes the
  // adopting branch: no POST, one PUT each for rights and tenants, and still a single resource
  // record.
  Run(element::Operation::kCreate, spec);
  EXPECT_EQ(Sent("POST", "/cloudapi/1\\.0\\.0/rightsBundles"), 0u);
  EXPECT_EQ(Sent("PUT", ".*/rights"), 1u);
  EXPECT_EQ(Sent("PUT", ".*/tenants"), 1u);
  EXPECT_EQ(StoredInstance().resources.size(), 1u);

  // Another instance finds the name taken.
  NewInstance();
  // The new entry holds no snapshot and the new instance no record of the bundle, so neither
  // ground for adopting it applies and Create refuses.
  NewLogEntry("create/element/rights");
  EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kCreate, spec); }),
            "right bundle " + name_ + " already exist");
}

TEST_F(RightsBundleKindTest, PublicationTable) {
  struct Case {
    std::string what;
    std::optional<instance::Scope> scope;
    Json publish;
    SimJson tenants;  // expected; null: published to all
  };
  const std::vector<Case> cases = {
      {"all tenants wins over the landing zone",
       ScopeOf({}, true),
       {{"solutionLandingZone", true}, {"tenants", true}},
       nullptr},
      {"landing zone and the scope's tenants in order",
       ScopeOf({"Tenant One", "Tenant Two"}),
       {{"solutionLandingZone", true}, {"tenants", true}},
       SimJson({landing_zone_.name, "Tenant One", "Tenant Two"})},
      {"no scope record: no tenants",
       std::nullopt,
       {{"solutionLandingZone", true}, {"tenants", true}},
       SimJson({landing_zone_.name})},
      {"an empty list withdraws every publication",
       ScopeOf({}),
       {{"tenants", true}},
       SimJson::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case creates its own bundle; with a repeated name the second case would stop at
    // "already exist" before it published anything.
    name_ = "Published " + std::to_string(++counter_);
    NewInstance();
    record_->scope = c.scope;
    NewLogEntry("create/element/rights");
    Run(element::Operation::kCreate, Spec());  // no "publish": not published
    EXPECT_EQ(Stored(name_)["tenants"], SimJson::array());
    // Published to someone before, so that withdrawing shows.
    osn::right::BundlePublish(*client_, Stored(name_)["id"], {landing_zone_.ToReference()});
    Control().ClearJournal();
    Run(element::Operation::kPublishToTenants, Spec(c.publish));
    SimJson bundle = Stored(name_);
    // The two forms of publication exclude each other: publishing to all sends one POST and no
    // tenant list, while a list, even an empty one, sends no publishAll.
    if (c.tenants.is_null()) {
      EXPECT_TRUE(bundle["publishAll"].get<bool>());
      EXPECT_EQ(Sent("PUT", ".*/tenants"), 0u);
      EXPECT_EQ(Sent("POST", ".*/tenants/publishAll"), 1u);
    } else {
      EXPECT_EQ(bundle["tenants"], c.tenants);
      EXPECT_EQ(Sent("POST", ".*/tenants/publishAll"), 0u);
    }
  }

  // A tenant the server does not know fails naming it; a missing bundle names the bundle.
  NewInstance();
  record_->scope = ScopeOf({"Nowhere Ltd"});
  NewLogEntry("create/element/rights");
  // A fresh name lets Create get past the name check, so the error comes from publishing, its last
  // step.
  name_ = "Unpublished " + std::to_string(++counter_);
  EXPECT_EQ(ErrorOf([&] {
              Run(element::Operation::kCreate, Spec({{"tenants", true}}));
            }),
            "Organization 'Nowhere Ltd' not found");
  // Publishing to tenants looks the bundle up by name and does not create it, so this name has to
  // stay unused by the other tests.
  name_ = "Never Made";
  EXPECT_EQ(ErrorOf([&] {
              Run(element::Operation::kPublishToTenants, Spec({{"tenants", true}}));
            }),
            "Right bundle 'Never Made' not found!");
  // Without a landing zone, publishing to it fails before any request.
  Control().ClearJournal();
  EXPECT_EQ(ErrorOf([&] {
              Run(element::Operation::kCreate, Spec({{"solutionLandingZone", true}}), false);
            }),
            "solutions landing zone is required");
  // CheckLandingZone is the first step of Create, ahead of the snapshot and the lookup by name, so
  // even the reading requests are absent.
  EXPECT_EQ(Sent("", "/cloudapi/.*"), 0u);
}

TEST_F(RightsBundleKindTest, UpgradeRenamesAndRollsBackToBoth) {
  NewInstance();
  NewLogEntry("create/element/rights");
  Run(element::Operation::kCreate, Spec());
  // The id is kept because the upgrade changes the name: the same id under the new name shows that
  // the bundle was changed in place and not replaced.
  std::string id = Stored(name_)["id"];
  std::string old_name = name_;

  // The upgrade gets its own log entry, so the snapshots checked below are those of the upgrade
  // and not the one Create wrote.
  NewLogEntry("upgrade/element/rights");
  Json next = {{"name", old_name + " v2"},
               {"description", "more rights"},
               {"rights", {"RIGHT_CATALOG_PUBLISH"}}};
  Run(element::Operation::kUpgrade, next);
  EXPECT_FALSE(Stored(old_name + " v2").is_null());
  EXPECT_EQ(Stored(old_name + " v2")["id"], id);
  EXPECT_THAT(RightNames(id), ElementsAre("Catalog: Publish"));
  EXPECT_EQ(bag_->Get("rights.name"), Json(old_name + " v2"));
  // A retried upgrade keeps the snapshots of its first attempt.
  Run(element::Operation::kUpgrade, next);
  // Had the second attempt taken new snapshots, it would have stored the " v2" name and the new
  // right, and the rollback would restore the upgraded state instead of the old one.
  EXPECT_EQ(StoredLogData()["rightBundle"]["name"], old_name);
  EXPECT_EQ(StoredLogData()["rights"][0]["name"], "Task: View");

  // The spec passed here still has the new name, description and rights, so the values checked
  // next must come from the snapshots.
  Run(element::Operation::kRollbackUpgrade, next);
  SimJson restored = Stored(old_name);
  ASSERT_FALSE(restored.is_null());
  EXPECT_EQ(restored["description"], "rights of the app");
  EXPECT_THAT(RightNames(id), ElementsAre("Task: View"));
  EXPECT_EQ(bag_->Get("rights.name"), Json(old_name));
  EXPECT_EQ(StoredInstance().resources.at(0)->name, old_name);

  // Remove deletes the recorded bundle, whatever the spec's name finds now.
  NewLogEntry("delete/element/rights");
  // The spec names the " v2" bundle, which the rollback has renamed back. A removal that searched
  // by that name would find nothing and leave the bundle behind.
  Run(element::Operation::kRemove, next);
  EXPECT_TRUE(Stored(old_name).is_null());
  EXPECT_TRUE(StoredInstance().resources.empty());
}

// An upgrade that found no record of the element created the bundle: there is no earlier state,
// so its rollback removes what the upgrade made, with the record, and runs again harmlessly.
TEST_F(RightsBundleKindTest, RollbackRemovesTheBundleTheUpgradeCreated) {
  // What the rollback finds: bundle and record, a bundle without its record, a record without its
  // bundle, or neither.
  enum class Left { kRecorded, kUnrecorded, kGone, kNeverMade };
  const std::vector<std::pair<const char*, Left>> cases = {
      {"recorded", Left::kRecorded},
      {"run stopped between the creation and the record", Left::kUnrecorded},
      {"deleted by someone meanwhile", Left::kGone},
      {"creation refused", Left::kNeverMade},
  };
  for (const auto& [what, left] : cases) {
    SCOPED_TRACE(what);
    name_ = "Created " + std::to_string(++counter_);
    NewInstance();
    NewLogEntry("upgrade/element/rights");
    if (left == Left::kNeverMade) {
      // The fault matches the creating POST but not the lookup before it. It is cleared again
      // before the other bundle is created below, which would otherwise be refused too.
      Control().AddFault(
          {{"method", "POST"}, {"path", "/cloudapi/1\\.0\\.0/rightsBundles"}, {"status", 400}});
      EXPECT_THAT(ErrorOf([&] { Run(element::Operation::kUpgrade, Spec()); }), HasSubstr("400"));
      Control().ClearFaults();
      ASSERT_TRUE(Stored(name_).is_null());
    } else {
      Run(element::Operation::kUpgrade, Spec());  // no record: the upgrade creates the bundle
      const std::string id = Stored(name_)["id"];
      ASSERT_EQ(StoredInstance().resources.size(), 1u);
      if (left == Left::kUnrecorded) {
        // Drops the record and leaves the bundle on the server, so the rollback has to recognise
        // the bundle without a resource record.
        ContextFor("rights", ManifestOf("rights", "rights-bundle", Spec())).RemoveResource(id);
      }
      if (left == Left::kGone) osn::right::DeleteBundle(*client_, id);
    }
    // A bundle that is not the element's.
    osn::right::Bundle other;
    // This name begins with the element's own, so a rollback that matched names loosely would
    // delete the wrong bundle and be caught here.
    other.reference.name = name_ + " of someone else";
    osn::right::CreateBundle(*client_, other);

    Control().ClearJournal();
    Run(element::Operation::kRollbackUpgrade, Spec());
    EXPECT_TRUE(Stored(name_).is_null());
    EXPECT_FALSE(Stored(other.reference.name).is_null());
    EXPECT_TRUE(StoredInstance().resources.empty());
    // One DELETE is expected where the bundle still exists, recorded or not. For a bundle that is
    // gone the rollback sends none, yet still has to drop the record.
    const bool present = left == Left::kRecorded || left == Left::kUnrecorded;
    EXPECT_EQ(Sent("DELETE", ".*"), present ? 1u : 0u);
    EXPECT_EQ(Sent("POST", ".*"), 0u);

    // Run again (a rollback stopped after this step): nothing is left to remove.
    Control().ClearJournal();
    Run(element::Operation::kRollbackUpgrade, Spec());
    EXPECT_EQ(Sent("DELETE", ".*"), 0u);
    EXPECT_FALSE(Stored(other.reference.name).is_null());
  }

  // A bundle of the snapshot's name that another instance recorded is not this one's.
  name_ = "Taken " + std::to_string(++counter_);
  osn::right::Bundle theirs;
  theirs.reference.name = name_;
  osn::right::CreateBundle(*client_, theirs);
  // The sibling is a copy with its own resource record of the bundle; the instance made next
  // starts without one.
  auto sibling = std::make_shared<instance::Instance>(*NewInstance());
  instance::NewResourceStore(sibling, {})
      ->Add(theirs.reference.id, name_, "rights", "admin", false);
  NewInstance();
  NewLogEntry("upgrade/element/rights");
  // Written by hand to look like a creation that stopped before its record, as in the unrecorded
  // case above. The sibling's record is what tells the two apart.
  log_->SetData(Json{{"rightBundle", {{"name", name_}, {"description", "rights of the app"}}}});
  auto manifest = ManifestOf("rights", "rights-bundle", Spec());
  // Qualified because the ScopeOf of this class, which builds an instance scope, hides the
  // fixture's.
  element::Scope scope = ElementKindTest::ScopeOf(manifest);
  // The sibling joins the scope before the context is made from it. Run offers no way to add one,
  // so the kind is called directly below.
  scope.siblings.push_back(instance_type_->CreateEntity("acme.app-1.0.0-sibling", *sibling));
  element::Context ctx = scope.For(manifest->elements.front(), log_);
  Control().ClearJournal();
  Kind().Run(element::Operation::kRollbackUpgrade, ctx);
  EXPECT_FALSE(Stored(name_).is_null());
  EXPECT_EQ(Sent("DELETE", ".*"), 0u);
  EXPECT_TRUE(StoredInstance().resources.empty());

  // A broken snapshot fails naming its key before any request.
  NewInstance();
  NewLogEntry("upgrade/element/rights");
  // A string where a bundle object is expected, so reading the snapshot fails. Create reads it
  // before it looks for the bundle, which is why no request goes out.
  log_->SetData(Json{{"rightBundle", "something an action wrote"}});
  Control().ClearJournal();
  EXPECT_THAT(ErrorOf([&] { Run(element::Operation::kCreate, Spec()); }),
              HasSubstr("transaction data 'rightBundle'"));
  EXPECT_THAT(ErrorOf([&] { Run(element::Operation::kRollbackUpgrade, Spec()); }),
              HasSubstr("transaction data 'rightBundle'"));
  // The journal was cleared once before both runs, so this covers the create and the rollback
  // together.
  EXPECT_EQ(Sent("", "/cloudapi/.*"), 0u);
}

}  // namespace
}  // namespace zandrel::elements::right
