/*
 * Checks the decoding of configurations on fresh records, then the start-up call on the
 * process-wide state. The last test expects the version "HEAD", so it needs a build whose own
 * configuration does not set another one.
 */
#include "global/global.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/encoding.hpp"

namespace zandrel::global {
namespace {

std::string Encode(const std::string& text) { return crypto::Base64Encode(crypto::AsBytes(text)); }

TEST(BuiltInConfig, StartingValuesAndOverrides) {
  BuildInfo start;
  EXPECT_EQ(start.version, "HEAD");
  EXPECT_EQ(start.environment, "Development");
  EXPECT_EQ(start.execution_context, "cli");

  struct Case {
    std::string json;
    std::string version, notes, environment;
  };
  // In order: notes that are not base64 and stay as written, an empty member that leaves the
  // default, encoded notes, and an object with no known member.
  const std::vector<Case> cases = {
      {R"({"version":"1.4.0","releaseNotes":"plain notes","environment":"Production"})", "1.4.0",
       "plain notes", "Production"},
      {R"({"version":"2.0.0","environment":""})", "2.0.0", "", "Development"},
      {R"({"releaseNotes":")" + Encode("Fixed things.\nAdded more.") + R"("})", "HEAD",
       "Fixed things.\nAdded more.", "Development"},
      {R"({"other":1})", "HEAD", "", "Development"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    BuildInfo info;
    ApplyBuiltInConfig(Encode(c.json), info);
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.release_notes, c.notes);
    EXPECT_EQ(info.environment, c.environment);
  }
}

TEST(BuiltInConfig, UndecodableConfigurationsFail) {
  // Each entry fails at a later step: the base64, the JSON syntax, the object check, the type of a
  // member.
  for (const std::string& config : {std::string("not base64!"), Encode("{not json"), Encode("[1]"),
                                    Encode(R"({"version":1})")}) {
    BuildInfo info;
    EXPECT_THROW(ApplyBuiltInConfig(config, info), std::exception) << config;
  }
}

TEST(Global, ExecutionIdIsDrawnAtStart) {
  Initialize();
  // A copy, because ExecutionId returns a reference to the string that the second Initialize
  // overwrites; a reference would compare equal to itself below.
  std::string first = ExecutionId();
  EXPECT_THAT(first, ::testing::MatchesRegex("[a-zA-Z0-9]{12}"));
  Initialize();
  EXPECT_NE(ExecutionId(), first);
  EXPECT_EQ(Version(), "HEAD");
}

}  // namespace
}  // namespace zandrel::global
