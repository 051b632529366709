/*
 * Runs the plugin calls against a simulated server and checks both sides: what the journal says
 * was sent and what the server reports afterwards. Each test registers its own plugins through a
 * helper, and most clear the journal afterwards so that their counts start fresh. Uploads are
 * covered with a good archive, with archives the server cannot import, and with link headers that
 * must stop the transfer. The tenant test follows one plugin through a series of publishing
 * states, so its steps depend on their order.
 */
#include "osn/uiplugin/uiplugin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "osn/client_test_fixture.hpp"
#include "progress/progress.hpp"
#include "tests/support/zip_writer.hpp"
#include "utils/test_temp_dir.hpp"

namespace zandrel::osn::uiplugin {
namespace {

using osn::testing::ErrorOf;
using ::testing::HasSubstr;
using Json = nlohmann::json;

class UiPluginTest : public osn::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    progress::SetSilent(true);
    // No "header" key is given, unlike in the link test, where null means an answer without one.
    // Uploads in the other tests then get a link that works.
    Control().Post("/__sim/uiplugins/link", nlohmann::ordered_json::object());
    client_ = Connect();
  }

  // The returned plugin holds the server's answer, so its id and status are filled in.
  // `tenant_scoped` and `enabled` keep their default of false, which the update test expects to
  // see sent.
  Plugin Register(const std::string& name, const std::string& version) {
    Plugin p;
    p.plugin_name = name;
    p.vendor = "acme";
    p.version = version;
    p.description = "a plugin";
    p.license = "MIT";
    p.link = "https://acme.example";
    p.provider_scoped = true;
    Create(*client_, p);
    return p;
  }

  static std::string Body(const tests::support::SimJson& entry) {
    return entry["body"].get<std::string>();
  }

  ClientPtr client_;
  utils::testing::TempDir dir_;
};

TEST_F(UiPluginTest, RegisterFindAndUpdate) {
  Plugin first = Register("dashboard", "1.0.0");
  EXPECT_THAT(first.id, ::testing::StartsWith("urn:tarvex:uiPlugin:"));
  EXPECT_EQ(first.plugin_status, "unavailable");
  // The server accepts a second plugin with the same name, vendor and version, so only the id
  // tells the two apart.
  Plugin twin = Register("dashboard", "1.0.0");

  // Exact matches only; the first of two equal plugins is found.
  EXPECT_EQ(Find(*client_, "dashboard", "acme", "1.0.0")->id, first.id);
  // A longer version and a different case must both miss, which rules out prefix and case-blind
  // matching.
  EXPECT_FALSE(Find(*client_, "dashboard", "acme", "1.0.0-RC1"));
  EXPECT_FALSE(Find(*client_, "Dashboard", "acme", "1.0.0"));
  EXPECT_EQ(FindById(*client_, twin.id)->id, twin.id);
  EXPECT_FALSE(FindById(*client_, "urn:tarvex:uiPlugin:none"));

  Control().ClearJournal();
  first.description = "changed";
  // Set here so that the body check below fails if Update ever sends it.
  first.resource_path = "/plugins/local";
  Update(*client_, first);
  EXPECT_EQ(first.description, "changed");
  auto put = Requests("PUT", "/cloudapi/extensions/ui/.*");
  ASSERT_EQ(put.size(), 1u);
  // Both sides are parsed, so key order and spacing do not matter, but an extra or missing key
  // does.
  EXPECT_EQ(Json::parse(Body(put[0])), Json::parse(R"({"pluginName": "dashboard",
      "vendor": "acme", "description": "changed", "version": "1.0.0", "license": "MIT",
      "link": "https://acme.example", "tenant_scoped": false, "provider_scoped": true,
      "enabled": false})"));
  EXPECT_EQ(put[0]["headers"]["accept"], "application/json;version=38.1");

  Delete(*client_, twin.id);
  EXPECT_FALSE(FindById(*client_, twin.id));
}

TEST_F(UiPluginTest, UploadAnnouncesTheArchiveAndSendsIt) {
  Plugin plugin = Register("upload", "2.0.0");
  std::string filler(70000, 'z');
  // The values run from 0 to 252 and repeat, so the bundle holds zero bytes and others that are
  // not text.
  for (size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>(i % 253);
  std::string archive = dir_.path() + "/nested/plugin.zip";
  // Puts the nested directory in place before the zip is written into it. The directory also shows
  // that just the file's base name is announced.
  dir_.Write("nested/keep", "");
  tests::support::WriteZip(
      archive, {{"manifest.json", R"({"name": "upload", "vendor": "acme", "version": "2.0.0"})"},
                {"bundle.js", filler}});
  // The digest is taken from the bytes on disk, apart from the hashing inside Upload, so the two
  // check each other.
  std::ifstream in(archive, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string digest = crypto::HexEncode(
      crypto::HashBytes({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}));
  Control().ClearJournal();
  Upload(*client_, archive, plugin);

  auto announce = Requests("POST", ".*/plugin");
  ASSERT_EQ(announce.size(), 1u);
  EXPECT_EQ(announce[0]["path"], "/cloudapi/extensions/ui/" + plugin.id + "/plugin");
  EXPECT_EQ(Json::parse(Body(announce[0])),
            Json::parse(fmt::format(R"({{"fileName": "plugin.zip", "size": {},
                "checksum": "{}", "checksumAlgo": "sha256"}})",
                                    content.size(), digest)));
  auto puts = Requests("PUT", "/transfer/.*");
  // The archive is far below the chunk size, so one PUT covers it from 0 to its full size.
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["headers"]["content-range"],
            fmt::format("bytes 0 - {0} / {0}", content.size()));
  EXPECT_FALSE(puts[0]["headers"].contains("x-quorix-tarvex-tenant-context"));
  // The server checked what arrived against the announced digest and read its manifest.
  EXPECT_EQ(FindById(*client_, plugin.id)->plugin_status, "ready");
}

// The server imports only a zip whose top-level manifest.json names the plugin.
TEST_F(UiPluginTest, UploadOfAnArchiveTheServerCannotImportEndsInError) {
  struct Case {
    const char* name;
    tests::support::ZipEntries entries;  // empty: not a zip at all
    const char* reason;
  };
  // The reasons show what the server tolerates: "MANIFEST.JSON" and the key "Name" are understood,
  // since those cases fail on the values 'else' and '0.9.0'. A manifest in a subdirectory counts
  // as absent.
  const std::vector<Case> cases = {
      {"not-zip", {}, "not a zip file"},
      {"nested", {{"dist/manifest.json", R"({"name": "nested"})"}}, "no manifest.json"},
      {"other",
       {{"MANIFEST.JSON", R"({"name": "else", "vendor": "acme", "version": "1.0.0"})"}},
       "name 'else'"},
      {"old",
       {{"manifest.json", R"({"Name": "old", "Vendor": "acme", "Version": "0.9.0"})"}},
       "version '0.9.0'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin plugin = Register(c.name, "1.0.0");
    std::string archive = dir_.path() + "/" + c.name + ".zip";
    if (c.entries.empty()) {
      dir_.Write(std::string(c.name) + ".zip", "plain text");
    } else {
      tests::support::WriteZip(archive, c.entries);
    }
    // Does not throw: the transfer itself succeeds, and the failed import shows up only in the
    // plugin's record. Callers have to fetch the plugin again to learn of it.
    Upload(*client_, archive, plugin);
    Plugin after = *FindById(*client_, plugin.id);
    EXPECT_EQ(after.plugin_status, "error");
    EXPECT_THAT(after.error, HasSubstr(c.reason));
  }
}

TEST_F(UiPluginTest, UploadNeedsAServedLinkToItsOwnServer) {
  Plugin plugin = Register("links", "1.0.0");
  // Need not be a real zip, because none of these uploads gets as far as sending it.
  std::string archive = dir_.Write("p.zip", "zip bytes");
  struct Case {
    nlohmann::ordered_json header;  // null: no header at all
    std::string want;
  };
  // The cases are no header, another host, the right host and port over http, and brackets in the
  // wrong order. The third shows that matching the server is not enough without https.
  const std::vector<Case> cases = {
      {nullptr, "the plugin upload was answered without a \"Link\" header"},
      {"<https://203.0.113.5/transfer/x/p.zip>;rel=\"upload:default\"",
       "refusing to send ostrane credentials to 'https://203.0.113.5/transfer/x/p.zip'"},
      {"<http://127.0.0.1:" + std::to_string(Sim().Port()) + "/transfer/x/p.zip>",
       "refusing to send ostrane credentials"},
      {">https://127.0.0.1/x<", "malformed \"Link\" header"},
  };
  for (const auto& c : cases) {
    Control().Post("/__sim/uiplugins/link", {{"header", c.header}});
    Control().ClearJournal();
    EXPECT_THAT(ErrorOf([&] { Upload(*client_, archive, plugin); }), HasSubstr(c.want));
    // The announcement has gone out by then, so the check is that no chunk followed it.
    EXPECT_EQ(Count("PUT", ".*"), 0u);
  }
}

TEST(UiPluginLinkTest, ParseLinkHeader) {
  struct Case {
    std::string header;
    std::string want;
  };
  // Parameters after the link are dropped, a missing "<" is tolerated, and the first of two links
  // wins.
  const std::vector<Case> cases = {
      {"<https://h:443/transfer/1/p.zip>;rel=\"upload:default\";type=\"x\"",
       "https://h:443/transfer/1/p.zip"},
      {"https://h/transfer/1/p.zip>", "https://h/transfer/1/p.zip"},
      {" <https://h/a> , <https://h/b>", "https://h/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLinkHeader(c.header), c.want) << c.header;
  // In order: empty, never closed, closed with nothing inside, and no brackets at all.
  for (const std::string bad : {"", "<https://h/a", "<>", "no brackets at all"}) {
    EXPECT_NE(ErrorOf([&] { ParseLinkHeader(bad); }), "") << bad;
  }
}

TEST_F(UiPluginTest, PublishingToTenants) {
  Plugin plugin = Register("tenants", "1.0.0");
  Control().Post("/__sim/orgs", {{"name", "Globex"}});
  Control().ClearJournal();
  Publish(*client_, plugin.id, {});
  // No tenants must arrive as an empty array, not as null.
  EXPECT_EQ(Body(Requests("POST", ".*/tenants/publish")[0]), "[]");
  EXPECT_TRUE(GetAllTenants(*client_, plugin.id).empty());

  // Only the name is filled in, which is enough for the simulator to find the organization.
  Publish(*client_, plugin.id, {EntityReference{"", "Globex", "", ""}});
  auto tenants = GetAllTenants(*client_, plugin.id);
  ASSERT_EQ(tenants.size(), 1u);
  EXPECT_EQ(tenants[0].name, "Globex");

  // Published to all: every organization, System and later ones included.
  PublishAll(*client_, plugin.id);
  EXPECT_EQ(GetAllTenants(*client_, plugin.id).size(), 3u);  // System, Acme and Globex
  Control().Post("/__sim/orgs", {{"name", "Initech"}});
  // Nothing is published again between the two counts: the new organization is included because
  // publishing to all is a lasting state, not a list copied at that moment.
  EXPECT_EQ(GetAllTenants(*client_, plugin.id).size(), 4u);
  // Naming tenants ends it.
  Publish(*client_, plugin.id, {EntityReference{"", "Globex", "", ""}});
  EXPECT_EQ(GetAllTenants(*client_, plugin.id).size(), 1u);
  // Returns to the widest state, so that the empty list below can only come from unpublishing.
  PublishAll(*client_, plugin.id);
  Control().ClearJournal();
  UnpublishAll(*client_, plugin.id);
  EXPECT_TRUE(GetAllTenants(*client_, plugin.id).empty());
  auto unpublish = Requests("POST", ".*/tenants/unpublishAll");
  ASSERT_EQ(unpublish.size(), 1u);
  // A call without a body value reaches the server as JSON null.
  EXPECT_EQ(Body(unpublish[0]), "null");
}

}  // namespace
}  // namespace zandrel::osn::uiplugin
