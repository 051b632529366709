/*
 * Drives the role and grant functions through real clients against a simulated server, then judges
 * them by their answers and by the requests the server journaled. A test typically makes a
 * namespace of rights and an organization with a user whose role is empty, clears the journal,
 * calls the function, and counts or inspects what was sent. The clearing must come after the
 * setup, because the setup logs in, creates and publishes through the same server. State made on
 * the server is told apart by a counter shared by the tests.
 */
#include "osn/role/role.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "logging/logging.hpp"
#include "osn/client_test_fixture.hpp"
#include "osn/right/right.hpp"

namespace zandrel::osn::role {
namespace {

using osn::testing::ErrorOf;
using ::testing::HasSubstr;

// The user is created on the server with this value and then logs in with it, so both places must
// use the same constant.
constexpr const char* kPassword = "operator-secret-31";

class RoleTest : public osn::testing::SimTest {
 protected:
  // A new entity-type namespace with its rights (three in it, two in its ":admin" namespace),
  // published to every tenant through a rights bundle, as the provider does before tenant roles
  // may hold them.
  std::string NewNamespace() {
    // The counter is raised before use, so the first call gives "type1". NewTenantUser draws on it
    // too, so the numbers of namespaces may have gaps but do not repeat.
    std::string nss = "type" + std::to_string(++counter_);
    auto made = Control().Post("/__sim/entityTypeRights",
                               {{"vendor", "test"}, {"nss", nss}, {"name", "Test Type " + nss}});
    // Only id and name are taken over; the id is what ties the bundle to the rights just made.
    std::vector<EntityReference> refs;
    for (const auto& r : made["values"]) {
      EntityReference ref;
      ref.id = r["id"];
      ref.name = r["name"];
      refs.push_back(ref);
    }
    auto provider = Connect();
    right::Bundle bundle;
    bundle.reference.name = "Test Type " + nss + " rights";
    // Creating comes first because it fills in the bundle's id, which the next two calls need.
    right::CreateBundle(*provider, bundle);
    right::AssignRightsToBundle(*provider, bundle.reference.id, refs);
    right::BundlePublishAll(*provider, bundle.reference.id);
    // The namespace as the grants take it. NamespaceSelection reaches the two admin rights from
    // this same string, so callers do not add ":admin" themselves.
    return "urn:tarvex:type:test:" + nss;
  }
  // Looks the organization up in the simulator's state. An unknown name gives an empty id, which
  // the role functions take as no tenant context.
  std::string OrgId(const std::string& name) {
    auto state = Control().State();
    for (const auto& o : state["orgs"]) {
      if (o["name"] == name) return o["id"];
    }
    return "";
  }
  // A new organization with a user holding a new, empty role; answers the user's client with
  // its session loaded.
  ClientPtr NewTenantUser(Client& admin, std::string& org_id) {
    std::string org = "Grant Org " + std::to_string(++counter_);
    Control().Post("/__sim/orgs", {{"name", org}});
    Control().Post("/__sim/users", {{"name", "operator"},
                                    {"password", kPassword},
                                    {"org", org},
                                    {"roles", {"Add-on Operator"}}});
    org_id = OrgId(org);
    auto user = admin.WithCredentials("operator", kPassword, org);
    // The grants read organization and role from the loaded session; without one,
    // CurrentSessionOrFail throws.
    user->EnsureAuthenticated();
    return user;
  }
  // The body of the last write of a role's rights.
  json::Json LastRightsWrite() {
    // The "/roles/" in the pattern keeps out writes to global roles, whose path has
    // "/globalRoles/" instead.
    auto puts = Requests("PUT", "/cloudapi/1\\.0\\.0/roles/.*/rights");
    // Calling back() on an empty list is undefined, so a missing write is answered as null and
    // shows up in the caller's size check.
    if (puts.empty()) return nullptr;
    return json::Json::parse(puts.back()["body"].get<std::string>());
  }
  // Static because the test framework builds a new fixture object for each test: a plain member
  // would restart at 0 and names such as "type1" would be used twice.
  static inline int counter_ = 0;
};

// Covers the full path of a grant: select, compare, write the whole list, renew. The same grant is
// then repeated to show that it stops at the comparison.
TEST_F(RoleTest, GrantToAUserRoleWritesOnceAndRenewsItsToken) {
  auto admin = Connect();
  std::string org_id;
  auto user = NewTenantUser(*admin, org_id);
  std::string ns = NewNamespace();
  std::string old_token = user->AccessToken();
  std::ostringstream log;
  logging::Configuration debug;
  // Grant reports its write at debug level, so a higher level would leave the stream empty.
  debug.level = logging::LogLevel::kDebug;
  debug.out = &log;
  logging::Configure(debug);
  Control().ClearJournal();

  bool added = AssignRightsByNamespaceToClientUserRole(*admin, *user, ns, true);
  // Put back before the first assertion, since a failing ASSERT leaves the test at once and the
  // logger would keep a pointer to the local stream.
  logging::Configure(logging::Configuration{});
  EXPECT_TRUE(added);
  json::Json written = LastRightsWrite();
  // The write carries the role's whole list, not just the additions; it is 0 held + 3 + 2 = 5 here
  // because the role started empty.
  ASSERT_EQ(written["values"].size(), 5u);  // the namespace's three and its admin namespace's two
  for (const auto& ref : written["values"]) EXPECT_EQ(ref.size(), 2u) << ref;  // id and name
  auto put = Requests("PUT", "/cloudapi/1\\.0\\.0/roles/.*/rights").back();
  EXPECT_EQ(put["headers"]["x-quorix-tarvex-tenant-context"], LastUuid(org_id));
  EXPECT_EQ(put["path"],
            "/cloudapi/1.0.0/roles/" + user->CurrentSessionOrFail()->Role().id + "/rights");
  EXPECT_THAT(put["headers"]["authorization"].get<std::string>(),
              HasSubstr(admin->AccessToken()));  // written by the managing client
  EXPECT_THAT(log.str(), HasSubstr("Assigning rights to role"));
  EXPECT_THAT(log.str(), HasSubstr(ns));
  // The user's token was renewed: its session closed, a new login made.
  EXPECT_NE(user->AccessToken(), old_token);
  EXPECT_EQ(Count("DELETE", "/cloudapi/1\\.0\\.0/sessions/.*"), 1u);
  EXPECT_EQ(Count("POST", "/cloudapi/1\\.0\\.0/sessions"), 1u);

  // Granting what the role holds reads, writes nothing and renews nothing.
  std::string token = user->AccessToken();
  Control().ClearJournal();
  // The first grant dropped the kept list, so the role's rights are read anew. All five are held,
  // nothing is appended, and the call returns before both the write and the renewal.
  EXPECT_FALSE(AssignRightsByNamespaceToClientUserRole(*admin, *user, ns, true));
  EXPECT_EQ(Count("PUT", ".*"), 0u);
  EXPECT_EQ(Count("POST", ".*"), 0u);
  EXPECT_EQ(Count("DELETE", ".*"), 0u);
  // The catalogue as the run read it serves again.
  EXPECT_EQ(Count("GET", "/cloudapi/1\\.0\\.0/rights"), 0u);
  EXPECT_EQ(user->AccessToken(), token);
  // The name filter accepts a namespace as well; what it selects adds nothing to the role either.
  EXPECT_FALSE(AssignRightsByFilterToClientUserRole(*admin, *user, {ns}, true));
  EXPECT_EQ(Count("PUT", ".*"), 0u);
}

// Grants under a RenewalHold renew the token once, before the first request after the hold;
// a session closed before then is not renewed at all.
TEST_F(RoleTest, GrantsUnderAHoldRenewOnceBeforeTheNextRequest) {
  auto admin = Connect();
  std::string org_id;
  auto user = NewTenantUser(*admin, org_id);
  const std::string first = NewNamespace();
  const std::string second = NewNamespace();
  const std::string third = NewNamespace();
  const std::string old_token = user->AccessToken();
  Control().ClearJournal();
  {
    // Both grants ask for a renewal while the hold lives. Leaving the scope only releases it: the
    // checks below see no session closed and the old token still in use.
    Client::RenewalHold hold(*user);
    EXPECT_TRUE(AssignRightsByNamespaceToClientUserRole(*admin, *user, first, true));
    EXPECT_TRUE(AssignRightsByNamespaceToClientUserRole(*admin, *user, second, true));
  }
  EXPECT_EQ(Count("DELETE", "/cloudapi/1\\.0\\.0/sessions/.*"), 0u);
  EXPECT_EQ(user->AccessToken(), old_token);

  user->LoadCurrentSession();  // nothing to send: the session is held
  EXPECT_EQ(user->AccessToken(), old_token);
  Control().ClearJournal();
  // The answer is not needed. The call serves as the first request after the hold, and it must go
  // through the user's client, since the pending renewal belongs to that one.
  GetRightRefs(*user, user->CurrentSessionOrFail()->Role().id, org_id);
  EXPECT_EQ(Count("DELETE", "/cloudapi/1\\.0\\.0/sessions/.*"), 1u);
  EXPECT_EQ(Count("POST", "/cloudapi/1\\.0\\.0/sessions"), 1u);
  const std::string renewed = user->AccessToken();
  EXPECT_NE(renewed, old_token);
  // The read itself went with the new token.
  auto reads = Requests("GET", "/cloudapi/1\\.0\\.0/roles/.*/rights");
  // An ASSERT, because front() below needs at least one element.
  ASSERT_FALSE(reads.empty());
  EXPECT_THAT(reads.front()["headers"]["authorization"].get<std::string>(), HasSubstr(renewed));

  {
    Client::RenewalHold hold(*user);
    // A third namespace is needed: the role already holds the first two, so granting those again
    // would add nothing and leave no renewal pending.
    EXPECT_TRUE(AssignRightsByNamespaceToClientUserRole(*admin, *user, third, true));
  }
  Control().ClearJournal();
  user->CloseSession();
  // One session closed and no login made: closing drops the pending renewal instead of carrying it
  // out.
  EXPECT_EQ(Count("DELETE", "/cloudapi/1\\.0\\.0/sessions/.*"), 1u);
  EXPECT_EQ(Count("POST", ".*"), 0u);
}

// Since a write replaces the whole list, a grant must send the held rights back along with the new
// one; losing any would take it from the role.
TEST_F(RoleTest, AddsTheMissingRightAfterTheHeldOnes) {
  auto admin = Connect();
  std::string org_id;
  auto user = NewTenantUser(*admin, org_id);
  std::string role_id = user->CurrentSessionOrFail()->Role().id;
  std::vector<std::string> ten = {
      "RIGHT_DISK_CREATE",     "RIGHT_DISK_DELETE",    "RIGHT_DISK_MOVE",  "RIGHT_HOST_VIEW",
      "RIGHT_TASK_VIEW",       "RIGHT_USER_VIEW",      "RIGHT_RIGHT_VIEW", "RIGHT_DISK_VIEW",
      "RIGHT_CATALOG_SHARING", "RIGHT_TEST_CONNECTION"};
  AssignRights(*admin, role_id, right::FilterRights(*admin, ten, ""), org_id);
  std::vector<EntityReference> held = GetRightRefs(*admin, role_id, org_id);
  // Ten names give exactly ten rights, so none of them brings in an implied right from outside the
  // list. The sum below relies on that.
  ASSERT_EQ(held.size(), 10u);
  Control().ClearJournal();

  EXPECT_TRUE(AssignRightsByFilter(*admin, role_id, {"RIGHT_STRANDED_ITEM_VIEW"}, org_id));
  json::Json written = LastRightsWrite();
  // 10 held + 1 missing = 11. AppendMissing pushes new rights at the end, so the held ones keep
  // indexes 0 to 9 and the new one lands at 10.
  ASSERT_EQ(written["values"].size(), 11u);
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(written["values"][i]["id"], held[i].id) << i;  // in the order read
  }
  // The right was asked for by its key, while the reference written carries its display name.
  EXPECT_EQ(written["values"][10]["name"], "Stranded: Item View");
}

TEST_F(RoleTest, GrantsTheSystemOrganizationWithoutContextAndRenewsOnlyWhenAsked) {
  ClientConfig config = Config();
  // The grant compares the organization's name with "system" regardless of case and then works
  // with an empty organization id, so no tenant context may be sent.
  config.organization = "SyStEm";
  auto admin = Connect(config);
  std::string token = admin->AccessToken();
  std::string ns = NewNamespace();
  Control().ClearJournal();

  EXPECT_TRUE(AssignRightsByNamespaceToCurrentUserRole(*admin, ns, false));
  EXPECT_EQ(admin->AccessToken(), token);  // renewal not asked for
  auto requests = Requests("", "/cloudapi/1\\.0\\.0/(roles|rights).*");
  // Without at least one request the loop below would pass without checking anything.
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_FALSE(r["headers"].contains("x-quorix-tarvex-tenant-context")) << r["path"];
  }
  EXPECT_EQ(Count("PUT", "/cloudapi/1\\.0\\.0/roles/.*/rights"), 1u);

  // With the flag set, a grant that adds nothing still renews nothing.
  EXPECT_FALSE(AssignRightsByNamespaceToCurrentUserRole(*admin, ns, true));
  EXPECT_EQ(admin->AccessToken(), token);
  std::string other = NewNamespace();
  // A new run: the catalogue it reads holds the new namespace.
  admin = Connect();
  // The new client has its own token, so the earlier value is no use for the comparison.
  token = admin->AccessToken();
  EXPECT_TRUE(AssignRightsByFilterToCurrentUserRole(*admin, {other + ":admin"}, true));
  EXPECT_NE(admin->AccessToken(), token);
}

TEST_F(RoleTest, GrantNeedsASession) {
  auto admin = Connect();
  auto logged_out = Connect();
  logged_out->Logout();
  Control().ClearJournal();
  // The session is fetched before any rights are selected, so the managing client, though logged
  // in, sends nothing either.
  EXPECT_EQ(
      ErrorOf([&] { AssignRightsByNamespaceToClientUserRole(*admin, *logged_out, "x", true); }),
      "not authenticated with ostrane");
  EXPECT_EQ(Count("", ".*"), 0u);
}

TEST_F(RoleTest, NamespaceWithFilterOperatorsSelectsNoOtherRights) {
  auto admin = Connect();
  std::string org_id;
  auto user = NewTenantUser(*admin, org_id);
  Control().ClearJournal();
  // Unescaped, this filter would also select every right of the server's own namespace: it is
  // refused before any right is read or written.
  EXPECT_THAT(ErrorOf([&] {
                AssignRightsByNamespaceToClientUserRole(
                    *admin, *user, "urn:tarvex:type:test:none,serviceNamespace==com.quorix.tarvex",
                    true);
              }),
              HasSubstr("holds a character that server filters reserve"));
  EXPECT_EQ(Count("PUT", ".*"), 0u);
  // The role was created empty and must still be so after the refusal.
  EXPECT_TRUE(GetRightRefs(*admin, user->CurrentSessionOrFail()->Role().id, org_id).empty());
}

TEST_F(RoleTest, TenantRolesInTheirOrganization) {
  auto admin = Connect();
  std::string org_id;
  NewTenantUser(*admin, org_id);
  Role role;
  role.reference.name = "Add-on Auditor";
  role.description = "reads add-on records";
  // Create decodes the server's answer into the role; the id used from here on comes from there.
  Create(*admin, role, org_id);
  ASSERT_THAT(role.reference.id, HasSubstr("urn:tarvex:role:"));
  EXPECT_FALSE(FindByName(*admin, "Add-on Auditor", ""));  // not a role of the system org
  // Cleared only after the lookup without an organization: that request has no tenant context and
  // would fail the header check over all role requests at the end.
  Control().ClearJournal();

  EXPECT_EQ(FindByName(*admin, "Add-on Auditor", org_id)->reference.id, role.reference.id);
  EXPECT_FALSE(FindByName(*admin, "No Such Role", org_id));
  EXPECT_THAT(ErrorOf([&] { FindByName(*admin, "Add-on*", org_id); }),
              HasSubstr("holds a character that server filters reserve"));
  role.description = "reads and lists add-on records";
  Update(*admin, role, org_id);
  EXPECT_EQ(Get(*admin, role.reference.id, org_id).description, "reads and lists add-on records");
  // The rights are selected without an organization. Those reads go to another path than the
  // roles, so the header check does not meet them.
  AssignRights(*admin, role.reference.id, right::FilterRights(*admin, {"RIGHT_TASK_VIEW"}, ""),
               org_id);
  ASSERT_EQ(GetRightRefs(*admin, role.reference.id, org_id).size(), 1u);
  Delete(*admin, role.reference.id, org_id);
  EXPECT_FALSE(FindByName(*admin, "Add-on Auditor", org_id));
  EXPECT_THAT(ErrorOf([&] { Get(*admin, role.reference.id, org_id); }), HasSubstr("404"));

  auto requests = Requests("", "/cloudapi/1\\.0\\.0/roles.*");
  // At least nine: three lookups, one update, two reads of the role, one rights write, one rights
  // read and one delete. The name with "*" is refused before it is sent and adds none.
  EXPECT_GE(requests.size(), 9u);
  for (const auto& r : requests) {
    EXPECT_EQ(r["headers"]["x-quorix-tarvex-tenant-context"], LastUuid(org_id)) << r["path"];
  }
}

TEST_F(RoleTest, GlobalRoles) {
  auto admin = Connect();
  Role role;
  role.reference.name = "Add-on Global Operator";
  role.description = "operates add-ons";
  CreateGlobal(*admin, role);
  ASSERT_FALSE(role.reference.id.empty());
  EXPECT_EQ(FindGlobalByName(*admin, "Add-on Global Operator")->reference.id, role.reference.id);
  EXPECT_FALSE(FindGlobalByName(*admin, "No Such Global Role"));
  EXPECT_EQ(FindGlobalByName(*admin, "Organization Administrator")->reference.name,
            "Organization Administrator");

  role.description = "operates every add-on";
  UpdateGlobal(*admin, role);
  EXPECT_EQ(GetGlobal(*admin, role.reference.id).description, "operates every add-on");
  auto rights = right::FilterRights(*admin, {"RIGHT_TASK_VIEW", "RIGHT_HOST_VIEW"}, "");
  AssignGlobalRights(*admin, role.reference.id, rights);
  auto held = GetGlobalRightRefs(*admin, role.reference.id);
  ASSERT_EQ(held.size(), 2u);
  // Asked for second but listed first, because the rights come back sorted by name.
  EXPECT_EQ(held[0].name, "Host: View");

  std::string org_id;
  NewTenantUser(*admin, org_id);
  GlobalPublish(*admin, role.reference.id, {EntityReference{org_id, "", "", ""}});
  // Follows the publication to a single tenant, so the flag checked below comes from this call.
  GlobalPublishAll(*admin, role.reference.id);
  for (const auto& r : Requests("", "/cloudapi/1\\.0\\.0/globalRoles/.*/tenants.*")) {
    EXPECT_EQ(r["headers"]["accept"], "application/json;version=38.1");
  }
  // Read from the simulator's own state, so the check does not depend on how the client decodes
  // the role.
  auto state = Control().State();
  for (const auto& r : state["roles"]) {
    if (r["id"] == role.reference.id) {
      EXPECT_TRUE(r["publishAll"].get<bool>());
    }
  }
  DeleteGlobal(*admin, role.reference.id);
  EXPECT_FALSE(FindGlobalByName(*admin, "Add-on Global Operator"));
}

}  // namespace
}  // namespace zandrel::osn::role
