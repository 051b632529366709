/*
 * Checks the selection of rights and the operations on rights bundles against a simulated server.
 * The tests call the functions through a connected client and compare the results with what the
 * simulator recorded: its request journal shows what was sent, its state what was left behind. The
 * journal is cleared before a call whose requests are counted, so that setup traffic stays out of
 * the count.
 */
#include "osn/right/right.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "logging/logging.hpp"
#include "osn/client_test_fixture.hpp"

namespace zandrel::osn::right {
namespace {

using osn::testing::ErrorOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// The rights of the solutions organization type, which the simulator creates at start.
constexpr const char* kNamespace = "urn:tarvex:type:quorix:solutions_organization";

class RightTest : public osn::testing::SimTest {
 protected:
  // A set hides repeats, so a check that each right comes once also needs the size of the list.
  std::set<std::string> Names(const std::vector<EntityReference>& refs) {
    std::set<std::string> names;
    for (const auto& r : refs) names.insert(r.name);
    return names;
  }
  std::string OrgId(const std::string& name) {
    auto state = Control().State();
    for (const auto& o : state["orgs"]) {
      if (o["name"] == name) return o["id"];
    }
    return "";
  }
};

TEST_F(RightTest, SelectsByNameBundleKeyOrNamespaceWithImpliedRights) {
  auto client = Connect();
  struct Case {
    std::vector<std::string> wanted;
    std::set<std::string> names;
  };
  const std::string so = "Solutions Organization: ";
  const std::vector<Case> cases = {
      // A service namespace: every right of it, each once, though they imply one another.
      {{kNamespace}, {so + "View", so + "Edit", so + "Full Control"}},
      // The administrator namespace is another namespace.
      {{std::string(kNamespace) + ":admin"},
       {so + "Administrator View", so + "Administrator Full access", so + "View"}},
      // A name, with what it implies from another namespace.
      {{so + "Administrator Full access"},
       {so + "Administrator Full access", so + "Administrator View", so + "View"}},
      // A bundle key.
      {{"RIGHT_CERT_LIBRARY_MANAGE"}, {"Cert: Library Manage", "Cert: Library View"}},
      {{"RIGHT_API_TOKEN_MANAGE_ALL", "RIGHT_API_TOKEN_MANAGE"},
       {"Api: Token Manage All", "Api: Token Manage"}},
      // Matching is exact and case-sensitive.
      {{"right_cert_library_manage", "Cert: Library"}, {}},
  };
  for (const auto& c : cases) {
    auto refs = FilterRights(*client, c.wanted, "");
    EXPECT_EQ(Names(refs), c.names) << c.wanted[0];
    EXPECT_EQ(refs.size(), c.names.size()) << c.wanted[0];  // each right once
    // Matched and implied rights alike must carry only id and name: FilterRights reduces the
    // former with ToReference and passes the latter on as listed.
    for (const auto& r : refs) {
      EXPECT_THAT(r.id, HasSubstr("urn:tarvex:right:"));
      EXPECT_TRUE(r.href.empty() && r.type.empty());
    }
  }
}

TEST_F(RightTest, NoWantedNamesMakesNoRequest) {
  auto client = Connect();
  Control().ClearJournal();
  EXPECT_TRUE(FilterRights(*client, {}, "").empty());
  // An empty result alone would not show that FilterRights returns before it reads the catalogue.
  EXPECT_EQ(Count("", "/cloudapi/1\\.0\\.0/rights"), 0u);
}

TEST_F(RightTest, WarnsOnlyAboutTheTextsThatMatchNothing) {
  auto client = Connect();
  std::ostringstream out;
  logging::Configuration config;
  // Both outputs go to one stream, so the check does not depend on which of them takes warnings.
  config.out = &out;
  config.err = &out;
  logging::Configure(config);
  auto refs = FilterRights(*client, {"RIGHT_TASK_VIEW", "RIGHT_NOT_IN_THIS_VERSION", "Nope"}, "");
  // The default configuration is put back before `out` goes out of scope, as the logger was given
  // its address.
  logging::Configure(logging::Configuration{});
  EXPECT_EQ(Names(refs), std::set<std::string>{"Task: View"});
  // The missing names keep the order in which they were asked for; sorted, "Nope" would come
  // first.
  EXPECT_THAT(out.str(), HasSubstr("one or more rights cannot be found in this version of "
                                   "Ostrane: RIGHT_NOT_IN_THIS_VERSION, Nope"));
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("RIGHT_TASK_VIEW")));
}

TEST_F(RightTest, GetAllReadsEveryPageSortedByNameInTheOrganization) {
  auto client = Connect();
  std::string acme = OrgId(osn::testing::kTenantOrg);
  Control().ClearJournal();
  auto rights = GetAll(*client, acme);
  ASSERT_GT(rights.size(), 150u);  // more than one page of 100
  EXPECT_TRUE(std::is_sorted(rights.begin(), rights.end(), [](const Right& a, const Right& b) {
    return a.reference.name < b.reference.name;
  }));
  auto requests = Requests("GET", "/cloudapi/1\\.0\\.0/rights");
  // Exactly two: the second page is the last, and no further request is made to find that out.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_THAT(r["query"].get<std::string>(), HasSubstr("sortAsc=name"));
    // The header holds the bare UUID, so the organization's id is cut to its last 36 characters
    // for the comparison.
    EXPECT_EQ(r["headers"]["x-quorix-tarvex-tenant-context"], LastUuid(acme));
  }
  const Right* token = nullptr;
  for (const auto& r : rights) {
    if (r.bundle_key == "RIGHT_API_TOKEN_MANAGE_ALL") token = &r;
  }
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->service_namespace, "com.quorix.tarvex");
  ASSERT_EQ(token->implied_rights.size(), 1u);
  EXPECT_EQ(token->implied_rights[0].name, "Api: Token Manage");
}

// The steps build on each other: the id that CreateBundle writes into `bundle` addresses the later
// update, assignment, publishing and deletion.
TEST_F(RightTest, BundleLifecycle) {
  auto client = Connect();
  Bundle bundle;
  bundle.reference.name = "Acme Rights";
  bundle.description = "rights of the acme add-on";
  bundle.bundle_key = "ACME_BUNDLE";
  CreateBundle(*client, bundle);
  ASSERT_THAT(bundle.reference.id, HasSubstr("urn:tarvex:rightsBundle:"));
  auto post = Requests("POST", "/cloudapi/1\\.0\\.0/rightsBundles").back();
  // Compared as parsed JSON, so member order and spacing do not matter. The id is still empty and
  // both flags are false, so they must be left out of the body.
  EXPECT_EQ(json::Json::parse(post["body"].get<std::string>()),
            json::Json::parse(R"({"name": "Acme Rights", "description": "rights of the acme add-on",
                                  "bundleKey": "ACME_BUNDLE"})"));

  auto found = FindBundleByName(*client, "Acme Rights");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->reference.id, bundle.reference.id);
  EXPECT_EQ(FindBundleById(*client, bundle.reference.id)->reference.name, "Acme Rights");
  EXPECT_FALSE(FindBundleByName(*client, "No Such Bundle"));
  // A name holding what filters reserve is refused before any request.
  EXPECT_THAT(
      ErrorOf([&] { FindBundleByName(*client, "Acme*"); }),
      HasSubstr("rights bundle name \"Acme*\" holds a character that server filters reserve"));

  bundle.description = "changed";
  UpdateBundle(*client, bundle);
  // GetBundle decodes into a new record, so this shows what the server stored and not the local
  // text set above.
  EXPECT_EQ(GetBundle(*client, bundle.reference.id).description, "changed");

  auto rights = FilterRights(*client, {"RIGHT_TASK_VIEW", "RIGHT_CATALOG_PUBLISH"}, "");
  AssignRightsToBundle(*client, bundle.reference.id, rights);
  auto held = GetRightRefsFromBundle(*client, bundle.reference.id);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].name, "Catalog: Publish");  // sorted by name
  EXPECT_EQ(held[1].name, "Task: View");

  Control().Post("/__sim/orgs", {{"name", "Bundle Tenant"}});
  // Only the id is filled; the empty members are left out of the body, so the id alone names the
  // tenant.
  BundlePublish(*client, bundle.reference.id,
                {EntityReference{OrgId("Bundle Tenant"), "", "", ""}});
  BundlePublishAll(*client, bundle.reference.id);
  // The pattern takes in "/tenants" as well as "/tenants/publishAll"; both calls set their accept
  // header from HeaderJSONAccept.
  for (const auto& r : Requests("", "/cloudapi/1\\.0\\.0/rightsBundles/.*/tenants.*")) {
    EXPECT_EQ(r["headers"]["accept"], "application/json;version=38.1");
  }
  auto state = Control().State();
  for (const auto& b : state["rightsBundles"]) {
    if (b["id"] == bundle.reference.id) {
      EXPECT_TRUE(b["publishAll"].get<bool>());
      EXPECT_THAT(b["tenants"], ::testing::Contains("Bundle Tenant"));
    }
  }

  DeleteBundle(*client, bundle.reference.id);
  // The two lookups differ on a deleted bundle: the filter search just finds no match, while
  // GetBundle accepts only status 200 and so fails with the 404.
  EXPECT_FALSE(FindBundleById(*client, bundle.reference.id));
  EXPECT_THAT(ErrorOf([&] { GetBundle(*client, bundle.reference.id); }), HasSubstr("404"));
}

TEST_F(RightTest, FindBundleByIdAnswersOnlyTheBundleAsked) {
  auto client = Connect();
  Bundle bundle;
  bundle.reference.name = "Found By Id";
  CreateBundle(*client, bundle);
  // Shows that the id is found in the simulator's own answer, which sets this apart from the miss
  // under the planted answer below.
  EXPECT_EQ(FindBundleById(*client, bundle.reference.id)->reference.name, "Found By Id");
  Control().ClearJournal();
  EXPECT_FALSE(FindBundleById(*client, ""));
  EXPECT_EQ(Count("GET", "/cloudapi/1\\.0\\.0/rightsBundles"), 0u);
  json::Json other = {{"name", "Other Bundle"},
                      {"id", "urn:tarvex:rightsBundle:11111111-1111-4111-8111-111111111111"}};
  // Plants a successful answer that holds a different bundle, as if the server had ignored the
  // filter. FindBundle compares the id of each listed record, so it must report none instead of
  // taking the first one.
  Control().AddFault({{"method", "GET"},
                      {"path", "/cloudapi/1\\.0\\.0/rightsBundles"},
                      {"status", 200},
                      {"body",
                       {{"resultTotal", 1},
                        {"pageCount", 1},
                        {"page", 1},
                        {"pageSize", 25},
                        {"values", {other}}}}});
  EXPECT_FALSE(FindBundleById(*client, bundle.reference.id));
  DeleteBundle(*client, bundle.reference.id);
}

}  // namespace
}  // namespace zandrel::osn::right
