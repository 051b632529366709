/*
 * Registers secrets in the process-wide registry and checks what masking, probing and cutting then
 * make of texts and JSON values. The fixture empties the registry around each test, so an
 * expectation depends only on what its own test registered. Small tables cover matching and the
 * escaped forms of a secret. The last tests check that matches survive thousands of single
 * registrations and that one thread may mask while another registers.
 */
#include "utils/secrets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace zandrel::utils {
namespace {

class SecretsTest : public ::testing::Test {
 protected:
  // Clears before as well as after, so a secret registered elsewhere in the same process cannot
  // mask text here, and none from here leaks out.
  void SetUp() override { detail::ForgetSecrets(); }
  void TearDown() override { detail::ForgetSecrets(); }
};

TEST_F(SecretsTest, MasksEveryOccurrenceOfEveryRegisteredSecret) {
  RegisterSecret("hunter22");
  RegisterSecret("abcd");
  // Shares "bcd" with "abcd": in "abcdef" the two matches overlap and must give one mark, while
  // "bcde" holds neither in full.
  RegisterSecret("bcdef");
  RegisterSecret("q\"<w>\\e\n");  // its JSON form is registered too
  RegisterSecret("abc");          // too short to mask
  RegisterSecret("");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"nothing here", "nothing here"},
      {"hunter22", "[REDACTED]"},
      {"a hunter22 and hunter22.", "a [REDACTED] and [REDACTED]."},
      {"hunter2", "hunter2"},
      {"hunter22hunter22", "[REDACTED]"},  // adjacent occurrences are one mark
      {"xabcdefx", "x[REDACTED]x"},        // overlapping secrets are one mark
      {"abc ab bcde", "abc ab bcde"},
      {"{\"k\":\"q\\\"\\u003cw\\u003e\\\\e\\n\"}", "{\"k\":\"[REDACTED]\"}"},
      {"raw q\"<w>\\e\n!", "raw [REDACTED]!"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.want) << c.in;
}

TEST_F(SecretsTest, MasksTheFormsThatJsonWritersGiveASecret) {
  RegisterSecret("p\xc3\xa4\"s<s>&/w\xc3\xb6rd");  // pä"s<s>&/wörd
  RegisterSecret("key-\xf0\x9f\x98\x80-x");        // key-😀-x
  struct Case {
    const char* writer;
    std::string in;
  } cases[] = {
      {"plain escapes", "{\"v\": \"p\xc3\xa4\\\"s<s>&/w\xc3\xb6rd\"}"},
      {"ASCII only, lower-case hex", "{\"v\": \"p\\u00e4\\\"s<s>&/w\\u00f6rd\"}"},
      {"ASCII only, capital hex", "{\"v\": \"p\\u00E4\\\"s<s>&/w\\u00F6rd\"}"},
      {"HTML-safe", "{\"v\": \"p\xc3\xa4\\\"s\\u003cs\\u003e\\u0026/w\xc3\xb6rd\"}"},
      {"HTML-safe and ASCII only", "{\"v\": \"p\\u00e4\\\"s\\u003cs\\u003e\\u0026/w\\u00f6rd\"}"},
      {"slash escaped", "{\"v\": \"p\\u00e4\\\"s<s>&\\/w\\u00f6rd\"}"},
      {"surrogate pair", "{\"v\": \"key-\\ud83d\\ude00-x\"}"},
  };
  // Every writer's form must vanish as a whole. A form matched only in part would leave pieces of
  // the secret beside the mark.
  for (const auto& c : cases) {
    EXPECT_EQ(MaskSecrets(c.in), "{\"v\": \"[REDACTED]\"}") << c.writer;
    EXPECT_TRUE(HoldsSecret(c.in)) << c.writer;
  }
  // The escaped form lacks its final "d", so a nearly complete match must not count.
  EXPECT_FALSE(HoldsSecret("{\"v\": \"p\\u00e4\\\"s<s>&/w\\u00f6r\"}"));
}

TEST_F(SecretsTest, TellsWhetherAValueHoldsASecret) {
  RegisterSecret("tok-3f9a8e");
  RegisterSecret("424242");
  // The number must contain the secret, not the reverse: 42 is only a part of 424242.
  EXPECT_FALSE(HoldsSecretValue(json::Json::object({{"a", "b"}, {"n", 42}})));
  EXPECT_TRUE(HoldsSecretValue("postgres://app:tok-3f9a8e@db"));
  EXPECT_TRUE(HoldsSecretValue(json::Json::object({{"n", {{"deep", {1, "xtok-3f9a8ex"}}}}})));
  EXPECT_TRUE(HoldsSecretValue(json::Json::object({{"tok-3f9a8e", 1}})));  // a key
  EXPECT_TRUE(HoldsSecretValue(json::Json::array({424242})));              // a number
  EXPECT_FALSE(HoldsSecretValue(nullptr));
}

TEST_F(SecretsTest, CutsTextsWithANoteAndNeverInsideACharacter) {
  // A text of exactly the limit stays as it is, without a note.
  EXPECT_EQ(CutText("short", 5), "short");
  EXPECT_EQ(CutText("abcdefgh", 5), "abcde [... 3 bytes cut ...]");
  // "ö" is two bytes: a cut inside it keeps the whole character out.
  EXPECT_EQ(CutText("abcd\xc3\xb6xyz", 5), "abcd [... 5 bytes cut ...]");
}

TEST_F(SecretsTest, SecureValuesRegisterTheirTextsAndNumbers) {
  RegisterSecretValue(json::Json::object({{"user", "svc-admin"}, {"pin", 98765}, {"on", true}}));
  RegisterSecretValue(json::Json::array({"token-one", 3}));
  RegisterSecretValue(nullptr);
  // 3 stays because it is shorter than kMinSecretBytes. "true" stays although it has four bytes,
  // because booleans are not registered on their own.
  EXPECT_EQ(MaskSecrets("user svc-admin pin 98765 token-one 3 on true"),
            "user [REDACTED] pin [REDACTED] [REDACTED] 3 on true");
  // The value as a whole, as an action would print it.
  EXPECT_EQ(MaskSecrets(R"({"on":true,"pin":98765,"user":"svc-admin"})"), "[REDACTED]");
}

TEST_F(SecretsTest, MasksTextsKeysAndNumbersInsideValues) {
  RegisterSecret("s3cr3t-value");
  RegisterSecret("424242");
  json::Json in = {{"plain", "ok"},
                   {"s3cr3t-value", {"x s3cr3t-value y", 424242, 7, true, nullptr}},
                   {"n", {{"deep", "s3cr3t-value"}}}};
  // 424242 changes from a number to a text, since the mark cannot be a number; 7 holds no secret
  // and keeps its type.
  json::Json want = {{"plain", "ok"},
                     {"[REDACTED]", {"x [REDACTED] y", "[REDACTED]", 7, true, nullptr}},
                     {"n", {{"deep", "[REDACTED]"}}}};
  EXPECT_EQ(MaskSecretsInValue(in), want);
}

TEST_F(SecretsTest, ManySecretsAddedOneByOneAreAllFound) {
  // As an action setting secure properties adds them: the matchers merged on the way must
  // still find every one.
  for (int i = 0; i < 20000; ++i) RegisterSecret(fmt::format("secret-{:06}", i));
  std::string text;
  // Steps of 997 probe 21 secrets, from 0 to 19940. The brackets keep neighbours apart, as
  // adjacent matches would merge into one mark.
  for (int i = 0; i < 20000; i += 997) text += fmt::format("[secret-{:06}]", i);
  std::string want;
  for (int i = 0; i < 20000; i += 997) want += "[[REDACTED]]";
  EXPECT_EQ(MaskSecrets(text), want);
  // Each "s" could begin a registered secret but none follows, so a megabyte of false starts must
  // come back unchanged.
  EXPECT_EQ(MaskSecrets(std::string(1 << 20, 's')), std::string(1 << 20, 's'));
}

TEST_F(SecretsTest, RegisteringWhileOthersMaskIsSafe) {
  std::thread writer([] {
    for (int i = 0; i < 2000; ++i) RegisterSecret(fmt::format("concurrent-{}", i));
  });
  for (int i = 0; i < 2000; ++i) {
    std::string masked = MaskSecrets("concurrent-0 stays or goes");
    // Both results are right, because the writer may not have registered "concurrent-0" yet. A
    // partly masked text would fail.
    EXPECT_TRUE(masked == "concurrent-0 stays or goes" || masked == "[REDACTED] stays or goes");
  }
  writer.join();
  // After the join every registration is complete. Shorter secrets such as "concurrent-199" match
  // here too, and must not leave the final "9" visible.
  EXPECT_EQ(MaskSecrets("concurrent-1999"), "[REDACTED]");
}

}  // namespace
}  // namespace zandrel::utils
