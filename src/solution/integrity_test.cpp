/*
 * Signs a small package in a temporary folder, damages it in one way and compares the text of the
 * resulting error with the expected one, where an empty text means the check passed. Most tests
 * call CheckPackageIntegrity, which does its work on every call; the others go through the
 * once-per-process functions and depend on the fixture clearing their flags. The order of change
 * and signing decides what a test proves: a change after signing breaks a digest or the signature,
 * while signing again after the change leaves only the other rules to refuse the package.
 */
#include "solution/integrity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "crypto/hash.hpp"
#include "solution/folder.hpp"
#include "tests/support/package_signer.hpp"

namespace zandrel::solution {
namespace {

namespace fs = std::filesystem;
namespace support = tests::support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kPrefix[] = "vendor certificate validation failed for file ";

// An add-on package with a few files in folders, and a second manifest.mf and certificate.pem
// in a subfolder (a nested package's files, which the check skips).
void WritePackage(const fs::path& dir) {
  support::WriteText(dir / "manifest.yaml", "name: demo\nvendor: acme\nversion: 1.0.0\n");
  support::WriteText(dir / "EULA.txt", "terms\n");
  support::WriteText(dir / "elements/ui/plugin.zip", std::string(70000, 'z'));
  support::WriteText(dir / "elements/ivra/disk.bin", "disk");
  support::WriteText(dir / "actions/pre-create", "#!/bin/sh\n");
  support::WriteText(dir / "nested/manifest.mf", "SHA256(x)= 00\n");
  support::WriteText(dir / "nested/certificate.pem", "not a certificate\n");
}

// Gives the message of what `fn` throws, or "" when it returns normally.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Ends in ": " like the message in the code under test. An error wrapped in that message adds a
// separator of its own, so those expectations continue with ": " and read "<path>: : not a regular
// file". The unlisted and changed reasons are appended directly and have one colon.
std::string FileFailure(const fs::path& dir, const std::string& relative) {
  return kPrefix + (dir / relative).string() + ": ";
}
// A file the package does not list, and one whose content changed: the reason follows.
std::string Unlisted(const fs::path& dir, const std::string& relative) {
  return FileFailure(dir, relative) +
         "not listed in manifest.mf, the signed digest list of the package: remove the file from "
         "the add-on folder, or sign the package again with it";
}
std::string Changed(const fs::path& dir, const std::string& relative) {
  return FileFailure(dir, relative) +
         "its SHA-256 digest differs from the one manifest.mf lists: the file was changed after "
         "the package was signed";
}

class IntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flags belong to the process, so a pass in an earlier test would make the once-only
    // functions return without checking this package.
    detail::ResetIntegrityFlags();
    WritePackage(dir_.path());
    // Signing comes last because manifest.mf must list the digests of the files as they now stand.
    support::SignFolder(dir_.path(), vendor_);
  }
  void TearDown() override { detail::ResetIntegrityFlags(); }

  // Neither reads nor sets the once-per-process flags, so it can be repeated after each change to
  // the folder.
  std::string Check(IntegrityScope scope) {
    return ErrorOf([&] { CheckPackageIntegrity(dir_.path(), scope); });
  }

  support::TempFolder dir_;
  support::SigningIdentity vendor_ =
      support::MakeChain(support::KeyKind::kEcdsa, support::ChainKind::kCaIssued);
};

TEST_F(IntegrityTest, SignedPackagesPassBothChecks) {
  for (auto [kind, chain] : {std::pair{support::KeyKind::kRsa, support::ChainKind::kSelfSigned},
                             std::pair{support::KeyKind::kEcdsa, support::ChainKind::kSelfSigned},
                             std::pair{support::KeyKind::kEcdsa, support::ChainKind::kCaIssued}}) {
    // Replaces the fixture's signature, so each round checks the same files under another kind of
    // key or chain.
    support::SignFolder(dir_.path(), support::MakeChain(kind, chain));
    EXPECT_EQ(Check(IntegrityScope::kManifestOnly), "");
    EXPECT_EQ(Check(IntegrityScope::kWholePackage), "");
  }
}

// Runs both scopes on each damaged package. The manifest-only scope covers the signature and
// manifest.yaml, so damage elsewhere is expected to pass it and to fail the whole-package check.
TEST_F(IntegrityTest, FailuresAfterSigning) {
  const fs::path dir = dir_.path();
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string manifest_only;  // expected error ("" passes); matched as a prefix
    std::string whole_package;
  };
  // Signs the true digest of manifest.mf with a foreign key but ships the vendor's certificates.
  // The digest is right and the certificates are readable, so the mismatch between key and
  // certificate is all that can fail.
  auto sign_with_other_key = [&] {
    auto other = support::MakeChain(support::KeyKind::kRsa, support::ChainKind::kSelfSigned);
    auto hash = crypto::NewHash();
    hash->AddFiles({dir / "manifest.mf"});
    support::WriteText(
        dir / "certificate.pem",
        support::CertificatePemText(other.key.SignDigest(hash->Sum()), vendor_.chain));
  };
  // The signature is verified before any listed file is looked at, so both scopes stop with this
  // same error.
  const std::string bad_signature = kPrefix + std::string("manifest.mf: : verification error");
  const std::vector<Case> cases = {
      {"element file changed",
       [&] { support::WriteText(dir / "elements/ui/plugin.zip", "changed"); }, "",
       Changed(dir, "elements/ui/plugin.zip")},
      {"manifest.yaml changed", [&] { support::WriteText(dir / "manifest.yaml", "name: x\n"); },
       Changed(dir, "manifest.yaml"), Changed(dir, "manifest.yaml")},
      {"file added after packaging", [&] { support::WriteText(dir / "elements/extra.txt", "x"); },
       "", Unlisted(dir, "elements/extra.txt")},
      {"listed file missing", [&] { fs::remove(dir / "elements/ivra/disk.bin"); }, "",
       FileFailure(dir, "elements/ivra/disk.bin") +
           ": listed in manifest.mf but missing from the add-on folder"},
      {"manifest.yaml missing", [&] { fs::remove(dir / "manifest.yaml"); },
       FileFailure(dir, "manifest.yaml") + ": open " + (dir / "manifest.yaml").string(),
       FileFailure(dir, "manifest.yaml") +
           ": listed in manifest.mf but missing from the add-on folder"},
      {"signed by another key", sign_with_other_key, bad_signature, bad_signature},
      {"manifest.mf changed after signing",
       [&] {
         // The added line changes the digest of manifest.mf itself, which the signature in
         // certificate.pem no longer matches.
         std::string text = support::ReadText(dir / "manifest.mf");
         support::WriteText(dir / "manifest.mf", text + "SHA256(more)= 00\n");
       },
       bad_signature, bad_signature},
      {"signature line missing",
       [&] {
         // Writes the certificates without an entry for manifest.mf. The check then hands an empty
         // signature to the verifier, and this has to end as an ordinary verification error.
         support::WriteText(dir / "certificate.pem", crypto::EncodeCertificates(vendor_.chain));
       },
       kPrefix + std::string("manifest.mf: : verification error"),
       kPrefix + std::string("manifest.mf: : verification error")},
      {"no certificate in certificate.pem",
       [&] { support::WriteText(dir / "certificate.pem", "SHA256(manifest.mf)= 00\n"); },
       "public key is not valid", "public key is not valid"},
      {"certificate.pem missing", [&] { fs::remove(dir / "certificate.pem"); },
       "open " + (dir / "certificate.pem").string(), "open " + (dir / "certificate.pem").string()},
      {"manifest.mf missing", [&] { fs::remove(dir / "manifest.mf"); },
       kPrefix + std::string("manifest.mf: : open ") + (dir / "manifest.mf").string(),
       kPrefix + std::string("manifest.mf: : open ") + (dir / "manifest.mf").string()},
      {"named pipe is not opened",
       [&] { ASSERT_EQ(::mkfifo((dir / "elements/pipe").c_str(), 0600), 0); }, "",
       FileFailure(dir, "elements/pipe") + ": not a regular file"},
      {"link to a folder", [&] { fs::create_directory_symlink(dir / "elements", dir / "linked"); },
       "", FileFailure(dir, "linked") + ": symbolic links are not allowed in an add-on package"},
      {"link listed by its target's digest",
       [&] {
         // The file checked would not be the file run: its target can change at any time.
         fs::path outside = dir.parent_path() / (dir.filename().string() + "-outside");
         support::WriteText(outside, "#!/bin/sh\n");
         // The target holds the same bytes as the file it replaces, and the folder is signed again
         // afterwards. Its digest therefore agrees, and the refusal can come only from the entry
         // being a link.
         fs::remove(dir / "actions/pre-create");
         fs::create_symlink(outside, dir / "actions/pre-create");
         support::SignFolder(dir, vendor_);
       },
       "",
       FileFailure(dir, "actions/pre-create") +
           ": symbolic links are not allowed in an add-on package"},
      {"link under a name the check skips",
       [&] { fs::create_symlink(dir / "EULA.txt", dir / "elements/certificate.pem"); }, "",
       FileFailure(dir, "elements/certificate.pem") +
           ": symbolic links are not allowed in an add-on package"},
      {"manifest.yaml a link",
       [&] {
         fs::rename(dir / "manifest.yaml", dir / "real.yaml");
         fs::create_symlink(dir / "real.yaml", dir / "manifest.yaml");
         // Signing again keeps the signature and the digests valid, so that the link is the one
         // thing left to refuse.
         support::SignFolder(dir, vendor_);
       },
       FileFailure(dir, "manifest.yaml") + ": symbolic links are not allowed in an add-on package",
       FileFailure(dir, "manifest.yaml") + ": symbolic links are not allowed in an add-on package"},
      {"certificate.pem a link",
       [&] {
         // The moved file is not listed in manifest.mf, but that is never reported: both signature
         // files are tested for being links before anything is read. That message names the bare
         // file, not its full path.
         fs::rename(dir / "certificate.pem", dir / "elements/real.pem");
         fs::create_symlink(dir / "elements/real.pem", dir / "certificate.pem");
       },
       kPrefix +
           std::string("certificate.pem: : symbolic links are not allowed in an add-on package"),
       kPrefix +
           std::string("certificate.pem: : symbolic links are not allowed in an add-on package")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty folder, so that pipes, links and extra files of one case
    // cannot fail the next.
    fs::remove_all(dir);
    fs::create_directories(dir);
    WritePackage(dir);
    support::SignFolder(dir, vendor_);
    c.change();
    std::string manifest_only = Check(IntegrityScope::kManifestOnly);
    std::string whole = Check(IntegrityScope::kWholePackage);
    if (c.manifest_only.empty()) {
      EXPECT_EQ(manifest_only, "");
    } else {
      // A prefix is enough because messages such as "open <path>" may go on with the system's own
      // reason.
      EXPECT_THAT(manifest_only, StartsWith(c.manifest_only));
    }
    EXPECT_THAT(whole, StartsWith(c.whole_package));
    // Every string starts with "", so a case with an empty whole_package would pass the line above
    // whatever happened. This makes each case prove that the whole-package check fails.
    EXPECT_FALSE(whole.empty());
  }
  // This file lies beside the temporary folder, not in it, so emptying that folder does not remove
  // it.
  fs::remove(dir.parent_path() / (dir.filename().string() + "-outside"));
}

TEST_F(IntegrityTest, ReportsTheFirstFailingFileInWalkOrder) {
  const fs::path dir = dir_.path();
  // Enough files that several workers hash at once; "a/..." is walked before "a.txt".
  for (int i = 0; i < 60; ++i) {
    // The two-digit number makes byte order equal to number order: f09 comes before f10, and f17
    // before f50.
    support::WriteText(dir / fmt::format("data/f{:02}.bin", i), std::string(5000 + i, 'd'));
  }
  support::WriteText(dir / "a/z.txt", "z");
  support::WriteText(dir / "a.txt", "a");
  support::SignFolder(dir, vendor_);

  // Two files are damaged, and the earlier one, f17, must be reported even when another worker
  // finds f50 first.
  support::WriteText(dir / "data/f50.bin", "changed");
  support::WriteText(dir / "data/f17.bin", "changed");
  // Thread timing differs between runs, so one correct answer would prove little.
  for (int run = 0; run < 5; ++run) {
    EXPECT_EQ(Check(IntegrityScope::kWholePackage), Changed(dir, "data/f17.bin"));
  }
  // Missing files are looked for only after the hashing has finished. "a.txt" precedes
  // "data/f17.bin" in the walk, so it must displace the failure already found there.
  fs::remove(dir / "a.txt");
  EXPECT_THAT(Check(IntegrityScope::kWholePackage), StartsWith(FileFailure(dir, "a.txt")));
  // Paths are compared by component: "a" is less than "a.txt", so a/z.txt now comes first.
  // Comparing whole strings would give the opposite, since '.' sorts before '/'.
  support::WriteText(dir / "a/z.txt", "changed");
  EXPECT_EQ(Check(IntegrityScope::kWholePackage), Changed(dir, "a/z.txt"));
}

TEST_F(IntegrityTest, UnreadableFolderFailsTheWalk) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
  // The manifest-only check never lists folders and still passes. The walk stops here, and because
  // it is incomplete the search for missing files is left out, so disk.bin is not reported as
  // missing.
  fs::permissions(dir_ / "elements/ivra", fs::perms::none);
  EXPECT_EQ(Check(IntegrityScope::kManifestOnly), "");
  EXPECT_THAT(Check(IntegrityScope::kWholePackage),
              HasSubstr("open " + (dir_ / "elements/ivra").string()));
}

TEST_F(IntegrityTest, EachStrengthPassesOncePerProcess) {
  const fs::path dir = dir_.path();
  // Kept so that the exact bytes can be put back later, which makes the digest match again without
  // a new signature.
  const std::string yaml = support::ReadText(dir / "manifest.yaml");

  // A failure is not remembered: the next call checks again.
  support::WriteText(dir / "manifest.yaml", "changed");
  EXPECT_THAT(ErrorOf([&] { ValidateIntegrityAndSignatureManifestOnlyOperation(dir); }),
              StartsWith(FileFailure(dir, "manifest.yaml")));
  support::WriteText(dir / "manifest.yaml", yaml);
  // This success sets the flag that the next step relies on.
  EXPECT_EQ(ErrorOf([&] { ValidateIntegrityAndSignatureManifestOnlyOperation(dir); }), "");

  // Once passed, the manifest-only check is not run again...
  support::WriteText(dir / "manifest.yaml", "changed again");
  EXPECT_EQ(ErrorOf([&] { ValidateIntegrityAndSignatureManifestOnlyOperation(dir); }), "");
  // ... but the whole-package check has a flag of its own.
  EXPECT_THAT(ErrorOf([&] { ValidateIntegrityAndSignature(dir); }),
              StartsWith(FileFailure(dir, "manifest.yaml")));
  support::WriteText(dir / "manifest.yaml", yaml);
  EXPECT_EQ(ErrorOf([&] { ValidateIntegrityAndSignature(dir); }), "");
  // A check that really ran would fail without this file, so the empty error below shows that the
  // remembered pass was used.
  fs::remove(dir / "certificate.pem");
  EXPECT_EQ(ErrorOf([&] { ValidateIntegrityAndSignature(dir); }), "");
}

// Works in `dir` as the add-on folder for the lifetime of the object.
struct InAddOnFolder {
  explicit InAddOnFolder(const fs::path& dir) {
    fs::current_path(dir);
    // The folder found earlier is cached, so changing the working directory has no effect on the
    // lookup until the cache is dropped.
    detail::ResetFolderCache();
  }
  // Runs at the end of the test body, before the fixture removes the temporary folder, so the
  // process does not stay in a deleted directory.
  ~InAddOnFolder() {
    fs::current_path(saved);
    detail::ResetFolderCache();
  }
  // Initialised before the constructor body runs, so it holds the directory from before the
  // change.
  fs::path saved = fs::current_path();
};

// An open descriptor of the file at `path` (closed with the object).
struct OpenFile {
  explicit OpenFile(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    // A failed open leaves -1, which must not be closed.
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

TEST_F(IntegrityTest, OnlyAFileOfTheVerifiedPackageWithItsListedContentPasses) {
  const fs::path dir = dir_.path();
  // CheckVerifiedFile takes no package folder and finds it through the add-on folder lookup, so
  // the test has to work inside the package.
  InAddOnFolder in_folder(dir);
  const fs::path action = dir / "actions/pre-create";

  // The whole-package check runs first when it has not passed yet.
  EXPECT_EQ(ErrorOf([&] { CheckVerifiedFile(action, OpenFile(action).fd); }), "");

  // Opened before it was rewritten in place: the content read is what is checked.
  OpenFile opened(action);
  support::WriteText(action, "#!/bin/sh\necho replaced\n");
  // The whole-package check has already passed and is not repeated, so this failure comes from
  // hashing the descriptor against the digest remembered from that check.
  EXPECT_EQ(ErrorOf([&] { CheckVerifiedFile(action, opened.fd); }),
            Changed(dir, "actions/pre-create"));
  // Added after the check, or outside the add-on: not a file of the verified package.
  support::WriteText(dir / "actions/late", "x");
  fs::path outside = dir.parent_path() / (dir.filename().string() + "-other");
  support::WriteText(outside, "x");
  // The late file is below the folder but absent from the remembered digests. The other one has a
  // relative path starting with "..", so it is refused without a lookup. Both get the same reason.
  for (const fs::path& path : {dir / "actions/late", outside}) {
    EXPECT_EQ(ErrorOf([&] { CheckVerifiedFile(path, OpenFile(path).fd); }),
              kPrefix + path.string() + ": : not a file of the verified add-on package");
  }
  fs::remove(outside);
}

TEST_F(IntegrityTest, FindsTheAddOnFolderItself) {
  InAddOnFolder in_folder(dir_.path());
  EXPECT_EQ(ErrorOf([] { ValidateIntegrityAndSignatureManifestOnlyOperation(); }), "");
  // The manifest-only pass above sets a separate flag, so this call still runs the full check.
  EXPECT_EQ(ErrorOf([] { ValidateIntegrityAndSignature(); }), "");
}

}  // namespace
}  // namespace zandrel::solution
