/*
 * Runs the schema checker over small documents and compares the violations it returns with
 * expected text. Schema() supplies one schema to the table test, which takes each document through
 * Json::parse and ValidateJsonSchema and then looks at the first problem. The second test builds
 * its own small schemas for references that lead nowhere or back to themselves, for escaped
 * definition names and for schemas that are just true or false. No state passes between the tests,
 * apart from the parsed schema, which is never changed.
 */
#include "json_schema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zandrel::sim {
namespace {

using ::testing::HasSubstr;

// The function-local static is parsed on the first call and then shared by every case, so the
// returned reference stays valid until the program ends. The root holds nothing but a $ref and the
// definitions, so each case also exercises reference resolution.
const Json& Schema() {
  static const Json schema = Json::parse(R"({
    "$schema": "http://json-schema.org/draft-07/schema#",
    "$ref": "#/$defs/Thing",
    "$defs": {
      "Thing": {
        "type": "object",
        "properties": {
          "name": {"type": "string", "minLength": 1, "maxLength": 8},
          "when": {"type": "string", "format": "date-time"},
          "count": {"type": "integer", "minimum": 0, "maximum": 10},
          "ratio": {"type": "number", "exclusiveMaximum": 1},
          "default": {"type": ["string", "number", "boolean"]},
          "kind": {"enum": ["a", "b"]},
          "tags": {"type": "array", "items": {"type": "string"}, "maxItems": 2},
          "part": {"$ref": "#/$defs/Part"},
          "either": {"anyOf": [{"type": "string"}, {"type": "integer"}]},
          "one": {"oneOf": [{"type": "integer"}, {"type": "number", "minimum": 5}]},
          "timeout": {"type": "number", "minimal": 1, "maximal": 3600}
        },
        "required": ["name"],
        "additionalProperties": true
      },
      "Part": {
        "type": "object",
        "properties": {"id": {"type": "string"}},
        "required": ["id"],
        "additionalProperties": false
      }
    }
  })");
  return schema;
}

TEST(JsonSchemaTest, Documents) {
  struct Case {
    std::string document;
    std::string problem;  // "" when valid
  };
  // Pairs sit on either side of a limit where they can. For "one", 2 is an integer but below 5, so
  // exactly one branch matches; 6 matches both branches and oneOf fails. 3.0 passes as an integer
  // while 1.5 does not.
  const std::vector<Case> cases = {
      {R"({"name": "x"})", ""},
      {R"({"name": "x", "unknown": [1, {"a": null}]})", ""},
      {R"({"name": "x", "when": "2024-02-29T23:59:60.123456789+05:30"})", ""},
      {R"({"name": "x", "count": 3.0, "ratio": 0.5, "default": false, "kind": "b"})", ""},
      {R"({"name": "x", "tags": ["a"], "part": {"id": "p"}, "either": 3, "one": 2})", ""},
      {R"({"name": "x", "timeout": 0})", ""},  // unknown keywords are ignored
      {R"({"name": "日本語テキスト"})", ""},   // lengths count characters, not bytes
      {R"({})", "/: missing required property \"name\""},
      {R"([])", "/: expected object, got array"},
      {R"(null)", "/: expected object, got null"},
      {R"({"name": ""})", "/name: text shorter than 1"},
      {R"({"name": "ninechars"})", "/name: text longer than 8"},
      {R"({"name": 5})", "/name: expected string, got integer"},
      {R"({"name": "x", "when": "2024-02-30T10:00:00Z"})",
       "/when: \"2024-02-30T10:00:00Z\" is not"},
      {R"({"name": "x", "when": "2024-05-01 10:00:00Z"})", "is not a date-time"},
      {R"({"name": "x", "when": "2024-05-01T10:00:00"})", "is not a date-time"},
      {R"({"name": "x", "count": 1.5})", "/count: expected integer, got number"},
      {R"({"name": "x", "count": 11})", "/count: number must be at most 10"},
      {R"({"name": "x", "count": -1})", "/count: number must be at least 0"},
      {R"({"name": "x", "ratio": 1})", "/ratio: number must be below 1"},
      {R"({"name": "x", "default": null})", "/default: expected string or number or boolean"},
      {R"({"name": "x", "kind": "c"})", "/kind: value is not one of"},
      {R"({"name": "x", "tags": ["a", 1]})", "/tags/1: expected string"},
      {R"({"name": "x", "tags": ["a", "b", "c"]})", "/tags: more than 2 items"},
      {R"({"name": "x", "part": {}})", "/part: missing required property \"id\""},
      {R"({"name": "x", "part": {"id": "p", "extra": 1}})", "/part/extra: additional property"},
      {R"({"name": "x", "either": true})", "/either: value matches none of anyOf"},
      {R"({"name": "x", "one": 6})", "/one: value must match exactly one of oneOf"},
  };
  for (const auto& c : cases) {
    auto problems = ValidateJsonSchema(Schema(), Json::parse(c.document));
    if (c.problem.empty()) {
      EXPECT_TRUE(problems.empty()) << c.document << ": " << (problems.empty() ? "" : problems[0]);
    } else {
      // A fatal assertion, since the next line reads problems[0], which must not happen on an
      // empty vector.
      ASSERT_FALSE(problems.empty()) << c.document;
      // Only the first violation is compared, and as a substring, so a case may give just the part
      // of the message it cares about.
      EXPECT_THAT(problems[0], HasSubstr(c.problem)) << c.document;
    }
  }
}

TEST(JsonSchemaTest, SchemasThatCannotBeFollowed) {
  Json broken = Json::parse(R"({"properties": {"a": {"$ref": "#/$defs/Missing"}}})");
  auto problems = ValidateJsonSchema(broken, Json::parse(R"({"a": 1})"));
  // The size is asserted first, both to guard the index below and to show that one bad reference
  // yields one problem.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "/a: unresolvable reference #/$defs/Missing");
  // A schema that refers to itself without end is cut off, not followed for ever.
  Json loop = Json::parse(R"({"$defs": {"A": {"$ref": "#/$defs/A"}}, "$ref": "#/$defs/A"})");
  // Any document would do here: the reference leads back to itself before a keyword looks at the
  // value 1.
  EXPECT_THAT(ValidateJsonSchema(loop, 1)[0], HasSubstr("nest too deeply"));
  // Nested definitions and the "definitions" spelling resolve too; "false" admits nothing.
  Json nested = Json::parse(
      R"({"definitions": {"a/b": {"type": "integer"}}, "items": {"$ref": "#/definitions/a~1b"},
          "additionalProperties": false})");
  // In a JSON pointer "~1" stands for "/", so "a~1b" finds the definition "a/b". The document is
  // an array, so "additionalProperties": false has no members to refuse and only "items" decides.
  EXPECT_TRUE(ValidateJsonSchema(nested, Json::parse("[1, 2]")).empty());
  EXPECT_FALSE(ValidateJsonSchema(nested, Json::parse("[1, \"2\"]")).empty());
  // A schema may be a bare boolean: false rejects the same value that true accepts.
  EXPECT_FALSE(ValidateJsonSchema(Json(false), 1).empty());
  EXPECT_TRUE(ValidateJsonSchema(Json(true), 1).empty());
}

}  // namespace
}  // namespace zandrel::sim
