/*
 * Checks certificate handling against the openssl command and against small chains built on the
 * spot. Thumbprints and PEM output are compared with what the command prints for the same
 * certificate, while decoding is checked by taking encoded chains back to equal certificates. The
 * sorting test builds its own issuers, including one that is left out of each list, and compares
 * orders by subject name. The command has to be available for the comparison tests to pass.
 */
#include "crypto/certificate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "crypto/pem.hpp"
#include "tests/support/package_signer.hpp"

namespace zandrel::crypto {
namespace {

namespace support = tests::support;
using ::testing::HasSubstr;

// The certificates built by the two helpers below share this one key, so they differ in names and
// authority flag, which are what sorting looks at.
const support::PrivateKey& Key() { return support::PrivateKey::Shared(support::KeyKind::kEcdsa); }

support::Identity SelfSigned(const std::string& cn, bool ca) {
  support::CertificateOptions o;
  o.common_name = cn;
  o.is_ca = ca;
  return support::MakeSelfSigned(Key(), o);
}

// The issuer supplies the signing side; the new certificate still carries the shared key, so the
// returned identity can itself issue the next link, as Root, Intermediate and Leaf do.
support::Identity Issued(const std::string& cn, bool ca, const support::Identity& issuer) {
  support::CertificateOptions o;
  o.common_name = cn;
  o.is_ca = ca;
  return support::Identity{Key(), support::IssueCertificate(Key(), o, issuer)};
}

// Gets the SHA-256 fingerprint from the openssl command, by way of a PEM file in a temporary
// folder, as a value computed apart from GetCertificateThumbprint.
std::string Fingerprint(const Certificate& c) {
  support::TempFolder dir;
  support::WriteText(dir / "c.pem", EncodeCertificate(c));
  auto r = support::RunCommand("openssl x509 -noout -fingerprint -sha256 -in " +
                               support::ShellQuote((dir / "c.pem").string()));
  EXPECT_EQ(r.status, 0);
  // The command prints a label, an equals sign and the digits, so the text after the sign is kept.
  // Its line end is stripped below, as it would break the exact comparison.
  std::string out = r.output.substr(r.output.find('=') + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(CertificateTest, ThumbprintMatchesTheOpensslFingerprint) {
  auto chain = support::MakeChain(support::KeyKind::kEcdsa, support::ChainKind::kCaIssued);
  for (const auto& c : chain.chain) {
    std::string thumbprint = GetCertificateThumbprint(c);
    // 31 pairs with a colon and one without cover the 32 bytes of the digest, and pin upper case
    // and the absence of a trailing colon.
    EXPECT_TRUE(std::regex_match(thumbprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")))
        << thumbprint;
    EXPECT_EQ(thumbprint, Fingerprint(c));
  }
}

TEST(CertificateTest, ReadsNamesAndAuthorityFlag) {
  auto root = SelfSigned("Root", true);
  // The leaf's issuer name comes from root's subject, which makes the two names differ; for the
  // self-signed root they are equal.
  auto leaf = Issued("Leaf", false, root);
  EXPECT_EQ(root.certificate.SubjectCommonName(), "Root");
  EXPECT_EQ(root.certificate.IssuerCommonName(), "Root");
  EXPECT_TRUE(root.certificate.IsCA());
  EXPECT_EQ(leaf.certificate.SubjectCommonName(), "Leaf");
  EXPECT_EQ(leaf.certificate.IssuerCommonName(), "Root");
  EXPECT_FALSE(leaf.certificate.IsCA());
}

TEST(CertificateTest, EncodingMatchesOpensslAndDecodesBack) {
  auto chain = support::MakeChain(support::KeyKind::kEcdsa, support::ChainKind::kCaIssued).chain;
  support::TempFolder dir;
  std::string pem = EncodeCertificate(chain[0]);
  support::WriteText(dir / "c.pem", pem);
  auto r = support::RunCommand("openssl x509 -outform PEM -in " +
                               support::ShellQuote((dir / "c.pem").string()));
  EXPECT_EQ(r.status, 0);
  // Byte equality also pins the line length and the final line break, not only the decoded
  // content.
  EXPECT_EQ(pem, r.output);

  std::string all = EncodeCertificates(chain);
  EXPECT_EQ(
      all, EncodeCertificate(chain[0]) + EncodeCertificate(chain[1]) + EncodeCertificate(chain[2]));
  // Certificates compare by their DER, so this covers content as well as number and order.
  EXPECT_EQ(DecodeCertificates(all), chain);
}

TEST(CertificateTest, DecodesEveryBlockWhateverItsType) {
  auto chain = support::MakeChain(support::KeyKind::kEcdsa, support::ChainKind::kCaIssued).chain;
  // Text around blocks is skipped; a block of another type and a block holding two DER
  // certificates one after the other are both read.
  Bytes two = chain[1].Der();
  // Chain entries 1 and 2 share one block, so the expected three certificates come out of just two
  // blocks.
  two.insert(two.end(), chain[2].Der().begin(), chain[2].Der().end());
  std::string text = "SHA256(manifest.mf)= 00\n" + EncodeCertificate(chain[0]) + "note\n" +
                     EncodePem("TRUSTED CERTIFICATE", two);
  EXPECT_EQ(DecodeCertificates(text), chain);
  EXPECT_TRUE(DecodeCertificates("").empty());
  EXPECT_TRUE(DecodeCertificates("no pem here").empty());
}

TEST(CertificateTest, ABlockThatIsNoCertificateFailsTheWholeDecoding) {
  auto identity = support::MakeChain(support::KeyKind::kEcdsa, support::ChainKind::kSelfSigned);
  // The private key comes first and valid certificates follow, so a decoder that skipped blocks it
  // could not parse would return them and reach the FAIL line.
  std::string text = identity.key.PrivateKeyPem() + EncodeCertificates(identity.chain);
  try {
    DecodeCertificates(text);
    FAIL() << "decoded a private key as a certificate";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("x509"));
  }
}

TEST(CertificateTest, SortCertificateChain) {
  auto root = SelfSigned("Root", true);
  auto inter = Issued("Intermediate", true, root);
  auto leaf = Issued("Leaf", false, inter);
  // This certificate appears in no case below, so a walk that reaches its name leaves the list,
  // which counts as coming before.
  auto absent_ca = SelfSigned("Absent CA", true);
  auto orphan_inter = Issued("Orphan Intermediate", true, absent_ca);
  auto orphan_leaf = Issued("Orphan Leaf", false, orphan_inter);
  // It issues Plain Leaf without carrying the authority flag, the situation in which a direct
  // issuer lets its subject move ahead.
  auto plain_issuer = Issued("Plain Issuer", false, absent_ca);
  auto plain_leaf = Issued("Plain Leaf", false, plain_issuer);
  // Its issuer is itself and no authority, so the walk comes back to its starting certificate and
  // has to stop there.
  auto self_issued = SelfSigned("Self Issued", false);

  const Certificate& R = root.certificate;
  const Certificate& I = inter.certificate;
  const Certificate& L = leaf.certificate;
  const Certificate& OI = orphan_inter.certificate;
  const Certificate& OL = orphan_leaf.certificate;
  const Certificate& PI = plain_issuer.certificate;
  const Certificate& PL = plain_leaf.certificate;
  const Certificate& S = self_issued.certificate;

  struct Case {
    const char* name;
    std::vector<Certificate> in;
    std::vector<Certificate> out;
  };
  // The second case shows that sorting does not turn a root-first chain around: both issuers are
  // authorities, so neither the intermediate nor the leaf moves.
  const std::vector<Case> cases = {
      {"leaf, intermediate, root keep their order", {L, I, R}, {L, I, R}},
      {"issuers that are authorities never move", {R, I, L}, {R, I, L}},
      {"intermediate whose issuer is absent moves to the front", {OL, OI}, {OI, OL}},
      {"one certificate", {L}, {L}},
      {"nothing", {}, {}},
      {"leaf moves before an issuer that is no authority", {PI, PL}, {PL, PI}},
      {"self-issued certificate without authority flag does not loop", {L, S}, {L, S}},
  };
  for (const auto& c : cases) {
    std::vector<Certificate> list = c.in;
    SortCertificateChain(list);
    // Subject names are distinct among these certificates, so they identify each one and make a
    // failure readable.
    std::vector<std::string> got;
    std::vector<std::string> want;
    for (const auto& x : list) got.push_back(x.SubjectCommonName());
    for (const auto& x : c.out) want.push_back(x.SubjectCommonName());
    EXPECT_EQ(got, want) << c.name;
  }
}

}  // namespace
}  // namespace zandrel::crypto
