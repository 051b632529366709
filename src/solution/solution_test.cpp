/*
 * Checks the solution record's running state and JSON form in memory, then resolves records on the
 * simulator. The in-memory test pins which fields vanish when empty and which are written anyway;
 * the simulator test shows that the server accepts records with and without an origin and rejects
 * a malformed date.
 */
#include "solution/solution.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "entity/entity.hpp"
#include "osn/client_test_fixture.hpp"
#include "progress/progress.hpp"

namespace zandrel::solution {
namespace {

using json::Json;

// The YAML text starts at column zero because its indentation carries meaning.
Manifest SmallManifest() {
  return LoadManifestFromText(R"(
name: app
vendor: acme
version: 1.0.0
friendlyName: App
description: An app.
inputs:
  - name: size
    description: The size.
elements:
  - name: ui
    type: ui-plugin
)");
}

TEST(SolutionTest, StatusAndJsonForm) {
  // The empty and the lower-case text equal neither running status, so both count as not running.
  const std::vector<std::pair<std::string, bool>> running = {
      {"PENDING", true}, {"IN_PROGRESS", true}, {"READY", false},
      {"FAILED", false}, {"", false},           {"pending", false}};
  for (const auto& [status, is_running] : running) {
    Solution s;
    s.status = status;
    EXPECT_EQ(s.IsRunning(), is_running) << status;
  }

  Solution s{kStatusReady, std::nullopt, std::nullopt, "Terms.", ""};
  // An absent origin vanishes, while an absent manifest becomes null and empty texts stay.
  EXPECT_EQ(json::Dump(json::ToJson(s)),
            R"({"status":"READY","manifest":null,"eula":"Terms.","icon":""})");
  s.origin = Origin{"", "item-1", "admin", "2024-05-01T10:00:00.123456789Z"};
  EXPECT_EQ(json::ToJson(s)["origin"],
            Json::parse(R"({"catalogItemId":"item-1","acceptedBy":"admin",)"
                        R"("acceptedOn":"2024-05-01T10:00:00.123456789Z"})"));
  // Only the url and the catalog item are dropped when empty; the acceptance fields are written
  // even without a value.
  s.origin = Origin{"https://example.test/app.iso", "", "", ""};
  EXPECT_EQ(json::ToJson(s)["origin"], Json::parse(R"({"url":"https://example.test/app.iso",)"
                                                   R"("acceptedBy":"","acceptedOn":""})"));

  // A manifest read back from the server gets the manifest defaults.
  Json stored = {{"status", "READY"},
                 {"manifest", {{"name", "app"}, {"inputs", {{{"name", "size"}}}}}},
                 {"origin", nullptr}};
  // A null origin reads like an absent one, and the input without a type becomes a "String".
  Solution back = json::FromJson<Solution>(stored);
  ASSERT_TRUE(back.manifest.has_value());
  EXPECT_EQ(back.manifest->inputs.at(0).type, "String");
  EXPECT_TRUE(back.manifest->elements.empty());
  EXPECT_TRUE(back.manifest->operations.empty());
  EXPECT_FALSE(back.origin.has_value());
}

class SolutionSimTest : public osn::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Clears earlier entity data before the client connects.
    Control().Delete("/__sim/rde");
    progress::SetSilent(true);
    client_ = Connect();
  }
  osn::ClientPtr client_;
};

// Records with and without origin both resolve: a registration without ISO stays usable.
TEST_F(SolutionSimTest, RecordsResolveAgainstTheSchema) {
  entity::Type<Solution> type = EntitySpec().GetLocalType(client_);
  type.Realize();
  Solution with_origin{kStatusReady,
                       Origin{"", "item-1", "admin", "2024-05-01T10:00:00.123456789Z"},
                       SmallManifest(), "Terms.", "data:image/png;base64, AAAA"};
  Solution without_origin{kStatusReady, std::nullopt, SmallManifest(), "Terms.", ""};
  for (const auto& [name, record] :
       {std::pair{"acme.app-1.0.0", with_origin}, std::pair{"acme.app-2.0.0", without_origin}}) {
    SCOPED_TRACE(name);
    entity::Entity<Solution> created = type.CreateEntity(name, record);
    created.Resolve();
    EXPECT_TRUE(created.Resolved());
    // Resolving must leave the payload as it was written.
    EXPECT_EQ(json::ToJson(created.Object()), json::ToJson(record));
  }

  // The server still checks what the tool writes.
  Solution bad_origin = with_origin;
  // The only change from a record that resolved above, so the error must point at this field.
  bad_origin.origin->accepted_on = "today";
  entity::Entity<Solution> bad = type.CreateEntity("acme.app-3.0.0", bad_origin);
  EXPECT_THAT(osn::testing::ErrorOf([&] { bad.Resolve(); }),
              ::testing::HasSubstr("/origin/acceptedOn"));
}

}  // namespace
}  // namespace zandrel::solution
