/*
 * Checks which certificate chains count as trusted, what is stored when a vendor is trusted, and
 * which certificate of a package is taken as its signer. The server tests fill the certificate
 * library with freshly generated certificates, move the process clock and then ask a chain about
 * itself, so the library must be filled and the clock set before the first successful query fixes
 * the answer. The request journal shows whether an answer came from the server or from the chain
 * object. The remaining tests need no server: they cover the alias format under several time zones
 * and the reading of a signed folder.
 */
#include "solution/trust.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "crypto/manifest_mf.hpp"
#include "crypto/verifier.hpp"
#include "osn/client_test_fixture.hpp"
#include "osn/ssl/certificatelibrary/certificatelibrary.hpp"
#include "tests/support/package_signer.hpp"
#include "utils/clock.hpp"

namespace zandrel::solution {
namespace {

namespace support = tests::support;
namespace library = osn::ssl::certificatelibrary;
using osn::testing::ErrorOf;
using ::testing::HasSubstr;

// A small public-key infrastructure of fresh keys: root and intermediate authorities, a vendor
// certificate below them, a vendor intermediate that expires after a day with a vendor
// certificate below it, a self-signed vendor, a stranger, and a certificate that claims the
// intermediate as issuer but was signed by another key.
struct Pki {
  // MakePki fills these fields by position, and they all have the same type, so a changed order
  // here would compile and silently swap roles in the cases.
  crypto::Certificate root, intermediate, leaf, short_intermediate, short_leaf, self_signed,
      stranger, forged_leaf;
};

// The tag goes into every common name. AddToLibrary builds its alias from that name, so a
// different tag keeps the aliases of successive sets apart in one library.
Pki MakePki(const std::string& tag) {
  auto key = [] { return support::PrivateKey::Generate(support::KeyKind::kEcdsa); };
  auto options = [&](const std::string& name, bool ca, int days = 365) {
    support::CertificateOptions o;
    o.common_name = name + " " + tag;
    o.is_ca = ca;
    o.valid_days = days;
    return o;
  };
  support::Identity root = support::MakeSelfSigned(key(), options("Root CA", true, 3650));
  support::PrivateKey inter_key = key();
  support::Identity inter{
      inter_key, support::IssueCertificate(inter_key, options("Intermediate CA", true), root)};
  support::PrivateKey short_key = key();
  // Valid for one day, while the certificate issued below it keeps the default 365. Two days later
  // this link is therefore the one out of its dates, not the signer or the root.
  support::Identity short_lived{
      short_key, support::IssueCertificate(short_key, options("Short CA", true, 1), root)};
  // Same name as the intermediate, another key.
  support::Identity impostor = support::MakeSelfSigned(key(), options("Intermediate CA", true));
  // The order must match the fields of Pki. The last entry is issued by the impostor, so its
  // issuer name equals that of the real intermediate while its signature belongs to another key:
  // matching by name alone would accept it.
  return Pki{root.certificate,
             inter.certificate,
             support::IssueCertificate(key(), options("Vendor", false), inter),
             short_lived.certificate,
             support::IssueCertificate(key(), options("Short Vendor", false), short_lived),
             support::MakeSelfSigned(key(), options("Self Vendor", false)).certificate,
             support::MakeSelfSigned(key(), options("Stranger", false)).certificate,
             support::IssueCertificate(key(), options("Forged Vendor", false), impostor)};
}

class TrustTest : public osn::testing::SimTest {
 protected:
  // Offsets count from the real time, not from the fixed 2024 default of FakeClock, because the
  // certificates are made while the test runs. With auto-advance on, a sleep on this clock returns
  // at once.
  void UseClock(std::chrono::hours offset) {
    utils::SetClock(
        std::make_shared<utils::FakeClock>(true, std::chrono::system_clock::now() + offset));
  }
  void AddToLibrary(osn::Client& client, const crypto::Certificate& c) {
    library::CreateLibraryCertificate(client, "test." + c.SubjectCommonName(),
                                      crypto::EncodeCertificate(c));
  }
  // Static, so the number keeps rising across test objects and no tag built from it repeats within
  // the process.
  static inline int counter_ = 0;
};

TEST_F(TrustTest, TrustedOnlyThroughAVerifiedChainToTheLibrary) {
  auto client = Connect();
  using Certs = std::vector<crypto::Certificate>;
  // One row of the table: what the package file holds, what the library holds, how far the clock
  // is moved before the question, and the expected answer. Both lists are functions because each
  // row gets its own set of keys.
  struct Case {
    std::string name;
    std::function<Certs(const Pki&)> file;     // certificate.pem, signer first
    std::function<Certs(const Pki&)> library;  // what the library holds
    int days_later;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"self-signed signer in the library", [](const Pki& p) { return Certs{p.self_signed}; },
       [](const Pki& p) { return Certs{p.self_signed}; }, 0, true},
      {"issued signer in the library",
       [](const Pki& p) {
         return Certs{p.leaf, p.intermediate, p.root};
       },
       [](const Pki& p) { return Certs{p.leaf}; }, 0, true},
      {"signer chaining to a trusted intermediate",
       [](const Pki& p) {
         return Certs{p.leaf, p.intermediate, p.root};
       },
       [](const Pki& p) { return Certs{p.intermediate}; }, 0, true},
      {"signer chaining to a trusted root",
       [](const Pki& p) {
         return Certs{p.leaf, p.intermediate, p.root};
       },
       [](const Pki& p) { return Certs{p.root}; }, 0, true},
      {"nothing of the chain in the library",
       [](const Pki& p) {
         return Certs{p.leaf, p.intermediate, p.root};
       },
       [](const Pki& p) { return Certs{p.stranger}; }, 0, false},
      {"trusted certificate appended to a foreign signer",
       [](const Pki& p) {
         // The stranger comes first and so is the signer. The trusted leaf is in the file, but no
         // link leads from the stranger to it.
         return Certs{p.stranger, p.leaf, p.intermediate, p.root};
       },
       [](const Pki& p) { return Certs{p.leaf}; }, 0, false},
      {"trusted root appended to a foreign signer",
       [](const Pki& p) {
         return Certs{p.stranger, p.intermediate, p.root};
       },
       [](const Pki& p) { return Certs{p.root}; }, 0, false},
      {"link whose signature does not verify",
       [](const Pki& p) {
         // The forged leaf names the intermediate as its issuer, so the chain looks complete up to
         // the trusted root; the signature on the first link is what must stop it.
         return Certs{p.forged_leaf, p.intermediate, p.root};
       },
       [](const Pki& p) { return Certs{p.root}; }, 0, false},
      {"intermediate still valid",
       [](const Pki& p) {
         return Certs{p.short_leaf, p.short_intermediate, p.root};
       },
       [](const Pki& p) { return Certs{p.root}; }, 0, true},
      {"expired intermediate",
       [](const Pki& p) {
         return Certs{p.short_leaf, p.short_intermediate, p.root};
       },
       [](const Pki& p) { return Certs{p.root}; }, 2, false},
      {"expired signer in the library", [](const Pki& p) { return Certs{p.self_signed}; },
       [](const Pki& p) { return Certs{p.self_signed}; }, 400, false},
  };
  // All rows share one server, and entries of earlier rows are not removed here. Fresh keys for
  // each row keep an old entry from vouching for a later chain.
  for (const auto& c : cases) {
    Pki pki = MakePki("trust " + std::to_string(++counter_));
    // The library is filled before the clock moves on. In the last row the signer is thus stored
    // within its 365 days and questioned on day 400, which shows that being in the library does
    // not excuse expired dates.
    for (const auto& cert : c.library(pki)) AddToLibrary(*client, cert);
    UseClock(std::chrono::hours(24 * c.days_later));
    // No signer is passed, so the first certificate of the list stands for it.
    VendorCertificateChain chain(c.file(pki));
    EXPECT_EQ(chain.IsTrusted(*client), c.trusted) << c.name;
    EXPECT_EQ(chain.chain_trusted(), std::optional<bool>(c.trusted)) << c.name;
    // The entry id must be set exactly when the chain is trusted; a refused chain may not leave
    // one behind.
    EXPECT_EQ(chain.certificate_id().empty(), !c.trusted) << c.name;
    // ErrorOf gives an empty string when nothing is thrown, which is the expected result for a
    // trusted chain.
    std::string error = ErrorOf([&] { chain.ValidateTrusted(*client); });
    EXPECT_EQ(error, c.trusted ? "" : "vendor certificate is not trusted") << c.name;
  }
}

TEST_F(TrustTest, AnswerIsKeptWithTheLibraryEntry) {
  auto client = Connect();
  UseClock(std::chrono::hours(0));
  Pki pki = MakePki("cached");
  AddToLibrary(*client, pki.intermediate);
  VendorCertificateChain chain({pki.leaf, pki.intermediate, pki.root});

  Control().AddFault(
      {{"path", "/cloudapi/1\\.0\\.0/ssl/certificateLibrary"}, {"status", 500}, {"count", 10}});
  EXPECT_NE(ErrorOf([&] { chain.IsTrusted(*client); }), "");
  // This tests whether an answer is present, not its value: a stored false would fail here too.
  // Otherwise a passing server error would mark the vendor as untrusted for the rest of the
  // process.
  EXPECT_FALSE(chain.chain_trusted());  // a failure keeps nothing
  Control().ClearFaults();

  ASSERT_TRUE(chain.IsTrusted(*client));
  auto entry =
      library::FindLibraryCertificate(*client, crypto::EncodeCertificate(pki.intermediate));
  // The id belongs to the intermediate, the certificate found in the library, and not to the leaf
  // that signed.
  EXPECT_EQ(chain.certificate_id(), entry->id);
  // With the journal emptied here, the zero count below proves that both following calls used the
  // kept answer and sent no request.
  Control().ClearJournal();
  EXPECT_TRUE(chain.IsTrusted(*client));
  chain.ValidateTrusted(*client);
  EXPECT_EQ(Count("", ".*"), 0u);
}

TEST_F(TrustTest, TrustStoresTheSigningCertificate) {
  auto client = Connect();
  UseClock(std::chrono::hours(0));
  Pki pki = MakePki("stored");
  // Without the root, ordering moves the intermediate in front of the signer.
  VendorCertificateChain chain({pki.leaf, pki.intermediate});
  // Guards the setup: the first certificate and the signer must differ, or the test could not tell
  // storing the signer from storing whatever comes first.
  ASSERT_EQ(chain.certificates().front(), pki.intermediate);
  ASSERT_EQ(*chain.signer(), pki.leaf);
  // This leaves a kept answer of false, which Trust has to replace with true.
  ASSERT_FALSE(chain.IsTrusted(*client));

  Manifest manifest;
  manifest.vendor = "AcMe";
  Control().ClearJournal();
  chain.Trust(*client, manifest);
  EXPECT_EQ(chain.chain_trusted(), std::optional<bool>(true));
  auto post = Requests("POST", "/cloudapi/1\\.0\\.0/ssl/certificateLibrary").back();
  auto body = json::Json::parse(post["body"].get<std::string>());
  // Only the prefix is compared, since the rest is the local time. The vendor "AcMe" must appear
  // in lower case.
  EXPECT_THAT(body["alias"].get<std::string>(), ::testing::StartsWith("addon.acme_"));
  EXPECT_TRUE(library::FindLibraryCertificate(*client, crypto::EncodeCertificate(pki.leaf)));
  EXPECT_FALSE(
      library::FindLibraryCertificate(*client, crypto::EncodeCertificate(pki.intermediate)));
  // A new reading of the same package is trusted through the stored certificate.
  EXPECT_TRUE(VendorCertificateChain({pki.leaf, pki.intermediate}).IsTrusted(*client));

  // A signer out of its dates would never count as trusted once stored: nothing is stored.
  UseClock(std::chrono::hours(24 * 400));
  // Self-signed for 365 days and looked at on day 400, so Trust has to refuse it before sending
  // anything.
  VendorCertificateChain expired({pki.self_signed});
  ASSERT_FALSE(expired.IsTrusted(*client));
  Control().ClearJournal();
  EXPECT_THAT(ErrorOf([&] { expired.Trust(*client, manifest); }),
              ::testing::MatchesRegex("vendor certificate is not valid at this time \\(valid from "
                                      "[0-9-]+T[0-9:]+Z until [0-9-]+T[0-9:]+Z\\)"));
  EXPECT_EQ(Count("POST", "/cloudapi/1\\.0\\.0/ssl/certificateLibrary"), 0u);
  EXPECT_FALSE(expired.chain_trusted().value_or(false));

  // Without certificates there is no signer: the question is answered with false, while Trust has
  // nothing to store and must throw.
  VendorCertificateChain empty({});
  EXPECT_FALSE(empty.IsTrusted(*client));
  EXPECT_NE(ErrorOf([&] { empty.Trust(*client, manifest); }), "");
}

// In POSIX TZ strings the sign is reversed: "UTC-2" lies two hours east, so 10:00 UTC becomes
// 12:00 with offset +02:00, and "UTC+5:30" gives 04:30 with -05:30. The half second is written as
// .5, without trailing zeros.
TEST(TrustAlias, VendorAndLocalTimeInLowerCase) {
  const char* saved = std::getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the pointer that getenv
  // returned.
  std::string previous = saved != nullptr ? saved : "";
  auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1714557600)) +
              std::chrono::milliseconds(500);  // 2024-05-01T10:00:00.5Z
  struct Case {
    const char* tz;
    std::string alias;
  };
  for (const auto& c : std::vector<Case>{
           {"UTC", "addon.acme_2024-05-01t10:00:00.5z"},
           {"UTC-2", "addon.acme_2024-05-01t12:00:00.5+02:00"},
           {"UTC+5:30", "addon.acme_2024-05-01t04:30:00.5-05:30"},
       }) {
    setenv("TZ", c.tz, 1);
    // Makes the C library take up the changed TZ before the alias is built.
    tzset();
    EXPECT_EQ(TrustAlias("AcMe", time), c.alias) << c.tz;
  }
  if (saved != nullptr) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    // A variable that was not set is removed again, because an empty TZ is not the same as none.
    unsetenv("TZ");
  }
  tzset();
}

TEST(VendorCertificate, ReadsTheChainOfTheSignedPackage) {
  support::TempFolder folder;
  support::WriteText(folder / "manifest.yaml", "name: demo\n");
  auto vendor = support::MakeChain(support::KeyKind::kEcdsa, support::ChainKind::kCaIssued);
  support::SignFolder(folder.path(), vendor);
  VendorCertificateChain chain = ReadVendorCertificate(folder.path());
  EXPECT_EQ(chain.certificates(), vendor.chain);
  EXPECT_EQ(*chain.signer(), vendor.chain.front());
  // Reading alone does not run the trust test, so no answer is present yet.
  EXPECT_FALSE(chain.chain_trusted());

  support::TempFolder empty;
  EXPECT_THAT(ErrorOf([&] { ReadVendorCertificate(empty.path()); }), HasSubstr("open"));
}

// A file can be laid out so that a decoder of the whole text meets one certificate first while
// the signature part starts later, at another one: a line that is both a digest line and a PEM
// begin line, and a PEM header that holds the certificate marker.
TEST_F(TrustTest, SignerIsTheCertificateTheSignatureIsCheckedWith) {
  auto client = Connect();
  UseClock(std::chrono::hours(0));
  Pki pki = MakePki("forged layout");
  AddToLibrary(*client, pki.self_signed);  // the vendor's trusted certificate
  std::string trusted_base64 = crypto::EncodeCertificate(pki.self_signed)
                                   .substr(std::string("-----BEGIN CERTIFICATE-----\n").size());
  // Only the base64 body remains, so that it can be placed under a different begin line below.
  trusted_base64 = trusted_base64.substr(0, trusted_base64.find("-----END"));
  support::TempFolder folder;
  support::WriteText(folder / "certificate.pem",
                     "-----BEGIN X SHA256(q)= 00-----\n"
                     "X: -----BEGIN CERTIFICATE-----\n"
                     "\n" +
                         trusted_base64 + "-----END X SHA256(q)= 00-----\n" +
                         crypto::EncodeCertificate(pki.stranger));

  // Reads the file by the route of the signature check, for comparison with a decoder that takes
  // the whole text.
  crypto::ManifestMf signature_file;
  signature_file.Load(folder / "certificate.pem");
  // These two assertions prove that the layout works: the two readings must name different
  // certificates, or the checks at the end would show nothing.
  ASSERT_EQ(crypto::DecodeSigningCertificate(signature_file.certificate), pki.stranger);
  ASSERT_EQ(crypto::DecodeCertificates(support::ReadText(folder / "certificate.pem")).front(),
            pki.self_signed);

  VendorCertificateChain chain = ReadVendorCertificate(folder.path());
  EXPECT_EQ(*chain.signer(), pki.stranger);
  // The library holds the self-signed certificate, so a chain that took its signer from the whole
  // text would be trusted here.
  EXPECT_FALSE(chain.IsTrusted(*client));
}

}  // namespace
}  // namespace zandrel::solution
