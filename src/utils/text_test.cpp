/*
 * Checks the text helpers by comparing results with literal expectations, mostly from tables in
 * which a row stands for one edge case. A loop passes the rows to the helper and adds the input to
 * the failure message, so a broken row can be found without a debugger. The tests share no state
 * and can run in any order.
 */
#include "utils/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "errors/errors.hpp"

namespace zandrel::utils {
namespace {

using json::Json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Text counts only when the whole of it is an integer: "12.5" and "12x" give 0, not 12, while the
// number 12.9 is cut to 12. Overflow depends on the type: the float 1e300 stops at the int64
// maximum, but the largest uint64 gives 0.
TEST(AsInt, ConvertsNumbersAndNumericTextAndGivesZeroOtherwise) {
  struct Case {
    Json in;
    int64_t want;
  } cases[] = {
      {Json("12"), 12},
      {Json("-12"), -12},
      {Json("+7"), 7},
      {Json("12.5"), 0},
      {Json(" 12"), 0},
      {Json("12x"), 0},
      {Json(""), 0},
      {Json(12.9), 12},
      {Json(-12.9), -12},
      {Json(42), 42},
      {Json(std::numeric_limits<int64_t>::min()), std::numeric_limits<int64_t>::min()},
      {Json(std::numeric_limits<uint64_t>::max()), 0},  // out of range as text
      {Json(1e300), std::numeric_limits<int64_t>::max()},
      {Json(nullptr), 0},
      {Json(true), 0},
      {Json::array({1}), 0},
      {Json("99999999999999999999"), 0},
  };
  // The dump keeps the quotes of a text, which tells the row "12" from a number in a failure.
  for (const auto& c : cases) EXPECT_EQ(AsInt(c.in), c.want) << c.in.dump();
}

// Separators are matched from the left without overlap: in "a::b:::c" the first two of the three
// colons split, and the third stays in ":c".
TEST(StringSplitRemoveEmpty, DropsEmptyParts) {
  struct Case {
    std::string text, sep;
    std::vector<std::string> want;
  } cases[] = {
      {",a,,b,", ",", {"a", "b"}},
      {"", ",", {}},
      {",,,", ",", {}},
      {"a::b:::c", "::", {"a", "b", ":c"}},
      {"no separator", ";", {"no separator"}},
      {"aé", "", {"a", "é"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(StringSplitRemoveEmpty(c.text, c.sep), ElementsAreArray(c.want)) << c.text;
  }
}

// Parts follow different rules: a blank becomes %20 in the path and the fragment but stays in the
// query, and the scheme is lowercased while user and host keep their case.
TEST(UrlEncoded, WritesTheCanonicalForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Org Admin", "Org%20Admin"},
      {"Solution Vendor/Admin", "Solution%20Vendor/Admin"},
      {"r\xC3\xB4le", "r%C3%B4le"},
      {"100%25 sure", "100%25%20sure"},
      {"a%2Fb", "a%2Fb"},      // an escaped slash stays escaped when the path needs no more
      {"a%2Fb c", "a/b%20c"},  // else the path is escaped afresh
      {"who?x y#part two", "who?x y#part%20two"},
      {"https://User@Host.example:8443/a b/", "https://User@Host.example:8443/a%20b/"},
      {"HTTPS://h/p", "https://h/p"},
      {"mailto:a b", "mailto:a b"},  // opaque parts are kept as given
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlEncoded(c.in), c.want) << c.in;
}

// The expected texts are raw strings, so the \x01 in a message is four printed characters, while
// the input holds the control byte itself.
TEST(UrlEncoded, ParseErrors) {
  struct Case {
    std::string in, message;
  } cases[] = {
      {"a%zz", R"(parse "a%zz": invalid URL escape "%zz")"},
      {"50%", R"(parse "50%": invalid URL escape "%")"},
      {":x", R"(parse ":x": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://h:x/", R"(parse "http://h:x/": invalid port ":x" after host)"},
      {"bad\x01", R"(parse "bad\x01": net/url: invalid control character in URL)"},
      {"a#%g", R"(parse "a#%g": invalid URL escape "%g")"},
  };
  for (const auto& c : cases) {
    try {
      UrlEncoded(c.in);
      // Without this, an input that is wrongly accepted would pass unnoticed.
      ADD_FAILURE() << c.in;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.Text(), c.message);
    }
  }
}

// Equal texts may differ in byte length: the Kelvin sign takes three bytes and "k" one, so lengths
// cannot be compared first.
TEST(EqualFold, FoldsUnicodeSimpleCases) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"ICON.png", "icon.PNG", true},
      {"icon", "icons", false},
      {"\xE2\x84\xAA", "k", true},                       // Kelvin sign
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true},  // Été / éTÉ
      {"\xCF\x83", "\xCF\x82", true},                    // σ and final ς
      {"\xC4\xB0", "i", false},                          // dotted capital I has no simple fold
      {"\xFF", "\xFF", true},                            // invalid bytes compare as they are
      {"\xFF", "\xFE", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(ReplaceAllNonAlphanumeric, KeepsAsciiLettersDigitsAndBlanks) {
  EXPECT_EQ(ReplaceAllNonAlphanumericCharacters("My-App_v1.2 (beta)!"), "MyAppv12 beta");
  // The literal is split because a hex escape takes in every hex digit after it, and the "be" of
  // "ber" would become part of \x9C.
  EXPECT_EQ(ReplaceAllNonAlphanumericCharacters("\xC3\x9C"
                                                "ber Co."),
            "ber Co");
  EXPECT_EQ(ReplaceAllNonAlphanumericCharacters("--"), "");
}

}  // namespace
}  // namespace zandrel::utils
