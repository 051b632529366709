#include "osn/user/user.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osn/client_test_fixture.hpp"
#include "osn/org/org.hpp"
#include "osn/role/role.hpp"
#include "progress/progress.hpp"

namespace zandrel::osn::user {
namespace {

using osn::testing::ErrorOf;
using ::testing::HasSubstr;

class UserTest : public osn::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    progress::SetSilent(true);
  }
  // A new organization and the id of a tenant role in it.
  std::string NewOrg(Client& admin, std::string& role_id) {
    std::string name = "User Org " + std::to_string(++counter_);
    Control().Post("/__sim/orgs", {{"name", name}});
    auto found = org::FindByName(admin, name);
    role::Role role;
    role.reference.name = "Add-on User";
    role::Create(admin, role, found->reference.id);
    role_id = role.reference.id;
    return found->reference.id;
  }
  // Logs in as user@org with the password; answers the failure text ("" on success).
  std::string Login(const std::string& user, const std::string& org, const std::string& password) {
    ClientConfig config = Config();
    config.username = user;
    config.password = password;
    config.organization = org;
    config.retry_count = 0;
    return ErrorOf([&] { Connect(config); });
  }
  static inline int counter_ = 0;
};

TEST_F(UserTest, CreateUpdateAndDeleteInTheOrganization) {
  auto admin = Connect();
  std::string role_id;
  std::string org_id = NewOrg(*admin, role_id);
  std::string org_name =
      org::FindByName(*admin, "User Org " + std::to_string(counter_))->reference.name;
  Control().ClearJournal();

  User u;
  u.username = "addon-operator";
  u.full_name = "Add-on Operator";
  u.password = "first-password-1";
  u.role_entity_refs = {EntityReference{role_id, "", "", ""}};
  u.enabled = true;
  Create(*admin, u, org_id);
  ASSERT_THAT(u.id, HasSubstr("urn:tarvex:user:"));
  EXPECT_EQ(u.org_entity_ref.id, org_id);
  EXPECT_EQ(Login("addon-operator", org_name, "first-password-1"), "");

  // Read back and written unchanged: the empty password keeps the old one.
  User read = Get(*admin, u.id, org_id);
  EXPECT_TRUE(read.password.empty());
  EXPECT_EQ(read.full_name, "Add-on Operator");
  read.full_name = "Operator of Add-ons";
  Update(*admin, read, org_id);
  auto put = Requests("PUT", "/cloudapi/1\\.0\\.0/users/.*").back();
  auto body = json::Json::parse(put["body"].get<std::string>());
  EXPECT_EQ(body["password"], "");
  EXPECT_EQ(FindById(*admin, u.id, org_id)->full_name, "Operator of Add-ons");
  EXPECT_EQ(Login("addon-operator", org_name, "first-password-1"), "");

  read.password = "second-password-2";
  Update(*admin, read, org_id);
  EXPECT_NE(Login("addon-operator", org_name, "first-password-1"), "");
  EXPECT_EQ(Login("addon-operator", org_name, "second-password-2"), "");

  Control().ClearJournal();
  Delete(*admin, u.id, org_id);
  EXPECT_FALSE(FindByName(*admin, "addon-operator", org_id));
  EXPECT_NE(Login("addon-operator", org_name, "second-password-2"), "");
  // Every request ran in the organization's context; the deletion was followed to its end.
  EXPECT_GE(Count("GET", "/api/task/.*"), 2u);
  for (const auto& r : Requests("", "/(cloudapi/1\\.0\\.0/users|api/task).*")) {
    EXPECT_EQ(r["headers"]["x-quorix-tarvex-tenant-context"], LastUuid(org_id)) << r["path"];
  }
}

TEST_F(UserTest, FindsByUserName) {
  auto admin = Connect();
  Control().ClearJournal();
  auto found = FindByName(*admin, osn::testing::kAdmin, "");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->username, osn::testing::kAdmin);
  EXPECT_EQ(found->role_entity_refs.at(0).name, "System Administrator");
  auto find = Requests("GET", "/cloudapi/1\\.0\\.0/users").back();
  EXPECT_EQ(find["query"], "filter=username%3D%3Dadmin");
  EXPECT_FALSE(find["headers"].contains("x-quorix-tarvex-tenant-context"));
  EXPECT_FALSE(FindByName(*admin, "nobody", ""));
  EXPECT_THAT(ErrorOf([&] { FindByName(*admin, "adm*", ""); }),
              HasSubstr("holds a character that server filters reserve"));
  EXPECT_FALSE(FindById(*admin, "urn:tarvex:user:00000000-0000-4000-8000-000000000000", ""));
}

TEST_F(UserTest, DeletionWithoutATaskFails) {
  auto admin = Connect();
  std::string role_id;
  std::string org_id = NewOrg(*admin, role_id);
  Control().AddFault({{"method", "DELETE"},
                      {"path", "/cloudapi/1\\.0\\.0/users/.*"},
                      {"status", 202},
                      {"body", nullptr}});
  EXPECT_THAT(ErrorOf([&] { Delete(*admin, "urn:tarvex:user:1", org_id); }),
              HasSubstr("no location header"));
}

TEST_F(UserTest, FindsOrganizationsByName) {
  auto admin = Connect();
  Control().ClearJournal();
  auto system = org::FindByName(*admin, "System");
  ASSERT_TRUE(system);
  EXPECT_THAT(system->reference.id, HasSubstr("urn:tarvex:org:"));
  EXPECT_EQ(system->reference.name, "System");
  EXPECT_FALSE(org::FindByName(*admin, "No Such Org"));
  EXPECT_THAT(ErrorOf([&] { org::FindByName(*admin, "Sys*"); }),
              HasSubstr("holds a character that server filters reserve"));
  for (const auto& r : Requests("GET", "/cloudapi/1\\.0\\.0/orgs")) {
    EXPECT_FALSE(r["headers"].contains("x-quorix-tarvex-tenant-context"));
  }
}

}  // namespace
}  // namespace zandrel::osn::user
