#include "crypto/encoding.hpp"

#include <gtest/gtest.h>

#include "crypto/pem.hpp"

namespace zandrel::crypto {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64Test, RoundTripsTheStandardVectors) {
  // RFC 4648 test vectors, plus bytes that use both non-alphanumeric characters.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {B(""), ""},
      {B("f"), "Zg=="},
      {B("fo"), "Zm8="},
      {B("foo"), "Zm9v"},
      {B("foob"), "Zm9vYg=="},
      {B("fooba"), "Zm9vYmE="},
      {B("foobar"), "Zm9vYmFy"},
      {Bytes{0xfb, 0xff, 0xbf}, "+/+/"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64Encode(bytes), text);
    EXPECT_EQ(Base64Decode(text), bytes) << text;
  }
}

TEST(Base64Test, RejectsAnythingButCanonicalPaddedText) {
  const std::vector<std::string> bad = {
      "Zg",        // padding missing
      "Zg=",       // padding incomplete
      "Z===",      // too much padding
      "Zg==Zg==",  // padding inside the text
      "Zm9v\n",    // line break
      "Zm 9v",     // blank
      "Zm9-",      // URL alphabet
      "Zh==",      // bits set after the last byte
      "Zm9=",      // bits set after the last byte
      "Zg=a",      // data after padding
  };
  for (const auto& text : bad) {
    EXPECT_THROW(Base64Decode(text), std::exception) << text;
  }
  try {
    Base64Decode("Zm9v*A==");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "illegal base64 data at input byte 4");
  }
}

TEST(HexTest, EncodesLowerCaseAndDecodesBothCases) {
  EXPECT_EQ(HexEncode(Bytes{0x00, 0xab, 0xff, 0x10}), "00abff10");
  EXPECT_EQ(HexDecode("00ABff10"), (Bytes{0x00, 0xab, 0xff, 0x10}));
  EXPECT_EQ(HexDecode(""), Bytes{});
  EXPECT_THROW(HexDecode("abc"), std::exception);
  EXPECT_THROW(HexDecode("zz"), std::exception);
  EXPECT_THROW(HexDecode("0g"), std::exception);
}

TEST(HexTest, PrefixDecodingStopsAtTheFirstInvalidPair) {
  EXPECT_EQ(HexDecodePrefix("0102x3"), (Bytes{0x01, 0x02}));
  EXPECT_EQ(HexDecodePrefix("x0102"), Bytes{});
  EXPECT_EQ(HexDecodePrefix("abc"), Bytes{0xab});
  EXPECT_EQ(HexDecodePrefix("AbCd"), (Bytes{0xab, 0xcd}));
}

TEST(PemTest, FindsTheFirstWellFormedBlockAndTheRest) {
  const std::string text =
      "leading text\n"
      "-----BEGIN BROKEN-----\n"
      "not base64 !!\n"
      "-----END BROKEN-----\n"
      "-----BEGIN FIRST-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      "\n"
      "Zm9v\n"
      "YmFy\n"
      "-----END FIRST-----\n"
      "between\n"
      "-----BEGIN SECOND-----\r\n"
      "Zg==\r\n"
      "-----END SECOND-----";
  std::string_view rest;
  auto first = DecodePem(text, &rest);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->type, "FIRST");
  EXPECT_EQ(first->bytes, B("foobar"));
  auto second = DecodePem(rest, &rest);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->type, "SECOND");
  EXPECT_EQ(second->bytes, B("f"));
  EXPECT_FALSE(DecodePem(rest).has_value());
  EXPECT_FALSE(DecodePem("no block at all").has_value());
  // The end line must name the same type.
  EXPECT_FALSE(DecodePem("-----BEGIN A-----\nZg==\n-----END B-----\n").has_value());
}

TEST(PemTest, ManyMalformedBlocksAreSkippedInOnePass) {
  // Each unterminated block once made the reader search the whole rest of the text: a few
  // megabytes of them took minutes. A well-formed block at the end is still found.
  std::string text;
  for (int i = 0; i < 150000; ++i) text += "-----BEGIN X-----\nZg==\n";
  text += "-----BEGIN X-----\n-----BEGIN Y-----\nZm9v\n-----END Y-----\n-----END X-----\n";
  std::string_view rest;
  auto block = DecodePem(text, &rest);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->type, "Y");
  EXPECT_EQ(block->bytes, B("foo"));
  EXPECT_EQ(rest, "-----END X-----\n");
}

TEST(PemTest, EncodesInLinesOf64Characters) {
  Bytes content(100, 0x41);
  std::string pem = EncodePem("CERTIFICATE", content);
  std::string b64 = Base64Encode(content);
  ASSERT_EQ(b64.size(), 136u);
  EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\n" + b64.substr(0, 64) + "\n" + b64.substr(64, 64) +
                     "\n" + b64.substr(128) + "\n-----END CERTIFICATE-----\n");
  auto back = DecodePem(pem);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->bytes, content);
}

}  // namespace
}  // namespace zandrel::crypto
