/*
 * Pins down the template language with small templates run against four test functions. Success
 * rows go through Render, which parses and executes in one step, and compare the whole output, so
 * trimming and JSON escaping are checked to the character. Failure rows go through ErrorOf, which
 * turns the exception into its text, and look for a fragment of it.
 */
#include "elements/element/template_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zandrel::elements::element::tmpl {
namespace {

using ::testing::HasSubstr;

// Functions that show what they were given: "args" joins its arguments' printed forms with
// "|"; "fail" raises an ordinary failure and "refuse" a template error.
FunctionMap TestFunctions() {
  return {
      {"args",
       [](std::vector<Value>& a) {
         std::string out;
         // The separator goes in front of each argument but the first, so no arguments give an
         // empty text and the order in which the engine passed them stays visible.
         for (size_t i = 0; i < a.size(); ++i) out += (i ? "|" : "") + PrintValue(a[i]);
         return Value::Plain(out);
       }},
      {"none", [](std::vector<Value>&) { return Value::Property("k", std::nullopt); }},
      {"fail", [](std::vector<Value>&) -> Value { throw std::runtime_error("it broke"); }},
      {"refuse", [](std::vector<Value>&) -> Value { throw TemplateError("refused alone"); }},
  };
}

std::string Render(const std::string& text) {
  return Template::Parse("t", text, TestFunctions()).Execute();
}

std::string ErrorOf(const std::string& text) {
  try {
    Render(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  // Reached when nothing was thrown. An empty text contains none of the wanted fragments, so a
  // failure row whose template renders after all is reported.
  return "";
}

TEST(TemplateEngine, Output) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"plain text }} stays", "plain text }} stays"},
      {"a{{ args `x` }}b", "axb"},
      {"{{ args `x` `y` | args `z` }}", "z|x|y"},  // the piped value comes last
      {"{{ args (args `a` `b`) `c` }}", "a|b|c"},
      {"{{ args \"q\\\"uote\\n\" }}", "q\\\"uote\\n"},  // printed as JSON string content
      {"{{ args `back\\slash` }}", "back\\\\slash"},
      {"{{ args 42 -7 1.5 true false }}", "42|-7|1.5|true|false"},
      {"{{ args 1000000 }}", "1000000"},
      {"{{ none }}", ""},
      {"[{{ `literal` }}]", "[literal]"},
      {"a  {{- args `x` -}}  b", "axb"},
      {"a{{/* a comment */}}b", "ab"},
      {"{{ args\n`multi`\n}}", "multi"},
      {"{{ args }}", ""},
  };
  // In the quote row the engine first reads the escapes, giving a real quote and a real line feed,
  // and then escapes both again on output, so the wanted text has backslash sequences once more.
  for (const auto& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.text;
}

TEST(TemplateEngine, Failures) {
  struct Case {
    const char* text;
    const char* want;  // contained in the error
  } cases[] = {
      {"{{ args `x` ", "template: t:1: unclosed action"},
      {"x\n{{ nope }}", "template: t:2: function \"nope\" not defined"},
      {"{{ args \\\"x\\\" }}", "unexpected \"\\\\\" in command"},
      {"{{ }}", "missing value for command"},
      {"{{ args `x }}", "unterminated raw quoted string"},
      {"{{ args \"x }}", "unterminated quoted string"},
      {"{{ args (args `x` }}", "unclosed left paren"},
      {"{{ `x` `y` }}", "can't give argument to non-function"},
      {"{{ args `x` | `y` }}", "non executable command in pipeline stage 2"},
      {"{{ args 1x }}", "bad number syntax"},
      {"{{/* open }}", "unclosed comment"},
      {"{{ fail }}", "template: t:1: executing \"t\" at <fail>: error calling fail: it broke"},
  };
  for (const auto& c : cases) EXPECT_THAT(ErrorOf(c.text), HasSubstr(c.want)) << c.text;
  // A template error of a function comes through alone.
  EXPECT_EQ(ErrorOf("{{ args (refuse) }}"), "refused alone");
}

}  // namespace
}  // namespace zandrel::elements::element::tmpl
