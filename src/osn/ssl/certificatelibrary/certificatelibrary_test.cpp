/*
 * Checks certificate lookup, creation and consumer lists against a simulated server. Entries are
 * put in place through Control() or through the functions under test, then read back with the same
 * connected client. Where the wire format matters, the journal is cleared before the call, so that
 * the last matching request in it is the one that call sent.
 */
#include "osn/ssl/certificatelibrary/certificatelibrary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/certificate.hpp"
#include "json/text.hpp"
#include "osn/client_test_fixture.hpp"
#include "tests/support/package_signer.hpp"

namespace zandrel::osn::ssl::certificatelibrary {
namespace {

namespace support = tests::support;
using ::testing::ElementsAre;

class CertificateLibraryTest : public osn::testing::SimTest {
 protected:
  // The PEM of a new certificate (without surrounding line feeds).
  static std::string NewPem(const std::string& name) {
    support::CertificateOptions options;
    options.common_name = name;
    auto identity =
        support::MakeSelfSigned(support::PrivateKey::Shared(support::KeyKind::kEcdsa), options);
    std::string pem = crypto::EncodeCertificate(identity.certificate);
    // The encoded text ends in a line feed; dropping that last character lets each test add its
    // own surroundings.
    return pem.substr(0, pem.size() - 1);
  }
  // Seeds an entry holding exactly `certificate`.
  std::string Seed(const std::string& alias, const std::string& certificate) {
    return Control().Post("/__sim/certificates",
                          {{"alias", alias}, {"certificate", certificate}})["id"];
  }
};

TEST_F(CertificateLibraryTest, FindsByPemIgnoringSurroundingLineFeedsOnly) {
  auto client = Connect();
  const std::string pem = NewPem("Find Me");
  // The stored text has line feeds of its own, so a match needs both sides trimmed, not just the
  // text searched for.
  const std::string first = Seed("find-me-1", "\n" + pem + "\n\n");
  Seed("find-me-2", pem);  // the same certificate again: the first entry wins
  struct Case {
    std::string text;
    bool found;
  };
  // Trimming takes line feeds and nothing else: "\r\n" loses its "\n" but keeps "\r", and " \n"
  // keeps the space, so neither equals the stored certificate.
  const std::vector<Case> cases = {
      {pem, true},
      {pem + "\n", true},
      {"\n\n" + pem + "\n\n\n", true},
      {pem + "\r\n", false},
      {pem + " \n", false},
      {" " + pem, false},
      {NewPem("Other"), false},
  };
  for (const auto& c : cases) {
    auto entry = FindLibraryCertificate(*client, c.text);
    // A failure prints the last three characters quoted, since several cases differ only in
    // invisible characters at the end.
    EXPECT_EQ(entry.has_value(), c.found) << json::QuoteText(c.text.substr(c.text.size() - 3));
    if (entry && c.found) {
      EXPECT_EQ(entry->id, first);
    }
  }
}

TEST_F(CertificateLibraryTest, CreatesATrimmedEntryWithoutReadingTheAnswer) {
  auto client = Connect();
  const std::string pem = NewPem("Created");
  Control().ClearJournal();
  CreateLibraryCertificate(*client, "addon.created", "\n" + pem + "\n\n");
  auto post = Requests("POST", "/cloudapi/1\\.0\\.0/ssl/certificateLibrary").back();
  // Parsed JSON is compared, so the order of the keys does not matter. The new entry goes out with
  // an empty id.
  EXPECT_EQ(json::Json::parse(post["body"].get<std::string>()),
            (json::Json{{"id", ""}, {"alias", "addon.created"}, {"certificate", pem}}));
  EXPECT_EQ(post["headers"]["accept"], "application/json;version=38.1");
  EXPECT_EQ(post["headers"]["content-type"], "application/json");
  auto entry = FindLibraryCertificate(*client, pem);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->alias, "addon.created");
  EXPECT_TRUE(entry->private_key.empty());
}

TEST_F(CertificateLibraryTest, Consumers) {
  auto client = Connect();
  const std::string id = Seed("consumed", NewPem("Consumed"));
  EntityReference a{"urn:tarvex:entity:a", "solution a", "", ""};
  EntityReference b{"urn:tarvex:entity:b", "solution b", "", ""};
  AddLibraryCertificateConsumer(*client, id, a);
  // The second call must keep the first consumer, and the list must come back in the order of
  // adding.
  AddLibraryCertificateConsumer(*client, id, b);
  EXPECT_THAT(GetLibraryCertificateConsumers(*client, id), ElementsAre(a, b));

  // Removing one: read, drop, write back.
  UpdateLibraryCertificateConsumers(*client, id, {b});
  EXPECT_THAT(GetLibraryCertificateConsumers(*client, id), ElementsAre(b));
  Control().ClearJournal();
  // Clearing the list has to send an empty array; a body without "values" would fail the
  // comparison below.
  UpdateLibraryCertificateConsumers(*client, id, {});
  auto put = Requests("PUT", "/cloudapi/1\\.0\\.0/ssl/certificateLibrary/.*/consumers").back();
  EXPECT_EQ(json::Json::parse(put["body"].get<std::string>()),
            json::Json::parse(R"({"values": []})"));
  EXPECT_TRUE(GetLibraryCertificateConsumers(*client, id).empty());
}

}  // namespace
}  // namespace zandrel::osn::ssl::certificatelibrary
