/*
 * Checks verification against signatures made outside the code under test, then which certificate
 * of a file supplies the key, and last the errors for unusable input. The first test drives the
 * openssl command through a helper that keeps key, certificate and content in one temporary
 * folder; the second takes its chain from the package signer. The first and third tests fail
 * unless the shell can run openssl.
 */
#include "crypto/verifier.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/certificate.hpp"
#include "crypto/hash.hpp"
#include "tests/support/package_signer.hpp"

namespace zandrel::crypto {
namespace {

namespace support = tests::support;
using ::testing::HasSubstr;

// Keys, certificates and signatures made by the openssl command, not by our code.
class OpensslSigned {
 public:
  explicit OpensslSigned(const std::string& genpkey_args) {
    Run("openssl genpkey " + genpkey_args + " -out " + Path("key.pem"));
    Run("openssl req -new -x509 -key " + Path("key.pem") + " -subj /CN=vendor -days 2 -out " +
        Path("cert.pem"));
    support::WriteText(dir_ / "data.txt", "the signed content\n");
  }

  // The command hashes data.txt itself, so Digest() has to hash the same unchanged file for the
  // pair to match.
  Bytes Sign() {
    Run("openssl dgst -sha256 -sign " + Path("key.pem") + " -out " + Path("sig.bin") + " " +
        Path("data.txt"));
    std::string sig = support::ReadText(dir_ / "sig.bin");
    return Bytes(sig.begin(), sig.end());
  }
  Bytes Digest() { return HashBytes(AsBytes(support::ReadText(dir_ / "data.txt"))); }
  std::string CertificatePem() { return support::ReadText(dir_ / "cert.pem"); }

 private:
  std::string Path(const std::string& name) { return support::ShellQuote((dir_ / name).string()); }
  // ASSERT_EQ leaves the function with a bare return, so this helper has to return void.
  static void Run(const std::string& command) {
    ASSERT_EQ(support::RunCommand(command + " 2>/dev/null").status, 0) << command;
  }
  support::TempFolder dir_;
};

TEST(VerifierTest, VerifiesSignaturesMadeByTheOpensslCommand) {
  struct Case {
    const char* name;
    const char* genpkey;
    const char* mismatch;  // the error text on a mismatch
  };
  const std::vector<Case> cases = {
      {"RSA", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "verification error: "},
      {"ECDSA P-256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "verification error"},
      {"ECDSA P-384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", "verification error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpensslSigned s(c.genpkey);
    auto verifier = NewVerifierFromPem(s.CertificatePem());
    Bytes signature = s.Sign();
    Bytes digest = s.Digest();
    EXPECT_NO_THROW(verifier->Verify(signature, digest));

    Bytes other_digest = digest;
    other_digest[0] ^= 1;
    Bytes bad_signature = signature;
    // In an ECDSA signature the middle byte may belong to a number or to the ASN.1 framing; both
    // must end in the same error.
    bad_signature[bad_signature.size() / 2] ^= 0x40;
    // In turn: a wrong digest, a damaged signature, the two arguments swapped, and an empty
    // signature. The swap compiles because both parameters are byte spans, so only the check
    // itself can catch it.
    for (const auto& [sig, dig] : std::vector<std::pair<Bytes, Bytes>>{{signature, other_digest},
                                                                       {bad_signature, digest},
                                                                       {digest, signature},
                                                                       {{}, digest}}) {
      try {
        verifier->Verify(sig, dig);
        ADD_FAILURE() << "verified a mismatch";
      } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.mismatch));
      }
    }
  }
}

TEST(VerifierTest, UsesTheFirstCertificateOfTheSignatureFile) {
  auto vendor = support::MakeChain(support::KeyKind::kRsa, support::ChainKind::kCaIssued);
  Bytes digest = HashBytes(AsBytes("manifest"));
  Bytes signature = vendor.key.SignDigest(digest);
  std::string signature_file = support::CertificatePemText(signature, vendor.chain);
  EXPECT_NO_THROW(NewVerifierFromPem(signature_file)->Verify(signature, digest));

  // A chain written the other way round puts an authority's key first, which did not sign.
  std::vector<Certificate> reversed(vendor.chain.rbegin(), vendor.chain.rend());
  // This relies on a chain of more than one certificate; with a single one, reversing would change
  // nothing and Verify would succeed.
  EXPECT_THROW(NewVerifierFromPem(EncodeCertificates(reversed))->Verify(signature, digest),
               std::exception);
}

TEST(VerifierTest, RefusesInputWithoutAUsableCertificate) {
  // The declared std::string return copies the text; a deduced const char* would point into an
  // exception already destroyed.
  auto error_of = [](const std::string& pem) -> std::string {
    try {
      NewVerifierFromPem(pem);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(error_of(""), "public key is not valid");
  EXPECT_EQ(error_of("SHA256(manifest.mf)= 00\n"), "public key is not valid");
  auto key = support::PrivateKey::Shared(support::KeyKind::kEcdsa);
  // A private key is a well-formed PEM block, so decoding passes and the failure comes from
  // reading it as a certificate.
  EXPECT_THAT(error_of(key.PrivateKeyPem()), HasSubstr("x509"));

  support::TempFolder dir;
  auto run = [&](const std::string& cmd) {
    ASSERT_EQ(support::RunCommand(cmd + " 2>/dev/null").status, 0) << cmd;
  };
  std::string key_path = support::ShellQuote((dir / "ed.pem").string());
  std::string cert_path = support::ShellQuote((dir / "ed.crt").string());
  run("openssl genpkey -algorithm ED25519 -out " + key_path);
  run("openssl req -new -x509 -key " + key_path + " -subj /CN=ed -days 2 -out " + cert_path);
  // This certificate parses and its key can be read, so the refusal comes from the algorithm
  // switch.
  EXPECT_EQ(error_of(support::ReadText(dir / "ed.crt")),
            "Supported types are RSA and ECDSA: Not supported type: ED25519");
}

}  // namespace
}  // namespace zandrel::crypto
