// The defined-entity instance kind against the simulator, through the element dispatch over a
// real instance entity and transaction-log entry.
#include "elements/rdei/rdei.hpp"
#include "elements/elements.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osn/rde/entity.hpp"
#include "osn/rde/types.hpp"
#include "osn/user/user.hpp"
#include "tests/support/element_kind_fixture.hpp"

namespace zandrel::elements::rdei {
namespace {

using json::Json;
using osn::testing::ErrorOf;
using ::testing::HasSubstr;

const Type& Kind() {
  RegisterAll();
  return *element::GetManifestType("defined-entity-instance");
}

class RdeiKindTest : public tests::support::ElementKindTest {
 protected:
  void SetUp() override {
    ElementKindTest::SetUp();
    osn::rde::AnyEntityType type;
    type.name = "Box";
    type.vendor = "acme";
    type.nss = "box";
    type.version = "1.0.0";
    type.schema = Json{{"type", "object"}};
    type.hooks = std::map<std::string, std::string>{};
    osn::rde::CreateType(*client_, type);
  }

  Json Spec(Json extra = Json::object()) {
    Json spec = {{"vendor", "acme"}, {"nss", "box"}, {"version", "1.0.0"}, {"entity", {{"n", 1}}}};
    spec.update(extra);
    return spec;
  }

  void Run(element::Operation op, const Json& spec, bool with_landing_zone = true) {
    auto manifest = std::make_shared<solution::Manifest>();
    manifest->vendor = "acme";
    manifest->name = "app";
    manifest->version = "1.0.0";
    manifest->elements.push_back(solution::Element{"box", "defined-entity-instance", "", spec, {}});
    element::Context ctx = ContextFor("box", manifest, with_landing_zone);
    Kind().Run(op, ctx);
  }

  std::vector<osn::rde::Entity<Json>> Entities() {
    return osn::rde::FindEntities<Json>(*client_, "acme", "box", "1.0.0", "");
  }
};

TEST_F(RdeiKindTest, DefaultNameAlreadyExistAndTakeover) {
  NewInstance();
  NewLogEntry("create-1");
  // The entity is created but its resolve fails: the re-run of the same activity takes it over.
  Control().AddFault(
      {{"method", "POST"}, {"path", "/cloudapi/1\\.0\\.0/entities/.*/resolve"}, {"status", 400}});
  EXPECT_NE(ErrorOf([&] { Run(element::Operation::kCreate, Spec()); }), "");
  Control().ClearFaults();
  Run(element::Operation::kCreate, Spec());
  auto entities = Entities();
  ASSERT_EQ(entities.size(), 1u);
  EXPECT_EQ(entities[0].name, "box");
  EXPECT_EQ(entities[0].state, "RESOLVED");
  ASSERT_EQ(StoredInstance().resources.size(), 1u);
  EXPECT_FALSE(StoredInstance().resources[0]->external);

  // Another activity finds an entity it did not create.
  NewInstance();
  NewLogEntry("create-2");
  EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kCreate, Spec()); }),
            "entity instance box already exist");
}

// A run whose log entry is gone (killed while the log was cleared on success, or cancelled and
// run again) finds the entity the instance records for the element: its own, taken over.
TEST_F(RdeiKindTest, ARunWithoutItsLogEntryTakesOverTheEntityTheElementRecords) {
  NewInstance();
  NewLogEntry("create-1");
  Run(element::Operation::kCreate, Spec());
  NewLogEntry("create-1-after-clear");
  Run(element::Operation::kCreate, Spec());
  ASSERT_EQ(Entities().size(), 1u);
  ASSERT_EQ(StoredInstance().resources.size(), 1u);
  EXPECT_EQ(StoredInstance().resources[0]->ref, Entities()[0].id);
  EXPECT_FALSE(StoredInstance().resources[0]->external);
}

TEST_F(RdeiKindTest, UpgradeLeavesContentAndRollbackNeedsAnEntry) {
  NewInstance();
  NewLogEntry("create-1");
  Run(element::Operation::kCreate, Spec({{"name", "main"}}));
  NewLogEntry("upgrade-1");
  Run(element::Operation::kUpgrade, Spec({{"name", "main"}, {"entity", {{"n", 2}}}}));
  ASSERT_EQ(Entities().size(), 1u);
  EXPECT_EQ(Entities()[0].entity, (Json{{"n", 1}}));
  // The upgrade created nothing: its rollback leaves the entity.
  Run(element::Operation::kRollbackUpgrade, Spec({{"name", "main"}}));
  EXPECT_EQ(Entities().size(), 1u);

  // An upgrade that creates the entity is undone by its rollback.
  Run(element::Operation::kRemove, Spec({{"name", "main"}}));
  EXPECT_TRUE(Entities().empty());
  NewLogEntry("upgrade-2");
  Run(element::Operation::kUpgrade, Spec({{"name", "main"}}));
  EXPECT_EQ(Entities().size(), 1u);
  Run(element::Operation::kRollbackUpgrade, Spec({{"name", "main"}}));
  EXPECT_TRUE(Entities().empty());
  EXPECT_TRUE(StoredInstance().resources.empty());
}

TEST_F(RdeiKindTest, Owners) {
  Control().Post("/__sim/users", {{"name", "keeper"}, {"org", "System"}, {"password", "pw-k"}});
  Json owner = {{"username", "Keeper"}, {"password", "pw-k"}, {"systemScope", true}};
  NewInstance();
  NewLogEntry("create-1");
  Control().ClearJournal();
  Run(element::Operation::kCreate, Spec({{"owner", owner}}));
  ASSERT_EQ(Entities().size(), 1u);
  // The owner logged in (lower case, to "system") and out again.
  bool logged_in = false;
  for (const auto& r : Control().Journal(0, "/cloudapi/1\\.0\\.0/sessions.*")) {
    if (r["method"] == "POST") logged_in = true;
  }
  EXPECT_TRUE(logged_in);
  EXPECT_GE(Control().Journal(0, "/cloudapi/1\\.0\\.0/sessions/.*", "DELETE").size() +
                Control().Journal(0, "/api/session", "DELETE").size(),
            1u);

  // A missing owner is reported with the name as written; removal then only drops the records.
  Json ghost = {{"username", "Ghost"}, {"password", "x"}};
  EXPECT_EQ(ErrorOf([&] {
              Run(element::Operation::kCreate, Spec({{"owner", ghost}}));
            }),
            "Ghost@" + landing_zone_.name + ": user does not exist");
  EXPECT_EQ(
      ErrorOf([&] {
        Run(element::Operation::kCreate,
            Spec({{"owner", {{"username", "Ghost"}, {"password", "x"}, {"systemScope", true}}}}));
      }),
      "Ghost@System: user does not exist");
  Run(element::Operation::kRemove, Spec({{"owner", ghost}}));
  EXPECT_TRUE(StoredInstance().resources.empty());
  EXPECT_EQ(Entities().size(), 1u);
}

TEST_F(RdeiKindTest, LandingZoneOwnersNeedTheTypesRightAndLeaveNoSession) {
  const std::string lz = landing_zone_.name;
  for (const char* name : {"dana", "dis"}) {
    Control().Post("/__sim/users", {{"name", name},
                                    {"org", lz},
                                    {"password", "pw"},
                                    {"roles", {"Organization Administrator"}}});
  }
  auto dis = osn::user::FindByName(*client_, "dis", landing_zone_.id);
  ASSERT_TRUE(dis);
  dis->enabled = false;
  osn::user::Update(*client_, *dis, landing_zone_.id);
  const Json dana = {{"username", "Dana"}, {"password", "pw"}};
  struct Case {
    const char* name;
    Json owner;
    bool landing_zone;
    std::string error;  // a part of it
  };
  const std::vector<Case> cases = {
      {"an owner whose role lacks the type's Edit right", dana, true, "[Box: Edit]"},
      {"a disabled owner",
       {{"username", "Dis"}, {"password", "pw"}},
       true,
       "Dis@" + lz + ": user is disabled"},
      {"an owner of the landing zone without one", dana, false,
       "solutions landing zone is required"},
  };
  NewInstance();
  NewLogEntry("create-1");
  const Json spec = Spec({{"owner", dana}, {"accessControlRole", "Console Access Only"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json attempt = Spec({{"owner", c.owner}});
    EXPECT_THAT(ErrorOf([&] { Run(element::Operation::kCreate, attempt, c.landing_zone); }),
                HasSubstr(c.error));
    EXPECT_TRUE(Entities().empty());
  }

  // Once her role holds the type's Edit right, Dana creates, resolves and grants the entity; a
  // re-run grants nothing twice.
  Control().Post("/__sim/entityTypeRights", {{"vendor", "acme"},
                                             {"nss", "box"},
                                             {"name", "Box"},
                                             {"role", "Organization Administrator"},
                                             {"org", lz},
                                             {"rights", {"Edit"}}});
  Run(element::Operation::kCreate, spec);
  Run(element::Operation::kCreate, spec);
  auto entities = Entities();
  ASSERT_EQ(entities.size(), 1u);
  EXPECT_EQ(entities[0].state, "RESOLVED");
  ASSERT_TRUE(entities[0].owner);
  EXPECT_EQ(entities[0].owner->name, "dana");
  EXPECT_EQ(osn::rde::GetEntityAccessControls(*client_, entities[0].id).size(), 1u);

  Run(element::Operation::kRemove, spec);
  EXPECT_TRUE(Entities().empty());
  EXPECT_TRUE(StoredInstance().resources.empty());
  // Every owner session was closed again, failed attempts included.
  const auto state = Control().State();
  for (const auto& session : state["sessions"]) {
    EXPECT_NE(session["user"], "dana");
    EXPECT_NE(session["user"], "dis");
  }
}

}  // namespace
}  // namespace zandrel::elements::rdei
