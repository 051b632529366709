/*
 * Checks PasswordFactory by drawing many passwords and testing properties that must hold for every
 * draw, since the output is random. KindOf and Count sort each byte into a class, and the tests
 * compare sizes and class counts with the rules. The later tests cover rules that cannot be met
 * and symbols of several bytes.
 */
#include "crypto/password.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace zandrel::crypto {
namespace {

enum Kind { kLower, kUpper, kDigit, kSymbol, kOther };

// Works on single bytes, so it suits the ASCII symbol lists used with it; whatever matches no
// class becomes kOther, which the tests expect to be 0.
Kind KindOf(char c, std::string_view symbols) {
  if (c >= 'a' && c <= 'z') return kLower;
  if (c >= 'A' && c <= 'Z') return kUpper;
  if (c >= '0' && c <= '9') return kDigit;
  if (symbols.find(c) != std::string_view::npos) return kSymbol;
  return kOther;
}

// The result is indexed by Kind, so the enum order and the five slots must stay in step.
std::array<int, 5> Count(const std::string& p, std::string_view symbols) {
  std::array<int, 5> n{};
  for (char c : p) ++n[KindOf(c, symbols)];
  return n;
}

constexpr int kDraws = 200;

TEST(PasswordFactoryTest, DefaultRules) {
  PasswordFactory f = NewPasswordFactory();
  EXPECT_EQ(f.symbols, "!#$%&'()*+,-./:;<=>?@[]^_`{|}~");
  EXPECT_EQ(f.symbols.size(), 30u);
  std::set<std::string> seen;
  for (int i = 0; i < kDraws; ++i) {
    std::string p = f.Next();
    ASSERT_GE(p.size(), 8u);
    ASSERT_LE(p.size(), 20u);
    // The first four characters are one of each class, in some order.
    std::set<Kind> first;
    // Each minimum is 1 and the minimums are placed before any filling, so positions 0 to 3 hold
    // one character of each class.
    for (int k = 0; k < 4; ++k) first.insert(KindOf(p[k], f.symbols));
    EXPECT_EQ(first, (std::set<Kind>{kLower, kUpper, kDigit, kSymbol})) << p;
    EXPECT_EQ(Count(p, f.symbols)[kOther], 0) << p;
    seen.insert(p);
  }
  // More than 198 different passwords out of 200 allows a single repeat.
  EXPECT_GT(seen.size(), kDraws - 2u);
}

TEST(PasswordFactoryTest, RulesTable) {
  struct Case {
    const char* name;
    PasswordFactory f;
    size_t min_size, max_size;
    // Exact class counts when known (-1: any).
    std::array<int, 4> counts;
  };
  // The arguments follow the field order of PasswordFactory, because the aggregate is filled by
  // position.
  auto rules = [](int lmin, int lmax, int umin, int umax, int dmin, int dmax, int smin, int smax,
                  int minlen, int maxlen, std::string symbols = "!#") {
    return PasswordFactory{lmin, lmax, umin, umax, dmin, dmax, smin, smax, minlen, maxlen, symbols};
  };
  // Counts can be exact where the rules leave one outcome. With minimum 2 and maximum 0 for
  // lower-case letters and length 10, two are placed first and the unlimited upper-case class
  // supplies the other 8. Where the length itself is drawn, from 3 to 6, the count is left open
  // with -1.
  const std::vector<Case> cases = {
      {"one of each class, no length draw",
       rules(1, 1, 1, 1, 1, 1, 1, 1, 4, 0),
       4,
       4,
       {1, 1, 1, 1}},
      {"minimums above the maximum length win",
       rules(10, -1, 10, -1, 10, -1, 0, 0, 8, 20),
       30,
       30,
       {10, 10, 10, 0}},
      {"empty symbol list removes the symbol class",
       rules(0, 0, 0, 0, 1, -1, 1, -1, 6, 0, ""),
       6,
       6,
       {0, 0, 6, 0}},
      {"maximum 0 with a minimum gives exactly the minimum",
       rules(2, 0, 0, -1, 0, 0, 0, 0, 10, 0),
       10,
       10,
       {2, 8, 0, 0}},
      {"maximum below the minimum gives the minimum",
       rules(3, 1, 0, -1, 0, 0, 0, 0, 5, 0),
       5,
       5,
       {3, 2, 0, 0}},
      {"class with minimum 0 and no limit fills",
       rules(0, -1, 0, 0, 0, 0, 0, 0, 12, 0),
       12,
       12,
       {12, 0, 0, 0}},
      {"negative minimums count as 0", rules(-5, 0, 1, 1, 0, -1, 0, 0, 2, 0), 2, 2, {0, 1, 1, 0}},
      {"length drawn between minimum and maximum",
       rules(1, -1, 0, 0, 0, 0, 0, 0, 3, 6),
       3,
       6,
       {-1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // Repeated because one draw could satisfy a broken rule by chance.
    for (int i = 0; i < 50; ++i) {
      std::string p = c.f.Next();
      ASSERT_GE(p.size(), c.min_size) << c.name << ": " << p;
      ASSERT_LE(p.size(), c.max_size) << c.name << ": " << p;
      auto n = Count(p, c.f.symbols);
      EXPECT_EQ(n[kOther], 0) << c.name << ": " << p;
      for (int k = 0; k < 4; ++k) {
        if (c.counts[k] >= 0) {
          EXPECT_EQ(n[k], c.counts[k]) << c.name << ": " << p;
        }
      }
    }
  }
}

TEST(PasswordFactoryTest, FailsRatherThanPadWhenMaximumsCannotFillTheLength) {
  // One lower-case and one upper-case letter are all the maximums allow, so the draw stops at 2 of
  // the 8 required.
  PasswordFactory f{1, 1, 1, 1, 0, 0, 0, 0, 8, 0, ""};
  try {
    f.Next();
    FAIL() << "a password shorter than its length, or with NUL characters";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("2 of 8"));
  }
  // No class at all cannot give a non-empty password either.
  EXPECT_THROW((PasswordFactory{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, ""}.Next()), std::exception);
  // Without any rule the length is 0, so the empty password is a valid result and not an error.
  EXPECT_EQ((PasswordFactory{}.Next()), "");
}

TEST(PasswordFactoryTest, SymbolsAreWholeCharacters) {
  // The explicit size of 4 keeps the NUL in the symbol list, where it must be dropped. What
  // remains is one three-byte character, so three characters make nine bytes.
  PasswordFactory f{0, 0, 0, 0, 0, 0, 3, -1, 3, 0, std::string("\xE2\x82\xAC\0", 4)};
  for (int i = 0; i < 20; ++i) EXPECT_EQ(f.Next(), "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC");
}

}  // namespace
}  // namespace zandrel::crypto
