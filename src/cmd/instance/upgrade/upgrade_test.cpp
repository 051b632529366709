// The upgrade path patterns and the upgrade state marker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/instance/upgrade/upgrade.hpp"
#include "crypto/cipher.hpp"

namespace zandrel::cmd::instance::upgrade {
namespace {

namespace inst = ::zandrel::instance;
using json::Json;

TEST(UpgradePathTest, PatternsAsATable) {
  struct Case {
    std::string source;
    std::string upgrades_from;
    bool eligible;
  };
  // A "*" stands for one segment, so "*" alone does not accept 1.2.3, while "*.*.*" does. Segments
  // are compared as text, which is why "01.2.3" fails. "-*" also accepts a version without a
  // pre-release, but "-be" does not accept "-beta", as there is no prefix match. An empty or blank
  // pattern accepts nothing.
  const Case cases[] = {
      {"1.2.3", "1.2.3", true},
      {"1.2.3", "1.*.*", true},
      {"1.2.3", "*.*.*", true},
      {"1.2.3", "1.2.*-*", true},
      {"1.2.3", "1.2", false},
      {"1.2.3", "*", false},
      {"1.2.3", "01.2.3", false},
      {"1.2.3", "1.2.3-beta", false},
      {"1.2.3", "1.2.4", false},
      {"1.2.3-beta", "1.2.3-beta", true},
      {"1.2.3-beta", "*.*.*-*", true},
      {"1.2.3-beta", "1.2.3", false},
      {"1.2.3-beta", "1.2.3-rc", false},
      {"1.2.3-beta", "1.2.3-be", false},
      // Build metadata plays no part.
      {"1.2.3+build.7", "1.2.3", true},
      {"1.2.3", "", false},
      {"1.2.3", " , ", false},
      // Several patterns, blanks around them.
      {"1.2.3", "2.0.0, 1.2.*", true},
      {"1.2.3", " 0.9.* ,1.2.3 ", true},
      {"1.2.3", "0.9.*,\t1.3.*", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesUpgradePath(semver::Version::ParseStrict(c.source), c.upgrades_from),
              c.eligible)
        << c.source << " from '" << c.upgrades_from << "'";
  }
}

TEST(UpgradeStateTest, ReadAbsentNullRecordAndOtherShapes) {
  auto bag = inst::NewPropertyBag();
  EXPECT_FALSE(GetUpgradeStateProperty(*bag).has_value());
  // Null is tried through Set and then put straight into the inner map, so the result does not
  // hang on how Set stores a null.
  bag->Set("__zandrel_upgrade__", nullptr);
  EXPECT_FALSE(GetUpgradeStateProperty(*bag).has_value());
  (*bag->GetInnerMap())["__zandrel_upgrade__"] = nullptr;
  EXPECT_FALSE(GetUpgradeStateProperty(*bag).has_value());

  (*bag->GetInnerMap())["__zandrel_upgrade__"] =
      Json{{"SourcePrototype", "urn:a"}, {"targetPrototype", "urn:b"}, {"properties", nullptr}};
  // The first field is spelled with a capital S in this record and must still be read as the
  // source version.
  auto marker = GetUpgradeStateProperty(*bag);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->source_prototype, "urn:a");
  EXPECT_EQ(marker->target_prototype, "urn:b");
  EXPECT_TRUE(marker->properties.is_null());

  // The last shape is an object, as a marker should be, but its version is an array; a wrong field
  // type has to fail as well, not read as empty.
  for (const Json& other :
       {Json("text"), Json(5), Json::array({1}), Json{{"sourcePrototype", Json::array()}}}) {
    (*bag->GetInnerMap())["__zandrel_upgrade__"] = other;
    EXPECT_ANY_THROW(GetUpgradeStateProperty(*bag)) << other.dump();
  }
}

TEST(UpgradeStateTest, WrittenOnlyWithBothVersionsAndLeftOutOfListings) {
  auto bag = inst::NewPropertyBag()->WithNewEncryption(crypto::NewCipher("k"));
  bag->Set("size", 3);
  // The staged value is already in its stored form. The bag has encryption, yet the text must
  // arrive unchanged, or it would be encrypted twice.
  StateProperty marker{"urn:a", "urn:b", Json{{"x", "secure@abc"}}};
  UpdateUpgradeStateProperty(*bag, marker);
  Json stored = bag->GetInnerMap()->at("__zandrel_upgrade__");
  EXPECT_EQ(stored, (Json{{"sourcePrototype", "urn:a"},
                          {"targetPrototype", "urn:b"},
                          {"properties", {{"x", "secure@abc"}}}}));
  // The marker lies in the same map as "size", but a listing must show only the instance's real
  // properties.
  EXPECT_EQ(bag->GetAll(), (inst::PropertyMap{{"size", 3}}));
  // Read through a view with a prefix as well.
  EXPECT_EQ(GetUpgradeStateProperty(*bag->WithPrefix("db."))->target_prototype, "urn:b");

  // The "properties" null is written as null.
  marker.properties = nullptr;
  UpdateUpgradeStateProperty(*bag, marker);
  EXPECT_TRUE(bag->GetInnerMap()->at("__zandrel_upgrade__").at("properties").is_null());

  for (const auto& cleared :
       {StateProperty{"", "urn:b", nullptr}, StateProperty{"urn:a", "", nullptr}}) {
    // The full marker is written again in each round, so that its absence afterwards is the work
    // of the cleared one. One empty version is enough to remove it.
    UpdateUpgradeStateProperty(*bag, marker);
    UpdateUpgradeStateProperty(*bag, cleared);
    EXPECT_FALSE(bag->GetInnerMap()->contains("__zandrel_upgrade__"));
  }
  UpdateUpgradeStateProperty(*bag, marker);
  UpdateUpgradeStateProperty(*bag, std::nullopt);
  EXPECT_FALSE(bag->GetInnerMap()->contains("__zandrel_upgrade__"));
}

}  // namespace
}  // namespace zandrel::cmd::instance::upgrade
