/*
 * Runs YAML text through ParseYaml and YamlToJson and compares the resulting JSON, value by value
 * or as dumped text where key order matters. Refused input has to surface as YamlError, so those
 * tests hit a failure line when no exception comes and otherwise check the message, in full or by
 * its parts. For self-referencing, oversized and very deep documents the conversion sits inside
 * the try block too, so a refusal from either step counts.
 */
#include "config/yaml.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zandrel::config {
namespace {

using json::Json;

TEST(Yaml, ResolvesPlainScalarsAndKeepsQuotedTexts) {
  Json doc = YamlToJson(ParseYaml(R"(
a: true
b: False
c: 42
d: -0x1F
e: 1.5
f: 1.0.0
g: "true"
h: '5'
i: ~
j:
k: !!str 12
l: 1e3
m: yes
n: 10.10
)"));
  EXPECT_EQ(doc["a"], Json(true));
  EXPECT_EQ(doc["b"], Json(false));
  EXPECT_EQ(doc["c"], Json(42));
  // The sign applies to the whole hexadecimal literal: -(16 + 15) is -31.
  EXPECT_EQ(doc["d"], Json(-31));
  EXPECT_EQ(doc["e"], Json(1.5));
  EXPECT_EQ(doc["f"], Json("1.0.0"));
  EXPECT_EQ(doc["g"], Json("true"));
  EXPECT_EQ(doc["h"], Json("5"));
  EXPECT_TRUE(doc["i"].is_null());
  EXPECT_TRUE(doc["j"].is_null());
  EXPECT_EQ(doc["k"], Json("12"));
  EXPECT_EQ(doc["l"], Json(1000.0));
  EXPECT_EQ(doc["m"], Json("yes"));
  // Unquoted 10.10 is a float, so its trailing zero is lost. Such a text survives only when
  // quoted, or when a second dot stops it from being a number, as in f.
  EXPECT_EQ(doc["n"], Json(10.1));
}

TEST(Yaml, KeepsKeyOrderAndNesting) {
  Json doc = YamlToJson(ParseYaml("z: [1, two]\na:\n  b: {c: null}\n"));
  EXPECT_EQ(doc.dump(), R"({"z":[1,"two"],"a":{"b":{"c":null}}})");
}

TEST(Yaml, EmptyDocumentAndSyntaxErrors) {
  try {
    ParseYaml("  \n# only a comment\n");
    FAIL() << "no error";
  } catch (const YamlError& e) {
    EXPECT_STREQ(e.what(), "EOF");
  }
  try {
    ParseYaml("a: [1, 2\n");
    FAIL() << "no error";
  } catch (const YamlError& e) {
    // rfind with position 0 can match only at the very start, so this is a prefix test; the line
    // number itself is left open.
    EXPECT_EQ(std::string(e.what()).rfind("yaml: line ", 0), 0u) << e.what();
  }
}

// Ten anchored lists, each after the first holding ten references to the one before: a0 has 10
// scalars, a1 stands for 100 and a9 for 10^10. The text stays below a kilobyte, so its length adds
// next to nothing to the kAliasValueMargin allowance.
std::string BillionLaughs() {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 10; ++k) text += ", " + prev;
    text += "]\n";
  }
  return text;
}

// Hostile documents end quickly with a clear error instead of a crash, a hang or gigabytes.
TEST(Yaml, HostileDocumentsAreRefused) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"self-referencing anchor", "a: &a [*a]\n", "alias refers to a node that contains it"},
      {"cycle through a map", "a: &a {b: [*a]}\n", "alias refers to a node that contains it"},
      {"nested aliases", BillionLaughs(), "document expands to more than"},
      // The parser's own depth guard may refuse it first; either way it is a clear error.
      {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      YamlToJson(ParseYaml(c.text));
      ADD_FAILURE() << "no error";
    } catch (const YamlError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
      EXPECT_THAT(e.what(), ::testing::StartsWith("yaml: line "));
    }
  }
}

TEST(Yaml, OnlyTheFirstDocumentIsRead) {
  // A stray "," after a value once made the reader loop on further documents.
  try {
    ParseYaml("a: 1\n,\n");
    ADD_FAILURE() << "no error";
  } catch (const YamlError& e) {
    EXPECT_STREQ(e.what(), "yaml: line 2: end of map not found");
  }
  // The second document is an unclosed list, so this succeeds only if reading stops at the
  // separator.
  EXPECT_EQ(YamlToJson(ParseYaml("a: 1\n---\nb: [\n")).dump(), R"({"a":1})");
  // Ordinary reuse of anchors stays readable.
  EXPECT_EQ(YamlToJson(ParseYaml("a: &x [1, 2]\nb: *x\n")).dump(), R"({"a":[1,2],"b":[1,2]})");
}

}  // namespace
}  // namespace zandrel::config
