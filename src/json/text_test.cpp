/*
 * Runs the same inputs through QuoteText and EscapeJsonString and compares each result with its
 * own expected text.
 */
#include "json/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zandrel::json {
namespace {

TEST(TextEscapes, QuoteTextAndJsonStringContentEscapeEachByteTheirOwnWay) {
  struct Case {
    std::string in;
    std::string quoted;
    std::string json;
  };
  // Inputs with a zero byte need the explicit length, or the string would end there. Byte 0x7f is
  // escaped only in the quoted form.
  const Case cases[] = {
      {"plain é", "\"plain é\"", "plain é"},
      {"q\"b\\", R"("q\"b\\")", R"(q\"b\\)"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"(\n\r\t\b\f)"},
      {"\a\v", R"("\a\v")", R"(\u0007\u000b)"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")", "\\u0001\\u001f\x7f"},
      {std::string("a\0b", 3), R"("a\x00b")", R"(a\u0000b)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteText(c.in), c.quoted) << c.quoted;
    EXPECT_EQ(EscapeJsonString(c.in), c.json) << c.json;
  }
}

}  // namespace
}  // namespace zandrel::json
