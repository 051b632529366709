// Integrity of the local add-on package: certificate.pem carries the vendor's signature over
// manifest.mf, and manifest.mf the SHA-256 of every file of the package.
//
// The commands call the once-per-process forms, which find the add-on folder themselves:
//   solution::ValidateIntegrityAndSignatureManifestOnlyOperation();  // when realize steps start
//   solution::ValidateIntegrityAndSignature();  // before actions or deliverables are used
#pragma once

#include <filesystem>
#include <vector>

namespace zandrel::solution {

enum class IntegrityScope {
  kManifestOnly,  // the signature, and the digest of manifest.yaml
  kWholePackage,  // the signature, and every file of the folder against manifest.mf
};

// Runs the check on `folder` every time. Throws the reader's or the verifier's error when
// certificate.pem or manifest.mf cannot be used, and "vendor certificate validation failed for
// file <path>: " for a bad signature (path "manifest.mf") or for the first file, in walk order,
// that is unreadable, unlisted, altered, not a regular file, a symbolic link (a package holds
// none, wherever it stands) or listed but missing.
void CheckPackageIntegrity(const std::filesystem::path& folder, IntegrityScope scope);

// Checks the signature, then each of `files` (paths in `folder`, or relative to it) against
// manifest.mf, with the failures of CheckPackageIntegrity: for the files a command reads from
// the package and passes on.
void CheckPackageFiles(const std::filesystem::path& folder,
                       const std::vector<std::filesystem::path>& files);

// The manifest-only check, at most once per process: returns at once after a success; a failure
// leaves it to be run again on the next call. Without a folder, the add-on folder is found first
// (its error is thrown unchanged).
void ValidateIntegrityAndSignatureManifestOnlyOperation();
void ValidateIntegrityAndSignatureManifestOnlyOperation(const std::filesystem::path& folder);

// The whole-package check, at most once per process, independent of the manifest-only one.
void ValidateIntegrityAndSignature();
void ValidateIntegrityAndSignature(const std::filesystem::path& folder);

// Checks that the open file `fd`, found at `path` below the add-on folder, is a file of the
// package that the whole-package check verified: its content has the digest manifest.mf lists
// for it. Runs the whole-package check first when it has not passed in this process. Throws that
// check's failure, or "vendor certificate validation failed for file <path>: " (outside the
// add-on folder, unlisted, unreadable or altered).
void CheckVerifiedFile(const std::filesystem::path& path, int fd);

namespace detail {
// Forget that the checks passed (tests only).
void ResetIntegrityFlags();
}  // namespace detail

}  // namespace zandrel::solution
