/*
 * Pins how action text is bounded and masked before it is logged or reported. The first test feeds
 * pieces to a 40-byte TextTail and compares the kept end, its cut note and Empty(); the second
 * registers a secret and checks that FilterText and FilterData mask before they cut.
 */
#include "action/filter.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "utils/secrets.hpp"

namespace zandrel::action {
namespace {

TEST(TextTail, KeepsTheEndWithANoteOfWhatWasCut) {
  struct Case {
    const char* name;
    std::vector<std::string> appended;
    std::string want;
  };
  const std::string line = std::string(9, 'a') + "\n";  // 10 bytes
  // In the broken character case the 100 bytes are 59 + 2 + 39, so the last 40 would begin with
  // the second byte of the two-byte character. That byte goes too, giving 61 cut and 39 kept.
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"within the limit", {"short", "\n", "text"}, "short\ntext"},
      {"exactly the limit", {std::string(40, 'x')}, std::string(40, 'x')},
      // 60 bytes in lines of 10: the kept 40 start at a line.
      {"lines",
       {line, line, line, line, line, "bbbbbbbbb\n"},
       "[... 20 bytes cut ...]\n" + line + line + line + "bbbbbbbbb\n"},
      // No line break at hand: the last 40 bytes, not starting inside a character.
      {"one long line", {std::string(100, 'y')}, "[... 60 bytes cut ...]\n" + std::string(40, 'y')},
      {"broken character",
       {std::string(59, 'z') + "\xc3\xa9" + std::string(39, 'z')},
       "[... 61 bytes cut ...]\n" + std::string(39, 'z')},
      {"appended piece by piece", std::vector<std::string>(1000, "0123456789"),
       "[... 9960 bytes cut ...]\n0123456789012345678901234567890123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextTail tail(40);
    for (const auto& a : c.appended) tail.Append(a);
    EXPECT_EQ(tail.Text(), c.want);
    EXPECT_EQ(tail.Empty(), c.appended.empty());
  }
}

TEST(Filter, MasksThenCutsLoggedTexts) {
  utils::RegisterSecret("sesame-open");
  const std::string long_text = "key sesame-open " + std::string(kMaxLoggedTextBytes, 'l');
  EXPECT_EQ(FilterText("say sesame-open twice: sesame-open"), "say [REDACTED] twice: [REDACTED]");
  std::string cut = FilterText(long_text);
  // Masking turns the 16-byte prefix into 15 bytes, so 15 bytes pass the limit; cutting first
  // would have counted 16.
  EXPECT_EQ(cut, "key [REDACTED] " + std::string(kMaxLoggedTextBytes - 15, 'l') +
                     fmt::format(" [... {} bytes cut ...]", 15));
  json::Json data = FilterData({{"k", long_text}, {"n", {1, "sesame-open"}}});
  EXPECT_EQ(data["k"], cut);
  EXPECT_EQ(data["n"], json::Json({1, "[REDACTED]"}));
  utils::detail::ForgetSecrets();
}

}  // namespace
}  // namespace zandrel::action
