/*
 * Exercises the user functions, and the organization lookup, against a simulated server. Tests
 * connect as administrator, create organizations and roles where they need them, and then compare
 * what the functions return with what the server recorded. Control() creates organizations,
 * injects faulty answers and clears the request journal, which Requests and Count read. Clearing
 * the journal at the right moment matters, because counts and header checks cover whatever was
 * sent since then.
 */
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
    // The override replaces the base class's set-up, so that has to be called explicitly.
    SimTest::SetUp();
    progress::SetSilent(true);
  }
  // A new organization and the id of a tenant role in it.
  std::string NewOrg(Client& admin, std::string& role_id) {
    // The first call names "User Org 1". The counter keeps that value afterwards, and tests
    // rebuild the name of the latest organization from it.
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
    // A refused login is an expected result in these tests, so it is not tried again.
    config.retry_count = 0;
    return ErrorOf([&] { Connect(config); });
  }
  // Static because GoogleTest builds a new fixture object for each test; a plain member would
  // start at 0 again and repeat organization names within the run.
  static inline int counter_ = 0;
};

// Follows one user through its whole life and uses real logins to prove which password the server
// holds at each stage.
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
  // The id alone identifies the role; the other parts of the reference may stay empty.
  u.role_entity_refs = {EntityReference{role_id, "", "", ""}};
  u.enabled = true;
  Create(*admin, u, org_id);
  // The id was empty before the call, so it can only come from the decoded answer.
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
  // The field is sent although it is empty, because its JSON binding does not omit empty values.
  EXPECT_EQ(body["password"], "");
  EXPECT_EQ(FindById(*admin, u.id, org_id)->full_name, "Operator of Add-ons");
  EXPECT_EQ(Login("addon-operator", org_name, "first-password-1"), "");

  read.password = "second-password-2";
  Update(*admin, read, org_id);
  // The refused old password and the accepted new one together show that the password was
  // replaced.
  EXPECT_NE(Login("addon-operator", org_name, "first-password-1"), "");
  EXPECT_EQ(Login("addon-operator", org_name, "second-password-2"), "");

  // From here the journal holds the deletion and what follows it, so earlier requests cannot
  // satisfy the task count below.
  Control().ClearJournal();
  Delete(*admin, u.id, org_id);
  EXPECT_FALSE(FindByName(*admin, "addon-operator", org_id));
  EXPECT_NE(Login("addon-operator", org_name, "second-password-2"), "");
  // Every request ran in the organization's context; the deletion was followed to its end.
  EXPECT_GE(Count("GET", "/api/task/.*"), 2u);
  for (const auto& r : Requests("", "/(cloudapi/1\\.0\\.0/users|api/task).*")) {
    // The header carries only the UUID part of the organization id, hence the comparison with
    // LastUuid(org_id).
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
  // The filter username==admin travels as one query value, so each "=" inside it is encoded as
  // %3D.
  EXPECT_EQ(find["query"], "filter=username%3D%3Dadmin");
  // An empty organization id sends no context header at all.
  EXPECT_FALSE(find["headers"].contains("x-quorix-tarvex-tenant-context"));
  EXPECT_FALSE(FindByName(*admin, "nobody", ""));
  EXPECT_THAT(ErrorOf([&] { FindByName(*admin, "adm*", ""); }),
              HasSubstr("holds a character that server filters reserve"));
  // A well-formed id that no user has gives an empty result, not an exception.
  EXPECT_FALSE(FindById(*admin, "urn:tarvex:user:00000000-0000-4000-8000-000000000000", ""));
}

TEST_F(UserTest, DeletionWithoutATaskFails) {
  auto admin = Connect();
  std::string role_id;
  std::string org_id = NewOrg(*admin, role_id);
  // The injected 202 looks like an accepted deletion but carries no location header, so Delete has
  // no task to wait for and must throw.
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
  // Found once in the run, it is not asked for again; one not found is.
  EXPECT_EQ(org::FindByName(*admin, "System")->reference.id, system->reference.id);
  EXPECT_FALSE(org::FindByName(*admin, "No Such Org"));
  // One request for the first "System" lookup, none for the repeated one, and one for each of the
  // two "No Such Org" lookups: 1 + 0 + 2 = 3.
  EXPECT_EQ(Count("GET", "/cloudapi/1\\.0\\.0/orgs"), 3u);
  EXPECT_THAT(ErrorOf([&] { org::FindByName(*admin, "Sys*"); }),
              HasSubstr("holds a character that server filters reserve"));
  for (const auto& r : Requests("GET", "/cloudapi/1\\.0\\.0/orgs")) {
    EXPECT_FALSE(r["headers"].contains("x-quorix-tarvex-tenant-context"));
  }
}

// Checks the two guards of FindById: the early return for an empty id and the comparison of ids
// after the answer.
TEST_F(UserTest, FindByIdAnswersOnlyTheUserAsked) {
  auto admin = Connect();
  auto me = FindByName(*admin, osn::testing::kAdmin, "");
  ASSERT_TRUE(me);
  EXPECT_EQ(FindById(*admin, me->id, "")->username, osn::testing::kAdmin);
  // No id: nothing, and no request.
  Control().ClearJournal();
  EXPECT_FALSE(FindById(*admin, "", ""));
  EXPECT_EQ(Count("GET", "/cloudapi/1\\.0\\.0/users"), 0u);
  // A server that ignores the filter hands back another user: that one does not count.
  json::Json other = {{"username", "someone-else"},
                      {"id", "urn:tarvex:user:11111111-1111-4111-8111-111111111111"}};
  Control().AddFault({{"method", "GET"},
                      {"path", "/cloudapi/1\\.0\\.0/users"},
                      {"status", 200},
                      {"body",
                       {{"resultTotal", 1},
                        {"pageCount", 1},
                        {"page", 1},
                        {"pageSize", 25},
                        {"values", {other}}}}});
  // me->id belongs to an existing user, as the lookup above showed, so an empty result here comes
  // from the local comparison rejecting the other id.
  EXPECT_FALSE(FindById(*admin, me->id, ""));
}

// Covers the role rules on creation and update, then the effect of the enabled flag on logins and
// on a session already open.
TEST_F(UserTest, UpdateTakesSeveralRolesAndDisablingEndsTheSessions) {
  auto admin = Connect();
  std::string role_id;
  std::string org_id = NewOrg(*admin, role_id);
  std::string org_name =
      org::FindByName(*admin, "User Org " + std::to_string(counter_))->reference.name;
  role::Role second;
  second.reference.name = "Add-on Auditor";
  role::Create(*admin, second, org_id);

  User u;
  u.username = "two-hats";
  u.password = "two-hats-password-1";
  u.role_entity_refs = {EntityReference{role_id, "", "", ""}};
  u.enabled = true;
  Create(*admin, u, org_id);
  // A new user holds one role.
  User twice = u;
  // A name of its own keeps a clash with the user just created from being the reason for the
  // refusal.
  twice.username = "two-hats-at-once";
  twice.role_entity_refs.push_back(second.reference);
  EXPECT_THAT(ErrorOf([&] { Create(*admin, twice, org_id); }), HasSubstr("exactly one role"));

  // An update may give it more, each checked as on creation.
  User read = Get(*admin, u.id, org_id);
  // An update sends the whole role list, so the new role is appended to the one read back; sending
  // it alone would not ask for both.
  read.role_entity_refs.push_back(EntityReference{second.reference.id, "", "", ""});
  Update(*admin, read, org_id);
  User updated = Get(*admin, u.id, org_id);
  ASSERT_EQ(updated.role_entity_refs.size(), 2u);
  EXPECT_EQ(updated.role_entity_refs[0].name, "Add-on User");
  EXPECT_EQ(updated.role_entity_refs[1].name, "Add-on Auditor");
  read.role_entity_refs.push_back(
      EntityReference{"urn:tarvex:role:00000000-0000-4000-8000-000000000000", "", "", ""});
  EXPECT_THAT(ErrorOf([&] { Update(*admin, read, org_id); }), HasSubstr("does not exist"));
  // The empty list is still sent, as roleEntityRefs is not omitted when empty, so the server sees
  // a request for no roles.
  read.role_entity_refs.clear();
  EXPECT_THAT(ErrorOf([&] { Update(*admin, read, org_id); }), HasSubstr("at least one role"));
  // Both refused updates left the stored roles as they were.
  EXPECT_EQ(Get(*admin, u.id, org_id).role_entity_refs.size(), 2u);

  // Disabled, the user cannot log in and its open session ends; enabled again, it can.
  ClientConfig config = Config();
  config.username = "two-hats";
  config.password = "two-hats-password-1";
  config.organization = org_name;
  config.retry_count = 0;
  // The session must be opened while the user is still enabled, so that its end can be observed
  // after the update.
  auto user_client = Connect(config);
  EXPECT_NO_THROW(user_client->ValidateSession());
  // Works on updated because read has lost its roles above and would be refused for that reason.
  updated.enabled = false;
  Update(*admin, updated, org_id);
  EXPECT_FALSE(Get(*admin, u.id, org_id).enabled);
  EXPECT_ANY_THROW(user_client->ValidateSession());
  // The 401 tells a refused login apart from other failures.
  EXPECT_THAT(Login("two-hats", org_name, "two-hats-password-1"), HasSubstr("401"));
  updated.enabled = true;
  Update(*admin, updated, org_id);
  EXPECT_EQ(Login("two-hats", org_name, "two-hats-password-1"), "");
  Delete(*admin, u.id, org_id);
}

}  // namespace
}  // namespace zandrel::osn::user
