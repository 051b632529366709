/*
 * Tests how two network records are decoded and how they are read from a server. The record tests
 * hand JSON text straight to json::FromJson and need no connection. The fixture test seeds
 * networks through Control(), reads one of them in its legacy and its cloud form, and then checks
 * paths and headers in the request journal. That journal is cleared after Connect(), so what it
 * holds comes from the reads alone.
 */
#include "osn/network/network.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osn/client_test_fixture.hpp"

namespace zandrel::osn::network {
namespace {

using json::Json;

// One range in one scope is enough: the last case has a null ipRanges in its first scope and a
// range in its second, and still wants true. A null list, an empty list and a scope with an empty
// ipRange all want false.
TEST(NetworkRecordTest, HasIpRange) {
  struct Case {
    std::string scopes;
    bool want;
  };
  const std::vector<Case> cases = {
      {"null", false},
      {R"({"ipScope": []})", false},
      {R"({"ipScope": [{"gateway": "10.0.0.1", "ipRanges": {"ipRange": []}}]})", false},
      {R"({"ipScope": [{"ipRanges": null}, {"ipRanges": {"ipRange": [
          {"startAddress": "10.0.0.10", "endAddress": "10.0.0.20"}]}}]})",
       true},
  };
  for (const auto& c : cases) {
    Network n;
    // The case text is spliced in as raw JSON, so "null" becomes a JSON null and not a string.
    json::FromJson(Json::parse(R"({"configuration": {"ipScopes": )" + c.scopes + "}}"), n);
    EXPECT_EQ(n.HasIpRange(), c.want) << c.scopes;
  }
}

// A string in place of a boolean must raise DecodeError instead of being converted.
TEST(NetworkRecordTest, LegacyFlagsMustBeBooleans) {
  Network n;
  EXPECT_THROW(json::FromJson(Json::parse(R"({"configuration": {"subInterface": "yes"}})"), n),
               json::DecodeError);
}

// "OrgRef" starts with a capital while "ownerRef" and "orgVdc" do not, and all three must reach
// their fields. The null dnsSuffix must not fail the decode.
TEST(NetworkRecordTest, CloudReferencesMatchTheirKeysInAnyCase) {
  OrgVdcNetwork n;
  json::FromJson(
      Json::parse(R"({"id": "urn:tarvex:network:1", "ownerRef": {"id": "o", "name": "vdc"},
      "OrgRef": {"id": "org"}, "orgVdc": {"name": "v"},
      "subnets": {"values": [{"gateway": "10.0.0.1", "prefixLength": 24, "dnsServer1": "1.1.1.1",
                              "dnsSuffix": null}]}})"),
      n);
  EXPECT_EQ(n.owner_ref.name, "vdc");
  EXPECT_EQ(n.org_ref.id, "org");
  EXPECT_EQ(n.org_vdc.name, "v");
  ASSERT_EQ(n.subnets.values.size(), 1u);
  EXPECT_EQ(n.subnets.values[0].prefix_length, 24);
}

class NetworkTest : public osn::testing::SimTest {};

TEST_F(NetworkTest, ReadsBothForms) {
  auto vdc = Control().Post("/__sim/vdcs", {{"name", "vdc-1"}, {"org", osn::testing::kTenantOrg}});
  auto seeded = Control().Post("/__sim/networks", {{"name", "net-1"},
                                                   {"org", osn::testing::kTenantOrg},
                                                   {"vdc", vdc["id"]},
                                                   {"gateway", "10.1.0.1"},
                                                   {"prefix_length", 22},
                                                   {"dns1", "10.1.0.2"}});
  auto pool_less = Control().Post(
      "/__sim/networks",
      {{"name", "net-2"}, {"org", osn::testing::kTenantOrg}, {"ranges", Json::array()}});
  std::string urn = seeded["id"];
  // The last 36 characters of the URN are the UUID in its hyphenated text form, which the legacy
  // path uses.
  std::string uuid = urn.substr(urn.size() - 36);
  std::string org = vdc["org"]["id"];
  auto client = Connect();
  Control().ClearJournal();

  Network legacy = GetNetwork(*client, urn, org);
  EXPECT_EQ(legacy.reference.name, "net-1");
  EXPECT_EQ(legacy.ToReference().id, urn);
  EXPECT_TRUE(legacy.HasIpRange());
  EXPECT_EQ(legacy.configuration.ip_scopes.ip_scope.at(0).subnet_prefix_length, 22);
  EXPECT_FALSE(GetNetwork(*client, pool_less["id"], org).HasIpRange());

  OrgVdcNetwork cloud = GetOrgVdcNetwork(*client, urn);
  EXPECT_EQ(cloud.subnets.values.at(0).gateway, "10.1.0.1");
  EXPECT_EQ(cloud.subnets.values.at(0).dns_server1, "10.1.0.2");
  EXPECT_EQ(cloud.owner_ref.name, "vdc-1");

  // The journal follows call order: entries 0 and 1 are the legacy reads, entry 2 is the cloud
  // read.
  auto requests = Requests("GET", ".*");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["path"], "/api/network/" + uuid);
  EXPECT_EQ(requests[0]["headers"]["accept"], "application/*+json;version=38.1");
  EXPECT_EQ(requests[0]["headers"]["x-quorix-tarvex-tenant-context"], org.substr(org.size() - 36));
  EXPECT_EQ(requests[2]["path"], "/cloudapi/1.0.0/orgVdcNetworks/" + urn);
  EXPECT_EQ(requests[2]["headers"]["accept"], "application/json;version=38.1");
  EXPECT_FALSE(requests[2]["headers"].contains("x-quorix-tarvex-tenant-context"));
}

}  // namespace
}  // namespace zandrel::osn::network
