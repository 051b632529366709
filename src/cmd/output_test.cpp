/*
 * Pins the text of the three output formats character by character, then the format check, the -o
 * option and data that cannot be encoded. The formatter tests call the free functions directly,
 * while the last test prints through OutputOptions into a string stream. That test also redirects
 * the logging shared by the whole test program and has to put it back before it ends.
 */
#include "cmd/output.hpp"

#include <cmath>
#include <limits>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "logging/logging.hpp"

namespace zandrel::cmd {
namespace {

using json::Json;

TEST(Output, TableHasUpperCaseHeaderAndRule) {
  // "first" is 5 wide and "IN_PROGRESS" 11, so with a blank on both sides the columns take 7 and
  // 13 characters and the rule has 20 dashes. The last column is padded too, which leaves trailing
  // blanks.
  EXPECT_EQ(FormatTable({"name", "status"}, {{"first", "READY"}, {"b", "IN_PROGRESS"}}),
            " NAME   STATUS      \n"
            "--------------------\n"
            " first  READY       \n"
            " b      IN_PROGRESS \n");
  // Without rows the header alone sets the width: 1 + 2 blanks gives a rule of 3.
  EXPECT_EQ(FormatTable({"a"}, {}), " A \n---\n");
}

TEST(Output, JsonIsIndentedWithoutFinalLineFeed) {
  EXPECT_EQ(FormatJson(Json::array()), "[]");
  EXPECT_EQ(FormatJson(Json{{"name", "x"}, {"list", {1, 2}}}),
            "{\n  \"name\": \"x\",\n  \"list\": [\n    1,\n    2\n  ]\n}");
}

TEST(Output, YamlBlockStyleWithFourBlanks) {
  // The keys are deliberately not in alphabetical order: the expected text shows that they are
  // printed in the order of insertion.
  Json data = Json::array({Json{{"name", "a"},
                                {"version", "1.0"},
                                {"count", 2},
                                {"ok", true},
                                {"tags", {"x", "y"}},
                                {"meta", {{"k", "true"}}},
                                {"none", nullptr}}});
  // Texts that a YAML reader would take for a number or a boolean are quoted, such as "1.0",
  // "true" and also "y", while the real number, boolean and null stay plain.
  EXPECT_EQ(FormatYaml(data),
            "-   name: a\n"
            "    version: \"1.0\"\n"
            "    count: 2\n"
            "    ok: true\n"
            "    tags:\n"
            "        - x\n"
            "        - \"y\"\n"
            "    meta:\n"
            "        k: \"true\"\n"
            "    none: null\n");
}

TEST(Output, YamlQuotesTextsThatReadAsOtherValues) {
  Json data = {{"a", "10.4"},        {"b", "yes"},       {"c", ""},
               {"d", "line\nbreak"}, {"e", "- x"},       {"f", "acme.backup-1.2.0"},
               {"g", Json::array()}, {"h", "key: value"}};
  EXPECT_EQ(FormatYaml(data),
            "a: \"10.4\"\nb: \"yes\"\nc: \"\"\nd: \"line\\nbreak\"\ne: \"- x\"\n"
            "f: acme.backup-1.2.0\ng: []\nh: \"key: value\"\n");
  // An empty list is written inline even at the top level, and still gets the final line feed.
  EXPECT_EQ(FormatYaml(Json::array()), "[]\n");
  // Numbers and dates in the forms YAML readers know beyond JSON's.
  for (const char* text : {"0x10", "0o7", ".5", "1_000", "2024-01-01", "+1", "-.5", "1.0.0"}) {
    EXPECT_EQ(FormatYaml(Json{{"v", text}}), fmt::format("v: \"{}\"\n", text)) << text;
  }
  // A digit or a dot inside a text is no reason to quote it: "v1.0.0" stays plain although "1.0.0"
  // is quoted.
  for (const char* text : {"v1.0.0", "x-0x10", ".hidden"}) {
    EXPECT_EQ(FormatYaml(Json{{"v", text}}), fmt::format("v: {}\n", text)) << text;
  }
}

TEST(Output, ValidatesFormatsExactly) {
  for (const char* f : {"table", "json", "yaml"}) {
    OutputOptions o;
    o.output_format = f;
    EXPECT_TRUE(o.ValidateOutputFlags().IsEmpty()) << f;
  }
  // The comparison is case sensitive, and an empty format is an error, not a request for the
  // default.
  for (const char* f : {"JSON", "", "xml"}) {
    OutputOptions o;
    o.output_format = f;
    EXPECT_EQ(o.ValidateOutputFlags().Messages(),
              (std::vector<std::string>{"Flag output must be on of: table, json, yaml"}))
        << f;
  }
}

TEST(Output, OutputOptionParsesShortForm) {
  Command c("instances");
  OutputOptions o;
  o.BindOutputFlags(c.Flags());
  c.SetRun([](Command&, const Args&) {});
  EXPECT_EQ(o.output_format, "table");
  c.Execute({"-o", "yaml"});
  EXPECT_EQ(o.output_format, "yaml");
}

TEST(Output, UnencodableDataIsLoggedAndPrintsNothing) {
  std::ostringstream out, log_out, log_err;
  logging::Configuration config;
  config.out = &log_out;
  config.err = &log_err;
  logging::Configure(config);
  OutputOptions o;
  o.out = &out;
  // NaN has no JSON form, so the finite check rejects it before anything is written.
  std::vector<double> bad = {std::numeric_limits<double>::quiet_NaN()};
  o.PrintJson(bad);
  o.PrintYaml(bad);
  EXPECT_EQ(out.str(), "");
  EXPECT_THAT(log_err.str(), ::testing::HasSubstr("Could not print JSON data"));
  EXPECT_THAT(log_err.str(), ::testing::HasSubstr("Could not print YAML data"));
  // The logger still points at the local streams, so it is reset while they exist.
  logging::Configure(logging::Configuration{});

  o.PrintJson(std::vector<int>{});
  EXPECT_EQ(out.str(), "[]");
}

}  // namespace
}  // namespace zandrel::cmd
