// What one run of the tool reads again: `create instance` of an add-on of two role elements
// against ostrane-sim, counted in the simulator's journal. The rights catalogue and the rights
// of the session's role are read once a run; the run's own grants are seen by its later grants,
// so no right granted during the run is lost when the role's whole list is written again. The
// tool's own entity types are listed in one request.
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/addon_fixture.hpp"

namespace zandrel::tests {
namespace {

using support::AddonFixture;
using support::ProcessResult;
using support::SimJson;

constexpr const char* kCatalogue = "/cloudapi/1\\.0\\.0/rights";
constexpr const char* kRoleRights = "/cloudapi/1\\.0\\.0/roles/[^/]+/rights";

support::AddonFixtureOptions TwoRoles() {
  support::AddonFixtureOptions o;
  o.addon.manifest_extra =
      "description: Two roles.\n" + std::string(support::kDefaultAddonInputs) + "elements:\n";
  for (int i = 1; i <= 2; ++i) {
    o.addon.manifest_extra += fmt::format(
        "  - name: r{0}\n"
        "    type: role\n"
        "    spec:\n"
        "      name: Cached R{0}\n"
        "      description: Role {0} of the add-on\n"
        "      systemScope: true\n"
        "      rights: [\"Catalog: Publish\"]\n",
        i);
  }
  return o;
}

ProcessResult Create(AddonFixture& env, const std::string& name) {
  return env.Run({"create", "instance", "--name", name, "--encryption-key", "k-0815"});
}

// Whole reads of a paged list since `since`: the reads of its first page.
int WholeReads(support::SimControl& control, int64_t since, const std::string& path_regex) {
  int reads = 0;
  for (const auto& entry : control.Journal(since, path_regex, "GET")) {
    const std::string query = entry.value("query", "");
    if (query.find("page=1&") != std::string::npos || query.ends_with("page=1")) ++reads;
  }
  return reads;
}

int64_t LastSeq(support::SimControl& control) {
  SimJson journal = control.Journal();
  return journal.empty() ? 0 : journal.back()["seq"].get<int64_t>();
}

std::set<std::string> Ids(const SimJson& references) {
  std::set<std::string> ids;
  for (const auto& r : references["values"]) ids.insert(r["id"].get<std::string>());
  return ids;
}

TEST(RunCacheTest, CreateOfTwoRolesReadsTheCatalogueAndTheSessionRightsOnce) {
  AddonFixture env(ZANDREL_BIN, TwoRoles());
  env.TrustVendor();
  // The server holds the solution's types, and the session's role their rights.
  ProcessResult boot = env.Run({"bootstrap"});
  ASSERT_EQ(boot.exit_code, 0) << boot.err;

  const int64_t since = LastSeq(env.control());
  ProcessResult second = Create(env, "second");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(WholeReads(env.control(), since, kCatalogue), 1);
  EXPECT_EQ(WholeReads(env.control(), since, kRoleRights), 1);
  // The tool's own types are listed together, once.
  int type_lists = 0;
  for (const auto& list : env.control().Journal(since, "/cloudapi/1\\.0\\.0/entityTypes", "GET")) {
    if (list.value("query", "").find("vendor%3D%3Dquorix") != std::string::npos) ++type_lists;
  }
  EXPECT_EQ(type_lists, 1);
  // Nothing was missing: the session's role (the one whose rights were read) was not written.
  const std::string session_role = env.control().Journal(since, kRoleRights, "GET")[0]["path"];
  for (const auto& write : env.control().Journal(since, kRoleRights, "PUT")) {
    EXPECT_NE(write["path"], session_role);
  }
  // Both role elements still got their right.
  SimJson state = env.control().State();
  int made = 0;
  for (const auto& role : state["roles"]) {
    const std::string name = role["name"];
    if (name.starts_with("Cached R")) {
      ++made;
      EXPECT_EQ(role["rights"].size(), 1u) << name;
    }
  }
  EXPECT_EQ(made, 2);
}

TEST(RunCacheTest, RightsTheRunGrantsAreSeenByItsLaterGrants) {
  AddonFixture env(ZANDREL_BIN, TwoRoles());
  env.TrustVendor();
  ProcessResult r = Create(env, "first");
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // Each type the run made got its rights granted by a write of the role's whole list; every
  // write holds what the writes before it granted.
  SimJson writes = env.control().Journal(0, kRoleRights, "PUT");
  ASSERT_GE(writes.size(), 2u);
  // The first write is a grant to the session's role; the role elements' own roles come later.
  const std::string session_role = writes[0]["path"];
  std::vector<SimJson> grants;
  for (const auto& write : writes) {
    if (write["path"] == session_role) grants.push_back(write);
  }
  ASSERT_GE(grants.size(), 2u);
  std::set<std::string> granted;
  for (const auto& grant : grants) {
    std::set<std::string> written = Ids(SimJson::parse(grant["body"].get<std::string>()));
    for (const auto& id : granted) EXPECT_TRUE(written.count(id)) << id << " was lost";
    EXPECT_GT(written.size(), granted.size()) << "a grant that added nothing";
    granted = written;
  }
  // And the role holds them all at the end.
  SimJson state = env.control().State();
  for (const auto& role : state["roles"]) {
    if (role["name"] != "System Administrator" || role["global"].get<bool>()) continue;
    std::set<std::string> held(role["rights"].begin(), role["rights"].end());
    for (const auto& id : granted) EXPECT_TRUE(held.count(id)) << id;
  }
}

}  // namespace
}  // namespace zandrel::tests
