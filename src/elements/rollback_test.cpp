// The rollback of an upgraded element whose server object is gone, for the kinds that keep a
// snapshot of the object before the upgrade: there is nothing left to put back, so the rollback
// succeeds with a warning instead of failing on every run (which would leave the instance stuck
// with its upgrade marker).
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
using ::testing::HasSubstr;

class GoneObjectRollbackTest : public tests::support::ElementKindTest {
 protected:
  // RegisterAll has to come before the first Run, which looks types up by name. Both log streams
  // go to log_, so a warning is caught whichever of the two it is written to.
  void SetUp() override {
    ElementKindTest::SetUp();
    RegisterAll();
    logging::Configuration config;
    config.out = &log_;
    config.err = &log_;
    logging::Configure(config);
  }
  void TearDown() override {
    // Replaces the configuration while log_ still exists, so the logger is not left with a pointer
    // to a destroyed stream.
    logging::Configure(logging::Configuration{});
    ElementKindTest::TearDown();
  }

  void Run(const std::string& type, element::Operation op, const Json& spec,
           const std::string& version) {
    // The element name is fixed to "e", so create, upgrade and rollback act on the same element.
    // The looked-up type is dereferenced unchecked, so it must be a registered kind.
    RunElement(*GetManifestType(type), op, ManifestOf("e", type, spec, version));
  }

  osn::EntityReference NewRole(const std::string& name, const std::string& org_id) {
    osn::role::Role role;
    role.reference.name = name;
    osn::role::Create(*client_, role, org_id);
    return role.reference;
  }

  std::ostringstream log_;
};

TEST_F(GoneObjectRollbackTest, SucceedsWithAWarningAndChangesNothing) {
  const std::string lz = landing_zone_.id;
  // Both roles must exist before the loop, because the user and service-account specs name them.
  const std::string tenant_role = NewRole("Gone Test Tenant Role", lz).name;
  const std::string system_role = NewRole("Gone Test System Role", "").name;
  struct Case {
    std::string type;
    Json spec;
    std::function<void(const std::string& ref)> remove;  // as someone else would
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"rights-bundle",
       {{"name", "Gone Bundle"}, {"rights", {"RIGHT_TASK_VIEW"}}},
       [&](const std::string& ref) { osn::right::DeleteBundle(*client_, ref); },
       "Rights bundle no longer exists; nothing to roll back"},
      {"role",
       {{"name", "Gone Role"}, {"systemScope", true}},
       [&](const std::string& ref) { osn::role::Delete(*client_, ref, ""); },
       "Role no longer exists; nothing to roll back"},
      {"user",
       {{"username", "gone-user"}, {"roleName", tenant_role}},
       [&](const std::string& ref) {
         // The account is read back whole so that the update changes nothing but enabled.
         osn::user::User account = osn::user::Get(*client_, ref, lz);
         account.enabled = false;
         osn::user::Update(*client_, account, lz);
         osn::user::Delete(*client_, ref, lz);
       },
       "User no longer exists; nothing to roll back"},
      {"service-account",
       {{"name", "gone-robot"}, {"roleName", system_role}},
       [&](const std::string& ref) { osn::serviceaccount::Delete(*client_, ref, ""); },
       "Service account no longer exists; nothing to roll back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    NewInstance();
    NewLogEntry("/create/element/e");
    Run(c.type, element::Operation::kCreate, c.spec, "1.0.0");
    // Fatal, because front() on an empty list is undefined.
    ASSERT_EQ(StoredInstance().resources.size(), 1u);
    const std::string ref = StoredInstance().resources.front()->ref;
    // The rollback below gets no log entry of its own, as it needs the snapshot stored by the
    // upgrade. For a role, RollbackUpgrade returns silently when there is no snapshot, and the
    // warning check would fail.
    NewLogEntry("/upgrade/element/e");
    Run(c.type, element::Operation::kUpgrade, c.spec, "1.1.0");
    c.remove(ref);

    // Creation, upgrade and removal send writes too; without clearing both records here, they
    // would be counted against the rollback.
    log_.str("");
    Control().ClearJournal();
    Run(c.type, element::Operation::kRollbackUpgrade, c.spec, "1.1.0");
    EXPECT_THAT(log_.str(), HasSubstr(c.warning));
    // GET is left out, since the rollback has to read the object to learn that it is gone: for a
    // role, a 404 from that read leads to the warning.
    for (const char* method : {"POST", "PUT", "DELETE"}) {
      EXPECT_EQ(Control().Journal(0, "/cloudapi/.*", method).size(), 0u) << method;
    }
    // Run again (a rollback resumed after a crash), it still succeeds.
    Run(c.type, element::Operation::kRollbackUpgrade, c.spec, "1.1.0");
  }
}

}  // namespace
}  // namespace zandrel::elements
