/*
 * Compares whole formatted records byte by byte, so colour codes, padding, key order and the final
 * line feed are all fixed by the expected strings. The formatters are called directly, without a
 * logger or back end. Values are also checked on their own through FormatValue, and the factory is
 * checked for its refusal of an unknown format.
 */
#include "logging/format.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace zandrel::logging {
namespace {

// Fills "hello", five characters, up to the message width of 44.
const std::string kPad39(39, ' ');

TEST(FormatTest, ColouredTextRecords) {
  struct Case {
    LogLevel level;
    Fields fields;
    std::string message;
    std::string want;
  };
  // The second case passes b before a and expects a first, because fields come out in key order.
  // Its two blanks before the first key are the one after the message and the one that starts each
  // field.
  const std::vector<Case> cases = {
      {LogLevel::kInfo, {}, "hello", "\x1b[36mINFO   \x1b[0m hello" + kPad39 + " \n"},
      {LogLevel::kWarn,
       {{"b", "two words"}, {"a", 1}},
       "hello",
       "\x1b[33mWARNING\x1b[0m hello" + kPad39 +
           "  \x1b[33ma\x1b[0m=1 \x1b[33mb\x1b[0m=\"two words\"\n"},
      {LogLevel::kError, {}, "e", "\x1b[31mERROR  \x1b[0m e" + std::string(43, ' ') + " \n"},
      {LogLevel::kPanic, {}, "p", "\x1b[31mPANIC  \x1b[0m p" + std::string(43, ' ') + " \n"},
      {LogLevel::kDebug, {}, "d", "\x1b[37mDEBUG  \x1b[0m d" + std::string(43, ' ') + " \n"},
      {LogLevel::kTrace, {}, "t", "\x1b[37mTRACE  \x1b[0m t" + std::string(43, ' ') + " \n"},
      // A level the back end does not know is written as info.
      {static_cast<LogLevel>(9),
       {},
       "x",
       "\x1b[36mINFO   \x1b[0m x" + std::string(43, ' ') + " \n"},
      // Padding counts characters, not bytes; a longer message is not cut.
      {LogLevel::kInfo,
       {},
       "\xc3\xa9t\xc3\xa9",
       "\x1b[36mINFO   \x1b[0m \xc3\xa9t\xc3\xa9" + std::string(41, ' ') + " \n"},
      {LogLevel::kInfo,
       {},
       std::string(50, 'm'),
       "\x1b[36mINFO   \x1b[0m " + std::string(50, 'm') + " \n"},
  };
  TextFormatter formatter(true);
  for (const auto& c : cases) {
    EXPECT_EQ(formatter.Format(c.level, c.fields, c.message), c.want) << c.message;
  }
}

TEST(FormatTest, ColouredConsoleEscapesControlCharacters) {
  TextFormatter formatter(true);
  // The literal is split after \x07 and \x9b because a hex escape takes every hex digit that
  // follows, so the next "b" or "d" would become part of it.
  std::string record = formatter.Format(LogLevel::kInfo, {{"k\x1b[2J", "v\x1b"}},
                                        "a\x1b]0;title\x07"
                                        "b\rc\x7f\xc2\x9b"
                                        "d\n\te\xff");
  // Only the record's own colour codes remain: level colour and reset, key colour and reset.
  EXPECT_EQ(std::count(record.begin(), record.end(), '\x1b'), 4) << record;
  // Line feed, tab and the stray byte FF pass unchanged; only control characters are rewritten.
  EXPECT_NE(record.find("a\\x1b]0;title\\x07b\\x0dc\\x7f\\u009bd\n\te\xff"), std::string::npos)
      << record;
  EXPECT_NE(record.find("k\\x1b[2J\x1b[0m="), std::string::npos) << record;
}

// Keys are sorted here too, so count precedes step although it was passed second.
TEST(FormatTest, PlainTextRecords) {
  TextFormatter formatter(false);
  EXPECT_EQ(formatter.Format(LogLevel::kWarn, {{"step", "upload"}, {"count", 3}}, "Ivra ready"),
            "level=warning msg=\"Ivra ready\" count=3 step=upload\n");
  EXPECT_EQ(formatter.Format(LogLevel::kInfo, {}, "done"), "level=info msg=done\n");
  EXPECT_EQ(formatter.Format(LogLevel::kTrace, {{"path", "/a/b-c_d.e@f^g+h"}}, ""),
            "level=trace msg= path=/a/b-c_d.e@f^g+h\n");
  // Fields named like the record's own keys keep their values under "fields.".
  EXPECT_EQ(formatter.Format(LogLevel::kError, {{"msg", "m"}, {"level", "l"}, {"z", true}}, "x"),
            "level=error msg=x fields.level=l fields.msg=m z=true\n");
}

TEST(FormatTest, ValueQuoting) {
  // Null and the array are quoted because of their text form: "<nil>" has angle brackets, "[1 2]"
  // has brackets and a blank. In -2 and 1.5 each character is plain, so numbers stay bare.
  const std::vector<std::pair<json::Json, std::string>> cases = {
      {"plain-Text_1.2/x@y^z+w", "plain-Text_1.2/x@y^z+w"},
      {"", ""},
      {"a b", "\"a b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"k=v", "\"k=v\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {1.5, "1.5"},
      {-2, "-2"},
      {nullptr, "\"<nil>\""},
      {json::Json::array({1, 2}), "\"[1 2]\""},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(FormatValue(value), want) << value.dump();
  }
}

TEST(FormatTest, JsonRecords) {
  JsonFormatter formatter;
  // The record's own keys are sorted in among the fields: alpha, level, msg, nested, zeta.
  EXPECT_EQ(
      formatter.Format(LogLevel::kWarn, {{"zeta", "z"}, {"alpha", 1}, {"nested", {{"k", "v"}}}},
                       "careful \"now\"\n"),
      "{\"alpha\":1,\"level\":\"warning\",\"msg\":\"careful \\\"now\\\"\\n\","
      "\"nested\":{\"k\":\"v\"},\"zeta\":\"z\"}\n");
  // 6 is the first value above kTrace, the edge of the known range.
  EXPECT_EQ(formatter.Format(static_cast<LogLevel>(6), {}, ""),
            "{\"level\":\"info\",\"msg\":\"\"}\n");
  // The renamed field keeps its JSON type, so 3 stays a number, and "fields.level" sorts before
  // "level".
  EXPECT_EQ(formatter.Format(LogLevel::kError, {{"level", 3}}, "x"),
            "{\"fields.level\":3,\"level\":\"error\",\"msg\":\"x\"}\n");
  // Bytes that are not UTF-8 are replaced rather than failing the record.
  EXPECT_EQ(formatter.Format(LogLevel::kInfo, {}, "bad\xff"),
            "{\"level\":\"info\",\"msg\":\"bad\xef\xbf\xbd\"}\n");
}

TEST(FormatTest, UnsupportedFormatIsRefused) {
  try {
    MakeFormatter(static_cast<LogFormat>(7), true);
    // Reached when nothing was thrown; without it a missing error would let the test pass.
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Log Format 7 is not supported");
  }
  // Colours are requested but JSON has none, so the flag must not change which formatter is made.
  // The temporary owner lives until the end of the statement, long enough for the cast.
  EXPECT_NE(dynamic_cast<JsonFormatter*>(MakeFormatter(LogFormat::kJson, true).get()), nullptr);
}

}  // namespace
}  // namespace zandrel::logging
