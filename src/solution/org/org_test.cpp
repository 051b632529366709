/*
 * Checks the landing-zone record on values built in memory and then against the simulator. The
 * plain tests cover label matching, the choice of a default and the JSON mapping. The simulator
 * test seeds a landing zone through the control client, reads it back as an entity and compares it
 * with the seeding answer. Its steps depend on their order, since each relies on what the one
 * before left on the server: no type, then seeded, seeded again and deleted.
 */
#include "solution/org/org.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "entity/entity.hpp"
#include "osn/client_test_fixture.hpp"
#include "progress/progress.hpp"

namespace zandrel::solution::org {
namespace {

using json::Json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The name is derived from the id: R("a", {}) is named "name-a".
ResourceEntity R(std::string id, std::vector<std::string> capabilities, bool is_default = false) {
  return ResourceEntity{id, "name-" + id, std::move(capabilities), is_default};
}

// Reduces resources to their ids in list order, so that ElementsAre checks the selection and its
// order at once.
template <typename T>
std::vector<std::string> Ids(const std::vector<T>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.GetId());
  return out;
}

TEST(OrganizationTest, CapabilityMatching) {
  struct Case {
    std::vector<std::string> required, capabilities;
    bool match;
  };
  // The last two cases pin the exact comparison: neither a difference in case nor a shared prefix
  // counts as a match.
  const std::vector<Case> cases = {
      {{}, {}, true},
      {{}, {"gpu"}, true},
      {{"gpu"}, {"gpu"}, true},
      {{"gpu"}, {"ssd", "gpu"}, true},
      {{"gpu", "ssd"}, {"gpu"}, false},
      {{"gpu"}, {}, false},
      {{"GPU"}, {"gpu"}, false},
      {{"gpu"}, {"gpu-large"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasMatchingCapabilities(c.required, c.capabilities), c.match)
        << ::testing::PrintToString(c.required) << " in "
        << ::testing::PrintToString(c.capabilities);
  }

  std::vector<ResourceEntity> catalogs = {R("a", {"iso"}), R("b", {"iso", "ova"}), R("c", {})};
  EXPECT_THAT(Ids(FilterEntitiesWithCapabilities(catalogs, {})), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Ids(FilterEntitiesWithCapabilities(catalogs, {"iso"})), ElementsAre("a", "b"));
  EXPECT_THAT(Ids(FilterEntitiesWithCapabilities(catalogs, {"ova", "iso"})), ElementsAre("b"));
  EXPECT_TRUE(FilterEntitiesWithCapabilities(catalogs, {"gpu"}).empty());

  // Data centres match by their own capability list, not their resources'.
  DataCenter dc;
  dc.id = "vdc-1";
  dc.capabilities = {"edge"};
  // The label "dmz" sits only on the network, so requiring "edge" and "dmz" together must fail for
  // the data centre.
  dc.networks = {R("n", {"dmz"})};
  std::vector<DataCenter> vdcs = {dc};
  EXPECT_THAT(Ids(FilterEntitiesWithCapabilities(vdcs, {"edge"})), ElementsAre("vdc-1"));
  EXPECT_TRUE(FilterEntitiesWithCapabilities(vdcs, {"edge", "dmz"}).empty());
}

TEST(OrganizationTest, DefaultOrFirst) {
  struct Case {
    std::vector<ResourceEntity> list;
    std::optional<std::string> chosen;
  };
  // In the third case b and c are both flagged and b wins, because the search stops at the first
  // flag.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{R("a", {}), R("b", {})}, "a"},
      {{R("a", {}), R("b", {}, true), R("c", {}, true)}, "b"},
      {{R("a", {}, true)}, "a"},
  };
  for (const auto& c : cases) {
    auto chosen = GetDefaultOrFirstResource(c.list);
    EXPECT_EQ(chosen ? std::optional(chosen->id) : std::nullopt, c.chosen);
  }
  // Filter first, then choose: the default among the matching ones wins.
  std::vector<ResourceEntity> policies = {R("gold", {"fast"}), R("silver", {}, true),
                                          R("platinum", {"fast"}, true)};
  // The filter leaves gold and platinum. Choosing before filtering would give silver, which is
  // flagged but lacks "fast".
  EXPECT_EQ(GetDefaultOrFirstResource(FilterEntitiesWithCapabilities(policies, {"fast"}))->id,
            "platinum");
  std::vector<DataCenter> none;
  EXPECT_FALSE(GetDefaultOrFirstResource(none).has_value());
}

TEST(OrganizationTest, RecordAndLookups) {
  // The second data centre has only an id and a name, and the catalog has no default flag: absent
  // fields must parse and keep their initial values.
  Organization org = json::FromJson<Organization>(Json::parse(R"({
    "id": "urn:tarvex:org:1", "name": "solutions",
    "vdcs": [{"id": "urn:tarvex:vdc:1", "name": "vdc-1", "capabilities": ["edge"],
              "isDefault": true, "networkManagerId": "urn:tarvex:networkManager:1",
              "networks": [{"id": "urn:tarvex:network:1", "name": "net", "capabilities": [],
                            "isDefault": true}],
              "storagePolicies": [], "computePolicies": []},
             {"id": "urn:tarvex:vdc:2", "name": "vdc-2"}],
    "catalogs": [{"id": "urn:tarvex:catalog:1", "name": "cat", "capabilities": ["iso"]}]})"));
  // The reference points into `org`, which must stay alive and unchanged while `dc` is used.
  const DataCenter& dc = org.GetDataCenter("urn:tarvex:vdc:1");
  EXPECT_EQ(dc.GetName(), "vdc-1");
  EXPECT_THAT(dc.GetCapabilities(), ElementsAre("edge"));
  EXPECT_TRUE(dc.GetIsDefault());
  EXPECT_EQ(dc.network_manager_id, "urn:tarvex:networkManager:1");
  EXPECT_EQ(dc.networks.at(0).ToReference(),
            (osn::EntityReference{"urn:tarvex:network:1", "net", "", ""}));
  EXPECT_EQ(org.GetDataCenter("urn:tarvex:vdc:2").network_manager_id, "");
  EXPECT_EQ(org.ToReference(), (osn::EntityReference{"urn:tarvex:org:1", "solutions", "", ""}));
  // The empty href and type are dropped from the written reference.
  EXPECT_EQ(json::Dump(json::ToJson(org.ToReference())),
            R"({"id":"urn:tarvex:org:1","name":"solutions"})");
  try {
    org.GetDataCenter("urn:tarvex:vdc:9");
    // Reached only when the lookup returns; without this line a missing exception would go
    // unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "VDC 'urn:tarvex:vdc:9' does not exist");
  }
  // Unlike the empty href and type of a reference, the empty capability list is written out.
  EXPECT_EQ(json::ToJson(org)["vdcs"][0]["networks"][0],
            Json::parse(R"({"id":"urn:tarvex:network:1","name":"net","capabilities":[],)"
                        R"("isDefault":true})"));
}

class LandingZoneSimTest : public osn::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The reset comes before Connect, so that the client starts without entity types left by an
    // earlier test.
    Control().Delete("/__sim/rde");
    progress::SetSilent(true);
    client_ = Connect();
  }
  // Replaced in the middle of the test to stand for a new run of the tool.
  osn::ClientPtr client_;
};

// The simulator's landing zone reads as the tool's record, and the record resolves against the
// type the landing zone seeded.
TEST_F(LandingZoneSimTest, SeededOrganization) {
  // With nothing seeded, the lookup answers an empty list instead of throwing.
  EXPECT_TRUE(EntitySpec().GetRemoteTypes(client_).empty());
  // The two data centres differ so that later checks can tell "default" from "first": vdc-a leads
  // the list without a flag or a network manager, while vdc-b is flagged and has two networks.
  auto seeded = Control().Post("/__sim/landing-zone", Json::parse(R"({
    "org": "lz",
    "vdcs": [{"name": "vdc-a", "capabilities": ["edge"], "networkManager": false,
              "networks": [{"name": "net-a"}]},
             {"name": "vdc-b", "capabilities": ["core"], "isDefault": true,
              "networks": [{"name": "net-b1", "capabilities": ["dmz"]},
                           {"name": "net-b2", "isDefault": true}],
              "storagePolicies": [{"name": "gold", "capabilities": ["fast"]}],
              "computePolicies": [{"name": "small"}]}],
    "catalogs": [{"name": "isos", "capabilities": ["iso"]},
                 {"name": "templates", "isDefault": true}]})"));

  client_ = Connect();  // a new run: the former one saw no landing-zone type
  entity::TypeList<Organization> types = EntitySpec().GetRemoteTypes(client_);
  ASSERT_EQ(types.size(), 1u);
  auto entities = types[0].FindEntities("");
  ASSERT_EQ(entities.size(), 1u);
  EXPECT_TRUE(entities[0].Resolved());
  const Organization& org = entities[0].Object();
  // Compares the whole JSON form, so a field that either side drops or renames fails here.
  EXPECT_EQ(json::ToJson(org), seeded["organization"]);
  EXPECT_EQ(org.name, "lz");
  const auto sim_state = Control().State();
  for (const auto& o : sim_state["orgs"]) {
    if (o["name"] == "lz") {
      EXPECT_EQ(org.id, o["id"]);
    }
  }
  EXPECT_THAT(org.id, ::testing::StartsWith("urn:tarvex:org:"));

  // Copied out of the temporary optional, so that `vdc` stays usable in the checks below. vdc-b
  // wins by its flag although it is second.
  const DataCenter vdc = *GetDefaultOrFirstResource(org.data_centers);
  EXPECT_EQ(vdc.name, "vdc-b");
  EXPECT_THAT(vdc.id, ::testing::StartsWith("urn:tarvex:vdc:"));
  EXPECT_EQ(GetDefaultOrFirstResource(vdc.networks)->name, "net-b2");
  // net-b2 is the default but lacks "dmz", so the filter leaves net-b1 alone and it is taken as
  // the first.
  EXPECT_EQ(GetDefaultOrFirstResource(FilterEntitiesWithCapabilities(vdc.networks, {"dmz"}))->name,
            "net-b1");
  EXPECT_THAT(vdc.storage_policies.at(0).id, ::testing::StartsWith("urn:tarvex:vdcstoragePolicy:"));
  EXPECT_FALSE(vdc.network_manager_id.empty());
  // vdc-a was seeded with "networkManager" false, hence the empty identifier; vdc-b did not
  // mention the key and received one.
  EXPECT_EQ(org.GetDataCenter(org.data_centers[0].id).network_manager_id, "");
  EXPECT_EQ(GetDefaultOrFirstResource(FilterEntitiesWithCapabilities(org.catalogs, {"iso"}))->name,
            "isos");

  // The landing-zone areas serve the same objects.
  auto state = Control().State()["landing"];
  std::vector<std::string> catalog_names;
  for (const auto& c : state["catalogs"]) catalog_names.push_back(c["name"]);
  EXPECT_THAT(catalog_names, ::testing::UnorderedElementsAre("isos", "templates"));
  // One network from vdc-a and two from vdc-b.
  EXPECT_EQ(state["networks"].size(), 3u);

  // A record of the tool's shape resolves against the seeded type.
  entity::Entity<Organization> copy = types[0].CreateEntity("copy", org);
  // Uses the record just read as the payload, which shows that the tool's own JSON form passes the
  // type's check.
  copy.Resolve();
  EXPECT_TRUE(copy.Resolved());

  // Seeding again replaces the landing zone; deleting removes it.
  Control().Post("/__sim/landing-zone", Json::object());
  // An empty seeding request still yields an organization, with the name and the single network
  // checked below.
  entities = EntitySpec().GetRemoteTypes(client_)[0].FindEntities("");
  ASSERT_EQ(entities.size(), 1u) << "the earlier landing zone and the copy are gone";
  EXPECT_EQ(entities[0].Object().name, "solutions");
  EXPECT_EQ(entities[0].Object().data_centers.at(0).networks.size(), 1u);
  Control().Delete("/__sim/landing-zone");
  // The lookup must still yield a type here, as its first element is used; only the entities are
  // gone.
  EXPECT_TRUE(EntitySpec().GetRemoteTypes(client_)[0].FindEntities("").empty());
}

}  // namespace
}  // namespace zandrel::solution::org
