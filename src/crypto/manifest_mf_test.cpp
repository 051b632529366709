/*
 * Feeds digest lists and signature files to ManifestMf and compares the entries and the
 * certificate text it keeps. Most cases go through Parse, which reads a string into a fresh
 * record; the last test uses Load on real files to cover adding to a record and open errors. The
 * inputs concentrate on where the digest part ends, since that line alone decides whether a
 * certificate block follows.
 */
#include "crypto/manifest_mf.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/package_signer.hpp"

namespace zandrel::crypto {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Starts from an empty record each time, so no entries carry over between cases.
ManifestMf Parse(const std::string& text) {
  std::istringstream in(text);
  ManifestMf m;
  m.Read(in);
  return m;
}

Bytes B(std::initializer_list<uint8_t> b) { return Bytes(b); }

// Read stores the block as text without decoding it, so the body need not be a real certificate.
const char kCert[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIB\n"
    "-----END CERTIFICATE-----\n";

TEST(ManifestMfTest, ReadsDigestLines) {
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, Bytes> entries;
    std::string certificate;
  };
  // In the greedy case "SHA256(a)= b)= c0" the name runs to the last ")= ", giving "a)= b" and the
  // value c0. A blank line stops the digest part, and only that stopping line is searched for the
  // marker, so a certificate further down is not picked up. Of "01zz02" the byte 01 is kept, and
  // of "123" the byte 12. Windows line ends compare equal to kCert because the carriage return is
  // dropped and a line feed is put back after each line.
  const std::vector<Case> cases = {
      {"plain lines",
       "SHA256(a.txt)= 00ff\nSHA256(dir/b.bin)= 0A0b\n",
       {{"a.txt", B({0x00, 0xff})}, {"dir/b.bin", B({0x0a, 0x0b})}},
       ""},
      {"no final line feed", "SHA256(a)= 01\nSHA256(b)= 02", {{"a", B({1})}, {"b", B({2})}}, ""},
      {"windows line ends",
       "SHA256(a)= 01\r\nSHA256(b)= 02\r\n",
       {{"a", B({1})}, {"b", B({2})}},
       ""},
      {"blank line ends the digest part and hides the certificate",
       "SHA256(a)= 01\n\nSHA256(b)= 02\n" + std::string(kCert),
       {{"a", B({1})}},
       ""},
      {"greedy name", "SHA256(a)= b)= c0\n", {{"a)= b", B({0xc0})}}, ""},
      {"text before the digest is ignored", "x SHA256(f)= 00\n", {{"f", B({0})}}, ""},
      {"later line replaces an earlier one", "SHA256(a)= 01\nSHA256(a)= 02\n", {{"a", B({2})}}, ""},
      {"empty name ends the digest part", "SHA256()= 01\nSHA256(a)= 02\n", {}, ""},
      {"first line not a digest line", "hello\nSHA256(a)= 02\n", {}, ""},
      {"invalid hex keeps the decodable prefix",
       "SHA256(a)= 01zz02\nSHA256(b)= 123\n",
       {{"a", B({1})}, {"b", B({0x12})}},
       ""},
      {"empty file", "", {}, ""},
      {"signature followed by the chain",
       "SHA256(manifest.mf)= abcd\n" + std::string(kCert),
       {{"manifest.mf", B({0xab, 0xcd})}},
       kCert},
      {"chain after windows line ends, without final line feed",
       "SHA256(manifest.mf)= ab\r\n-----BEGIN CERTIFICATE-----\r\nMIIB\r\n"
       "-----END CERTIFICATE-----",
       {{"manifest.mf", B({0xab})}},
       kCert},
      {"marker anywhere in the ending line",
       "SHA256(m)= ab\nxx-----BEGIN CERTIFICATE-----\nz",
       {{"m", B({0xab})}},
       "xx-----BEGIN CERTIFICATE-----\nz\n"},
  };
  for (const auto& c : cases) {
    ManifestMf m = Parse(c.text);
    EXPECT_EQ(m.entries, c.entries) << c.name;
    EXPECT_EQ(m.certificate, c.certificate) << c.name;
  }
}

TEST(ManifestMfTest, LongLines) {
  // Lines close to the limit are read whole (no recursion, no stack growth).
  std::string long_name(ManifestMf::kMaxLine - 100, 'n');
  ManifestMf m = Parse("SHA256(" + long_name + ")= 01\n");
  EXPECT_THAT(m.entries, ElementsAre(Pair(long_name, B({1}))));

  // Among the digest lines an over-long line is an error...
  std::string too_long = "SHA256(a)= " + std::string(ManifestMf::kMaxLine, '0') + "\n";
  // The valid line before it does not help: the error leaves Read, and the caller gets no record.
  EXPECT_THROW(Parse("SHA256(b)= 01\n" + too_long), std::exception);
  // ... in the certificate block it ends the block at the last complete line.
  ManifestMf cert = Parse("SHA256(m)= 01\n-----BEGIN CERTIFICATE-----\nline\n" +
                          std::string(ManifestMf::kMaxLine + 1, 'x') + "\nafter\n");
  // The over-long line stops the reading, so "after" is missing too, although it would fit by
  // itself.
  EXPECT_EQ(cert.certificate, "-----BEGIN CERTIFICATE-----\nline\n");
}

// Load does not clear the record, which lets two files be gathered in one. The map sorts by name,
// so ElementsAre can expect "a" before "b".
TEST(ManifestMfTest, LoadAddsToTheRecordAndReportsOpenErrors) {
  tests::support::TempFolder dir;
  tests::support::WriteText(dir / "one.mf", "SHA256(a)= 01\n");
  tests::support::WriteText(dir / "two.mf", "SHA256(b)= 02\n");
  ManifestMf m;
  m.Load(dir / "one.mf");
  m.Load(dir / "two.mf");
  EXPECT_THAT(m.entries, ElementsAre(Pair("a", B({1})), Pair("b", B({2}))));

  try {
    m.Load(dir / "missing.mf");
    FAIL();
  } catch (const std::exception& e) {
    // The error must carry both the path and the system's words for the failed open.
    EXPECT_THAT(e.what(), HasSubstr("missing.mf"));
    EXPECT_THAT(e.what(), HasSubstr("No such file or directory"));
  }
  // A folder is no digest list, not an empty one.
  EXPECT_THROW(m.Load(dir.path()), std::exception);
}

}  // namespace
}  // namespace zandrel::crypto
