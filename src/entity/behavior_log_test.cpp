/*
 * Checks the log reader from text to replay: a table of texts with the entries they must give, the
 * error searches on mixed levels, and a replay captured in string streams. The replay test changes
 * the process-wide logging configuration and puts the default back before it checks the output.
 */
#include "entity/behavior_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace zandrel::entity {
namespace {

using logging::LogLevel;
using ::testing::HasSubstr;
using ::testing::Not;

struct Expected {
  std::string msg;
  LogLevel level;
  logging::Fields fields;
};

// Each case runs the parser on one text and compares all entries in order. An empty `entries` list
// stands both for text without records and for text that is refused, since the parser answers the
// two alike.
TEST(BehaviourLogTest, Parsing) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Expected> entries;
  };
  const std::vector<Case> cases = {
      {"two records",
       "{\"level\":\"info\",\"msg\":\"starting\"}\n{\"level\":\"error\",\"msg\":\"failed\","
       "\"step\":3}",
       {{"starting", LogLevel::kInfo, {}}, {"failed", LogLevel::kError, {{"step", 3}}}}},
      {"levels in capitals",
       "{\"level\":\"WARN\",\"msg\":\"a\"}\n{\"level\":\"Panic\",\"msg\":\"b\"}\n"
       "{\"level\":\"TRACE\",\"msg\":\"c\"}",
       {{"a", LogLevel::kWarn, {}}, {"b", LogLevel::kPanic, {}}, {"c", LogLevel::kTrace, {}}}},
      {"line feeds around the text", "\n\n{\"msg\":\"a\"}\n\n\n", {{"a", LogLevel::kInfo, {}}}},
      {"an empty line between records", "{\"msg\":\"a\"}\n\n{\"msg\":\"b\"}", {}},
      {"not JSON", "starting\nfailed", {}},
      {"a record that is no object", "{\"msg\":\"a\"}\n[1]", {}},
      {"empty", "", {}},
      {"only line feeds", "\n\n", {}},
      {"no msg, null msg and null members",
       "{\"level\":\"debug\"}\n{\"msg\":null,\"level\":null,\"x\":null,\"y\":\"z\"}",
       {{"", LogLevel::kDebug, {}}, {"", LogLevel::kInfo, {{"y", "z"}}}}},
      {"unknown and non-text levels",
       "{\"level\":\"loud\",\"msg\":\"a\"}\n{\"level\":1,\"msg\":\"b\"}",
       {{"a", LogLevel::kInfo, {}}, {"b", LogLevel::kInfo, {}}}},
      {"a msg that is no text",
       "{\"msg\":42}\n{\"msg\":true}",
       {{"42", LogLevel::kInfo, {}}, {"true", LogLevel::kInfo, {}}}},
      {"fields of any kind",
       "{\"msg\":\"m\",\"time\":\"2024-01-01T00:00:00Z\",\"ctx\":{\"a\":[1,2]}}",
       {{"m", LogLevel::kInfo, {{"time", "2024-01-01T00:00:00Z"}, {"ctx", {{"a", {1, 2}}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BehaviourLogEntryCollection got = ParseBehaviourLog(c.text);
    // A wrong count must end the test here, because the loop below indexes the expected entries by
    // the positions of the parsed ones.
    ASSERT_EQ(got.size(), c.entries.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].msg, c.entries[i].msg) << i;
      EXPECT_EQ(got[i].level, c.entries[i].level) << i;
      EXPECT_EQ(got[i].fields, c.entries[i].fields) << i;
    }
  }
}

TEST(BehaviourLogTest, ErrorEntries) {
  // Panic and error both count as errors, and the warning comes last. The search from the back
  // passes over the warning and stops at the second entry, so neither the first error nor the last
  // entry is the answer.
  auto log = ParseBehaviourLog(
      "{\"level\":\"panic\",\"msg\":\"first\"}\n{\"level\":\"error\",\"msg\":\"100% broken\"}\n"
      "{\"level\":\"warn\",\"msg\":\"later\"}");
  EXPECT_TRUE(log.HasErrors());
  EXPECT_EQ(log.GetLastError()->msg, "100% broken");
  // The second record has no level and so reads as info.
  auto clean = ParseBehaviourLog("{\"level\":\"warn\",\"msg\":\"a\"}\n{\"msg\":\"b\"}");
  EXPECT_FALSE(clean.HasErrors());
  EXPECT_FALSE(clean.GetLastError().has_value());
  EXPECT_FALSE(BehaviourLogEntryCollection{}.HasErrors());
}

// Replaying writes each entry at its own level with its fields; a panic entry becomes an error
// record and never aborts the replay.
TEST(BehaviourLogTest, ReplayNeverAborts) {
  std::ostringstream out, err;
  logging::Configuration config;
  config.level = LogLevel::kDebug;
  config.format = logging::LogFormat::kJson;
  config.out = &out;
  config.err = &err;
  logging::Configure(config);

  // `op` is set by both the entry and the logger to show which one wins, while `run` comes from
  // the logger alone.
  auto log = ParseBehaviourLog(
      "{\"level\":\"panic\",\"msg\":\"executor gave up\",\"step\":\"deploy\"}\n"
      "{\"level\":\"info\",\"msg\":\"cleaned up\",\"op\":\"mine\"}\n"
      "{\"level\":\"trace\",\"msg\":\"too detailed\"}");
  EXPECT_NO_THROW(log.LogEntries(logging::WithFields({{"op", "tool"}, {"run", 7}})));
  // The configuration points at the local streams, so it is replaced before they go out of scope.
  logging::Configure(logging::Configuration{});

  EXPECT_THAT(err.str(), HasSubstr("\"level\":\"error\""));
  EXPECT_THAT(err.str(), HasSubstr("\"msg\":\"executor gave up\""));
  EXPECT_THAT(err.str(), HasSubstr("\"step\":\"deploy\""));
  // The message avoids the word, so finding it could only mean that the original level was
  // written.
  EXPECT_THAT(err.str(), Not(HasSubstr("panic")));
  EXPECT_THAT(out.str(), HasSubstr("\"msg\":\"cleaned up\""));
  EXPECT_THAT(out.str(), HasSubstr("\"op\":\"mine\""));  // the entry's field wins
  EXPECT_THAT(out.str(), HasSubstr("\"run\":7"));
  EXPECT_THAT(out.str(), Not(HasSubstr("too detailed")));  // below the configured level
}

}  // namespace
}  // namespace zandrel::entity
