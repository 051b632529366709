/*
 * Checks both grammars, the ordering, sorting and text output, mostly through tables whose rows
 * name their input when they fail. Parsing is tested first through the non-throwing functions,
 * with a throwing call after each table. The later tests build their versions by parsing, so a
 * parser fault can show up there too.
 */
#include "semver/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zandrel::semver {
namespace {

TEST(SemverTest, StrictGrammar) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Some rows fail for reasons that are easy to miss: "1.0.0 " has the last segment "0 ", which is
  // not all digits, and the twenty nines exceed int64_t, so the overflow test refuses them.
  // "1.0.0-0a" is valid because the leading zero rule covers only identifiers made of digits.
  const std::vector<Case> cases = {
      {"1.0.0", true},
      {"0.0.0", true},
      {"10.20.30", true},
      {"1.0.0-alpha", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0-x.7.z.92", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0-0a", true},
      {"1.0.0+20130313144700", true},
      {"1.0.0-beta+exp.sha.5114f85", true},
      {"1.0.0+0001", true},  // leading zeros are allowed in build metadata
      {"1.0", false},
      {"1.0.0.0", false},
      {"v1.0.0", false},
      {"01.0.0", false},
      {"1.02.0", false},
      {"1.0.0-01", false},  // numeric pre-release identifier with a leading zero
      {"1.0.0-", false},
      {"1.0.0+", false},
      {"1.0.0-alpha..1", false},
      {"1.0.0-alpha_1", false},
      {"1.0.0 ", false},
      {"", false},
      {"1.0.99999999999999999999", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Version::TryParseStrict(c.text).has_value(), c.valid) << c.text;
  }
  EXPECT_THROW(Version::ParseStrict("1.0"), std::exception);
}

TEST(SemverTest, LooseForm) {
  struct Case {
    std::string text;
    std::vector<int64_t> segments;
    std::string prerelease;
    std::string metadata;
  };
  const std::vector<Case> cases = {
      {"10.4.1.0", {10, 4, 1, 0}, "", ""},
      {"37.1", {37, 1}, "", ""},
      {"v2", {2}, "", ""},
      {"0.0.0-MISSING", {0, 0, 0}, "MISSING", ""},
      {"1.2.3-rc.1+build.7", {1, 2, 3}, "rc.1", "build.7"},
      {"01.002", {1, 2}, "", ""},
  };
  for (const auto& c : cases) {
    auto v = Version::TryParse(c.text);
    // Must be an ASSERT: the checks below dereference `v`, which is undefined for an empty
    // optional.
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->Segments(), c.segments) << c.text;
    EXPECT_EQ(v->Prerelease(), c.prerelease) << c.text;
    EXPECT_EQ(v->Metadata(), c.metadata) << c.text;
    EXPECT_EQ(v->Original(), c.text);
  }
  // Most of these leave an empty piece after splitting: "1.2." an empty segment, "1.2-" an empty
  // pre-release, "1.2+" empty metadata.
  for (std::string bad : {"", "a.b", "1..2", "1.2.", "1.2-", "1.2+", ".1", "1.2.3-a b"}) {
    EXPECT_FALSE(Version::TryParse(bad).has_value()) << bad;
  }
  try {
    // The first dash makes "not" the core and "a-version" a well-formed pre-release, so the
    // failure comes from the segment "not". The message still quotes the whole input.
    Version::Parse("not-a-version");
    FAIL() << "expected an error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "malformed version: not-a-version");
  }
}

TEST(SemverTest, Compare) {
  struct Case {
    std::string a, b;
    int want;
  };
  // The rows from "1.0.0-alpha" to "1.0.0-rc.1" form a rising chain. In it, "alpha.1" is below
  // "alpha.beta" because numeric identifiers rank lower, and "beta.2" is below "beta.11" because
  // they compare by value.
  const std::vector<Case> cases = {
      {"10.4.1.0", "10.4.1.0", 0},
      {"10.4.1", "10.4.1.0", 0},  // a missing segment counts as 0
      {"10.4", "10.4.1.0", -1},
      {"10.4.0.9", "10.4.1.0", -1},
      {"10.5", "10.4.1.0", 1},
      {"0.0.0-MISSING", "10.4.1.0", -1},
      {"10.4.1.0-rc", "10.4.1.0", -1},  // a pre-release is lower than its release
      {"1.10.0", "1.2.0", 1},           // numeric, not textual
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0+a", "1.0.0+b", 0},  // metadata plays no part
      {"36.0", "37.0.0-alpha", -1},
      {"37.0.0-alpha", "37.1", -1},
  };
  for (const auto& c : cases) {
    Version a = Version::Parse(c.a);
    Version b = Version::Parse(c.b);
    EXPECT_EQ(a.Compare(b), c.want) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign, which catches a rule applied to one side only.
    EXPECT_EQ(b.Compare(a), -c.want) << c.b << " vs " << c.a;
  }
  EXPECT_TRUE(Version::Parse("10.4.1") == Version::Parse("10.4.1.0"));
  EXPECT_TRUE(Version::Parse("1.0.0-rc") < Version::Parse("1.0.0"));
}

TEST(SemverTest, SortAndText) {
  std::vector<Version> versions;
  // The input is in neither order, so both sorts have to move elements.
  for (const char* t : {"1.0.0", "1.10.0", "2.0.0-beta", "1.2.0", "2.0.0"}) {
    versions.push_back(Version::ParseStrict(t));
  }
  Sort(versions, true);
  std::vector<std::string> got;
  for (const auto& v : versions) got.push_back(v.Original());
  EXPECT_EQ(got, (std::vector<std::string>{"2.0.0", "2.0.0-beta", "1.10.0", "1.2.0", "1.0.0"}));
  Sort(versions);
  EXPECT_EQ(versions.front().Original(), "1.0.0");

  EXPECT_EQ(Version::Parse("v1.2").String(), "1.2.0");
  EXPECT_EQ(Version::Parse("10.4.1.0").String(), "10.4.1.0");
  EXPECT_EQ(Version::Parse("0.0.0-MISSING").String(), "0.0.0-MISSING");
  EXPECT_EQ(Version::ParseStrict("1.2.3-rc.1+b.5").String(), "1.2.3-rc.1+b.5");
  // Only the numbers are stored, so the zeros of "007" are lost and the missing third segment is
  // added.
  EXPECT_EQ(Version::Parse("007.1").String(), "7.1.0");
  Version v = Version::ParseStrict("3.4.5-x");
  EXPECT_EQ(v.Major(), 3);
  EXPECT_EQ(v.Minor(), 4);
  EXPECT_EQ(v.Patch(), 5);
  EXPECT_EQ(Version::Parse("3").Patch(), 0);
}

}  // namespace
}  // namespace zandrel::semver
