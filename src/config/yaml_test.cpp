#include "config/yaml.hpp"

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
    EXPECT_EQ(std::string(e.what()).rfind("yaml: line ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace zandrel::config
