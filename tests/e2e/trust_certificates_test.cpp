// `trust` and `get certificates` end to end: the zandrel binary against ostrane-sim.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "crypto/certificate.hpp"
#include "tests/e2e/e2e.hpp"

namespace zandrel::tests {
namespace {

using support::AddonFixtureOptions;
using support::RunOptions;

// Asks the simulator for its state on each call and returns the result by value, so a library read
// before a run does not show what that run added. Call it again after each run.
SimJson Library(AddonFixture& env) { return env.control().State()["certificateLibrary"]; }

// Both runs of a case share one simulator, so the second run meets the certificate that the first
// one added. Each case builds its own fixture, which is why the expected count is 1 in both.
TEST(TrustTest, AddsTheSigningCertificateOnceAndThenFindsItTrusted) {
  struct Case {
    std::string name;
    support::KeyKind key;
    support::ChainKind chain;
  };
  const std::vector<Case> cases = {
      {"RSA, self-signed", support::KeyKind::kRsa, support::ChainKind::kSelfSigned},
      {"ECDSA, issued by a CA", support::KeyKind::kEcdsa, support::ChainKind::kCaIssued},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddonFixtureOptions options;
    options.addon.vendor = "Acme";
    options.addon.key = c.key;
    options.addon.chain = c.chain;
    AddonFixture env(ZANDREL_BIN, options);

    ProcessResult first = env.Run({"trust", "--log-format", "json"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // The whole list is compared, so one more info message in the run would fail the test as
    // surely as a missing one.
    EXPECT_EQ(support::LogMessages(first.out, "info"),
              std::vector<std::string>{
                  "Adding solution add-on certificate to Ostrane certificate library"});
    SimJson library = Library(env);
    // This has to stop the test on failure, because the checks below read library[0].
    ASSERT_EQ(library.size(), 1u);
    // The package's own signing certificate, never the issuers above it.
    EXPECT_EQ(crypto::DecodeCertificates(library[0]["certificate"].get<std::string>()),
              std::vector<crypto::Certificate>{env.addon().signer().chain.front()});
    // MatchesRegex must match the whole alias, hence the trailing ".*" for what follows the date.
    // The vendor "Acme" has to appear in lower case, as must the "t" after the date:
    // "addon.acme_2024-01-31t10" matches, "addon.Acme_2024-01-31T10" does not.
    EXPECT_THAT(library[0]["alias"].get<std::string>(),
                ::testing::MatchesRegex("addon\\.acme_[0-9]{4}-[0-9]{2}-[0-9]{2}t.*"));

    ProcessResult second = env.Run({"trust", "--log-format", "json"});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(support::LogMessages(second.out, "info"),
              std::vector<std::string>{"Solution add-on certificate is already trusted"});
    EXPECT_EQ(Library(env).size(), 1u);
    // The library's size alone would not reveal a second POST that left the size unchanged. The
    // one POST expected here is the first run's.
    EXPECT_TRUE(env.control().Journal(0, ".*/certificateLibrary.*", "POST").size() == 1);
  }
}

TEST(TrustTest, ServerThatHidesItsCellsIsAccepted) {
  AddonFixture env(ZANDREL_BIN);
  env.control().Settings({{"cells_forbidden", true}});
  ProcessResult r = env.Run({"trust"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Library(env).size(), 1u);
}

TEST(TrustTest, AlteredPackageIsNotTrusted) {
  AddonFixture env(ZANDREL_BIN);
  // The manifest is changed after the fixture has made the package, so its content no longer
  // agrees with the package's signature.
  support::WriteText(env.addon().path() / "manifest.yaml",
                     support::ReadText(env.addon().path() / "manifest.yaml") + "description: x\n");
  ProcessResult r = env.Run({"trust"});
  EXPECT_EQ(r.exit_code, 1);
  // The folder between the message and the file name belongs to the fixture, so the two fixed
  // parts are matched separately.
  EXPECT_THAT(r.err, HasSubstr("Vendor certificate validation failed for file "));
  EXPECT_THAT(r.err, HasSubstr("/manifest.yaml"));
  EXPECT_TRUE(Library(env).empty());
}

// The options of `get certificates`: the simulator's host and port, nothing else.
std::vector<std::string> CertificateArgs(AddonFixture& env, std::vector<std::string> extra) {
  std::vector<std::string> args = {"get",
                                   "certificates",
                                   "--accept",
                                   "--host",
                                   "127.0.0.1",
                                   "--port",
                                   std::to_string(env.sim().Port())};
  // The extra options go last: {"-o", "chain.pem"} ends up right after the port number.
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(GetCertificatesTest, PrintsTheServerChainWithoutLoggingIn) {
  AddonFixtureOptions reporting;
  // Usage data is switched on so that the empty collector at the end of the test says something
  // about the command, not about a disabled feature.
  reporting.usage_data = true;
  AddonFixture env(ZANDREL_BIN, reporting);
  RunOptions options;
  options.connection = false;
  // The chain is not verified: no trusted certificate is given, and none is in the system store.
  options.env["SSL_CERT_FILE"] = "/nonexistent";
  std::string expected_first;
  for (const char* word : {"certificates", "certificate"}) {
    SCOPED_TRACE(word);
    ProcessResult r = env.Run({"get", word, "--accept", "--host", "127.0.0.1", "--port",
                               std::to_string(env.sim().Port())},
                              options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<crypto::Certificate> chain = crypto::DecodeCertificates(r.out);
    ASSERT_FALSE(chain.empty());
    // Encoding the decoded chain again must give the same text, which catches stray output around
    // the certificates that decoding might pass over.
    EXPECT_EQ(r.out, crypto::EncodeCertificates(chain));
    // The last certificate sent is the simulator's CA.
    std::vector<crypto::Certificate> ca =
        crypto::DecodeCertificates(support::ReadText(env.sim().CaFile()));
    EXPECT_EQ(chain.back(), ca.front());
    // The first word's output becomes the reference, so the comparison below only has force on the
    // second pass, where "certificate" must print what "certificates" did. The output cannot be
    // empty here, since the chain was checked above.
    if (expected_first.empty()) expected_first = r.out;
    EXPECT_EQ(r.out, expected_first);
  }
  // No request reached the API: no session, no usage data.
  EXPECT_TRUE(env.control().Journal().empty());
  EXPECT_TRUE(env.control().Get("/__sim/collector")["batches"].empty());
}

TEST(GetCertificatesTest, OutputFileHoldsExactlyTheChain) {
  AddonFixture env(ZANDREL_BIN);
  RunOptions options;
  options.connection = false;
  std::filesystem::path file = env.addon().path() / "chain.pem";
  // The file starts with 20000 bytes of other content. If the command wrote over it without
  // cutting it short, a leftover tail of x's would break the comparison with the printed chain.
  support::WriteText(file, std::string(20000, 'x'));
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The relative name is resolved against the run's working directory, which must be the add-on's
  // folder for the file read below to be the one written.
  ProcessResult r = env.Run(CertificateArgs(env, {"-o", "chain.pem"}), options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Without this check, an emptied file and empty output would compare as equal.
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(support::ReadText(file), r.out);

  std::filesystem::path fresh = env.addon().path() / "fresh.pem";
  r = env.Run(CertificateArgs(env, {"--output", fresh.string()}), options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(support::ReadText(fresh), r.out);
  // A new file is made with 0644, as far as the process's mask allows.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0644, with 077 it is 0600.
  EXPECT_EQ(static_cast<mode_t>(std::filesystem::status(fresh).permissions()), 0644 & ~mask);
}

TEST(GetCertificatesTest, FailuresReportNoOutput) {
  AddonFixture env(ZANDREL_BIN);
  RunOptions options;
  options.connection = false;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  };
  // The first case has two wrong flags and expects both messages in one run, host before port, so
  // checking must not stop at the first error. The missing folder case uses the simulator's real
  // address, so only the output path can make it fail.
  const std::vector<Case> cases = {
      {"no host, port 0",
       {"get", "certificates", "--accept", "--port", "0"},
       "Flag host is required.\nFlag port must be between 1 and 65535."},
      {"port too high",
       {"get", "certificates", "--accept", "--host", "127.0.0.1", "--port", "70000"},
       "Flag port must be between 1 and 65535."},
      {"output folder missing", CertificateArgs(env, {"-o", "no/such/folder/chain.pem"}),
       "no/such/folder/chain.pem"},
      {"nobody listening",
       {"get", "certificates", "--accept", "--host", "127.0.0.1", "--port", "1"},
       "127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = env.Run(c.args, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // Standard output must stay empty even where the server could be reached and only the file
    // could not be written.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace zandrel::tests
