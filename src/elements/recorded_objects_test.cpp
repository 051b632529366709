// The server objects that the kinds with a snapshot of their object record by id (rights
// bundle, role, user, service account): what they do when a recorded object is gone, and how a
// recorded id reaches the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "elements/elements.hpp"
#include "logging/logging.hpp"
#include "osn/right/right.hpp"
#include "osn/role/role.hpp"
#include "osn/serviceaccount/serviceaccount.hpp"
#include "osn/user/user.hpp"
#include "tests/support/element_kind_fixture.hpp"

namespace zandrel::elements {
namespace {

using json::Json;
using osn::testing::ErrorOf;
using ::testing::HasSubstr;

// The collections of the kinds' objects.
constexpr const char* kObjectPaths =
    "/cloudapi/1\\.0\\.0/(rightsBundles|roles|globalRoles|users|serviceAccounts)(/.*)?";

class RecordedObjectTest : public tests::support::ElementKindTest {
 protected:
  struct Case {
    std::string type;
    Json spec;
    std::function<void(const std::string& ref)> remove;  // as someone else would
    std::function<bool(const std::string& ref)> exists;
    std::string gone_warning;  // of a rollback that finds the object gone
  };

  void SetUp() override {
    ElementKindTest::SetUp();
    RegisterAll();
    logging::Configuration config;
    config.out = &log_;
    config.err = &log_;
    logging::Configure(config);
  }
  void TearDown() override {
    logging::Configure(logging::Configuration{});
    ElementKindTest::TearDown();
  }

  void Run(const std::string& type, element::Operation op, const Json& spec,
           const std::string& version) {
    RunElement(*GetManifestType(type), op, ManifestOf("e", type, spec, version));
  }

  osn::EntityReference NewRole(const std::string& name, const std::string& org_id) {
    osn::role::Role role;
    role.reference.name = name;
    osn::role::Create(*client_, role, org_id);
    return role.reference;
  }

  // One case per kind; `tag` keeps the names of two tests' objects apart in the shared
  // simulator.
  std::vector<Case> Cases(const std::string& tag) {
    const std::string lz = landing_zone_.id;
    const std::string tenant_role = NewRole("Recorded " + tag + " Tenant Role", lz).name;
    const std::string system_role = NewRole("Recorded " + tag + " System Role", "").name;
    return {
        {"rights-bundle",
         {{"name", "Recorded " + tag + " Bundle"}, {"rights", {"RIGHT_TASK_VIEW"}}},
         [&](const std::string& ref) { osn::right::DeleteBundle(*client_, ref); },
         [&](const std::string& ref) {
           return osn::right::FindBundleById(*client_, ref).has_value();
         },
         "Rights bundle no longer exists; nothing to roll back"},
        {"role",
         {{"name", "Recorded " + tag + " Role"}, {"systemScope", true}},
         [&](const std::string& ref) { osn::role::Delete(*client_, ref, ""); },
         [&, name = "Recorded " + tag + " Role"](const std::string&) {
           return osn::role::FindByName(*client_, name, "").has_value();
         },
         "Role no longer exists; nothing to roll back"},
        {"user",
         {{"username", "recorded-" + tag + "-user"}, {"roleName", tenant_role}},
         [&, lz](const std::string& ref) {
           osn::user::User account = osn::user::Get(*client_, ref, lz);
           account.enabled = false;
           osn::user::Update(*client_, account, lz);
           osn::user::Delete(*client_, ref, lz);
         },
         [&, lz](const std::string& ref) {
           return osn::user::FindById(*client_, ref, lz).has_value();
         },
         "User no longer exists; nothing to roll back"},
        {"service-account",
         {{"name", "recorded-" + tag + "-robot"}, {"roleName", system_role}},
         [&](const std::string& ref) { osn::serviceaccount::Delete(*client_, ref, ""); },
         [&](const std::string& ref) {
           return osn::serviceaccount::FindById(*client_, ref, "").has_value();
         },
         "Service account no longer exists; nothing to roll back"},
    };
  }

  // A new instance whose element "e" made its object; its id.
  std::string Created(const Case& c) {
    NewInstance();
    NewLogEntry("/create/element/e");
    Run(c.type, element::Operation::kCreate, c.spec, "1.0.0");
    EXPECT_EQ(StoredInstance().resources.size(), 1u);
    return StoredInstance().resources.front()->ref;
  }

  std::ostringstream log_;
};

// The object of an upgraded element is gone: there is nothing left to put back, so the rollback
// succeeds with a warning instead of failing on every run (which would leave the instance stuck
// with its upgrade marker).
TEST_F(RecordedObjectTest, RollbackOfAGoneObjectSucceedsWithAWarningAndChangesNothing) {
  for (const Case& c : Cases("gone")) {
    SCOPED_TRACE(c.type);
    const std::string ref = Created(c);
    NewLogEntry("/upgrade/element/e");
    Run(c.type, element::Operation::kUpgrade, c.spec, "1.1.0");
    c.remove(ref);

    log_.str("");
    Control().ClearJournal();
    Run(c.type, element::Operation::kRollbackUpgrade, c.spec, "1.1.0");
    EXPECT_THAT(log_.str(), HasSubstr(c.gone_warning));
    for (const char* method : {"POST", "PUT", "DELETE"}) {
      EXPECT_EQ(Control().Journal(0, "/cloudapi/.*", method).size(), 0u) << method;
    }
    // Run again (a rollback resumed after a crash), it still succeeds.
    Run(c.type, element::Operation::kRollbackUpgrade, c.spec, "1.1.0");
  }
}

// An instance record is data that others can change: a recorded id that holds a path
// ("gone/../<id>") stays one path segment and names no object. The upgrade, which reads and
// changes the element's recorded object, fails and cannot reach another object of the
// collection.
TEST_F(RecordedObjectTest, ARecordedIdReachesNoOtherObject) {
  for (const Case& c : Cases("path")) {
    SCOPED_TRACE(c.type);
    const std::string other = Created(c);
    NewInstance();
    NewLogEntry("/upgrade/element/e");
    ContextFor("e", ManifestOf("e", c.type, c.spec)).AddResource("gone/../" + other, "gone", false);
    Control().ClearJournal();
    EXPECT_NE(ErrorOf([&] { Run(c.type, element::Operation::kUpgrade, c.spec, "1.1.0"); }), "");
    EXPECT_TRUE(c.exists(other));
    for (const char* method : {"POST", "PUT", "DELETE"}) {
      EXPECT_EQ(Control().Journal(0, kObjectPaths, method).size(), 0u) << method;
    }
  }
  // The escaped ids name no route of the simulator.
  Sim().SkipJournalCheck();
}

}  // namespace
}  // namespace zandrel::elements
