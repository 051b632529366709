/*
 * Edge cases such as empty, single-value and invalid ranges have exact expected results; elsewhere
 * the draws are unpredictable, so the tests check shape, bounds and spread over repeated draws.
 * Those checks are probabilistic, with margins that make a chance failure negligible. The
 * reseeding test changes the process-wide engine, but no other test relies on its state.
 */
#include "utils/random.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <regex>
#include <set>

#include "errors/errors.hpp"

namespace zandrel::utils {
namespace {

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";

TEST(PseudoRandomString, DrawsFromTheAlphabet) {
  EXPECT_EQ(PseudoRandomString(0), "");
  std::string id = PseudoRandomString(12);
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of(kAlphabet), std::string::npos) << id;

  // Every character of the alphabet turns up, and nothing else does.
  std::string many = PseudoRandomString(20000);
  // The set iterates in ASCII order, digits before capitals before small letters, so the expected
  // string is ordered unlike kAlphabet. Each character is expected about 320 times.
  std::set<char> seen(many.begin(), many.end());
  EXPECT_EQ(std::string(seen.begin(), seen.end()),
            "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
}

TEST(PseudoRandomString, ReseedingAtAnotherNanosecondGivesAnotherId) {
  SeedPseudoRandom();
  std::string first = PseudoRandomString(12);
  SeedPseudoRandom();
  std::string second = PseudoRandomString(12);
  // Equal clock readings would restart the same sequence, so this relies on time advancing between
  // the seeds.
  EXPECT_NE(first, second);
}

TEST(SecureRandom, BytesAndUuids) {
  EXPECT_TRUE(PseudoRandomBytes(0).empty());
  auto a = PseudoRandomBytes(32), b = PseudoRandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);

  // Byte 8 starts with bits 10, so its first digit can only be 8, 9, a or b.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUuid();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

TEST(SecureRandom, NumbersStayInTheirBounds) {
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(PseudoRandomNumberInRange(7, 7), 7);
    EXPECT_EQ(PseudoRandomNumber(1), 0);
  }
  std::set<int64_t> seen;
  for (int i = 0; i < 700; ++i) {
    int64_t v = PseudoRandomNumberInRange(-3, 3);
    ASSERT_GE(v, -3);
    ASSERT_LE(v, 3);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  // The whole 64-bit range does not overflow.
  PseudoRandomNumberInRange(std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max());
  int64_t big = PseudoRandomNumber(std::numeric_limits<int64_t>::max());
  EXPECT_GE(big, 0);

  EXPECT_THROW(PseudoRandomNumber(0), errors::ZandrelError);
  EXPECT_THROW(PseudoRandomNumber(-5), errors::ZandrelError);
  EXPECT_THROW(PseudoRandomNumberInRange(2, 1), errors::ZandrelError);
}

TEST(ShuffleSlice, PermutesUniformly) {
  std::vector<int> none;
  ShuffleSlice(none);
  EXPECT_TRUE(none.empty());
  std::vector<std::string> one = {"x"};
  ShuffleSlice(one);
  EXPECT_EQ(one, std::vector<std::string>{"x"});

  std::vector<int> many(50);
  for (int i = 0; i < 50; ++i) many[i] = i;
  std::vector<int> shuffled = many;
  ShuffleSlice(shuffled);
  // 50 elements keep their order with odds of 1 in 50!; sorting then shows none was lost or
  // repeated.
  EXPECT_NE(shuffled, many);
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, many);

  // All six orders of three elements, each about a sixth of the time.
  std::map<std::vector<int>, int> counts;
  for (int i = 0; i < 6000; ++i) {
    std::vector<int> v = {1, 2, 3};
    ShuffleSlice(v);
    ++counts[v];
  }
  EXPECT_EQ(counts.size(), 6u);
  for (const auto& [order, n] : counts) {
    // The expected count is 1000 with a standard deviation near 29, so both limits lie almost
    // seven deviations away.
    EXPECT_GT(n, 800);
    EXPECT_LT(n, 1200);
  }
}

}  // namespace
}  // namespace zandrel::utils
