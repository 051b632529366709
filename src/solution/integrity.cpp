#include "solution/integrity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <streambuf>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "crypto/hash.hpp"
#include "crypto/manifest_mf.hpp"
#include "crypto/verifier.hpp"
#include "errors/errors.hpp"
#include "solution/folder.hpp"
#include "utils/background.hpp"

namespace zandrel::solution {

namespace {

namespace fs = std::filesystem;

constexpr char kManifestMf[] = "manifest.mf";
constexpr char kCertificatePem[] = "certificate.pem";
constexpr char kManifestYaml[] = "manifest.yaml";
// Hashing is I/O-bound; a few readers keep a disk busy without flooding it.
constexpr unsigned kMaxHashWorkers = 8;

std::atomic<bool> g_manifest_only_validated{false};
std::atomic<bool> g_all_validated{false};

// What the whole-package check verified: the folder and the digests of its signed manifest.mf.
struct VerifiedPackage {
  std::mutex mu;
  fs::path folder;
  crypto::ManifestMf digests;
};

VerifiedPackage& Verified() {
  static VerifiedPackage verified;
  return verified;
}

constexpr char kSymbolicLink[] = "symbolic links are not allowed in an add-on package";

std::string FailureMessage(const std::string& file) {
  return fmt::format("vendor certificate validation failed for file {}: ", file);
}

// The failures that have no error of their own say why after the message.
constexpr char kNotListed[] =
    "not listed in manifest.mf, the signed digest list of the package: remove the file from the "
    "add-on folder, or sign the package again with it";
constexpr char kDigestDiffers[] =
    "its SHA-256 digest differs from the one manifest.mf lists: the file was changed after the "
    "package was signed";

// Relative package paths ("/" separators) in the order of a depth-first walk that visits the
// names of each folder sorted byte by byte: "a/x" comes before "a.txt".
bool WalkOrderLess(const std::string& a, const std::string& b) {
  size_t i = 0;
  size_t j = 0;
  for (;;) {
    if (i >= a.size() || j >= b.size()) return i >= a.size() && j < b.size();
    size_t ea = std::min(a.find('/', i), a.size());
    size_t eb = std::min(b.find('/', j), b.size());
    std::string_view ca(a.data() + i, ea - i);
    std::string_view cb(b.data() + j, eb - j);
    if (ca != cb) return ca < cb;
    i = ea + 1;
    j = eb + 1;
  }
}

// Checks one file of the package against its listed digest; throws the failure.
void CheckFile(const fs::path& folder, const std::string& relative,
               const crypto::ManifestMf& digests, crypto::Hash& hash) {
  const std::string joined = (folder / relative).string();
  crypto::Bytes digest;
  try {
    struct stat st {};
    if (::lstat(joined.c_str(), &st) == 0) {
      // A link would make the file checked other than the file used later. Never open what is
      // not a plain file: a pipe would block the check.
      if (S_ISLNK(st.st_mode)) throw errors::New(kSymbolicLink);
      if (S_ISDIR(st.st_mode)) throw errors::New("is a folder");
      if (!S_ISREG(st.st_mode)) throw errors::New("not a regular file");
    }
    hash.Reset();
    hash.AddFiles({joined});
    digest = hash.Sum();
  } catch (const std::exception& e) {
    throw errors::Wrap(e, {FailureMessage(joined)});
  }
  auto it = digests.entries.find(relative);
  if (it == digests.entries.end()) throw errors::New(FailureMessage(joined) + kNotListed);
  if (it->second != digest) throw errors::New(FailureMessage(joined) + kDigestDiffers);
}

bool IsSkipped(std::string_view base_name) {
  return base_name == kManifestMf || base_name == kCertificatePem;
}

struct WalkResult {
  std::vector<std::string> files;  // in walk order
  // The first folder that could not be read, and why; the walk stopped there.
  std::string failed_folder;
  std::exception_ptr failure;
};

// Walks `relative` below `folder` depth first, names sorted; links are not followed into
// folders. Returns false when a folder could not be read.
bool Walk(const fs::path& folder, const std::string& relative, WalkResult& result) {
  const fs::path dir = relative.empty() ? folder : folder / relative;
  struct Entry {
    std::string name;
    bool is_dir;   // a real folder, not a link to one
    bool is_link;  // refused wherever it stands, even under a name the check skips
    bool operator<(const Entry& o) const { return name < o.name; }
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    fs::file_type type = it->symlink_status(type_ec).type();
    entries.push_back({it->path().filename().string(), type == fs::file_type::directory,
                       type == fs::file_type::symlink});
  }
  if (ec) {
    result.failed_folder = relative;
    result.failure =
        std::make_exception_ptr(errors::Wrap(std::system_error(ec, "open " + dir.string())));
    return false;
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_dir, is_link] : entries) {
    std::string rel = relative.empty() ? name : relative + "/" + name;
    if (is_dir) {
      if (!Walk(folder, rel, result)) return false;
      continue;
    }
    if (IsSkipped(name) && !is_link) continue;
    result.files.push_back(std::move(rel));
  }
  return true;
}

// Checks the files in parallel and returns the index of the first failing one in list order
// (or files.size()), with its error in `failure`.
size_t CheckFilesInParallel(const fs::path& folder, const std::vector<std::string>& files,
                            const crypto::ManifestMf& digests, std::exception_ptr& failure) {
  std::vector<std::exception_ptr> errors_by_file(files.size());
  std::atomic<size_t> next{0};
  std::atomic<size_t> first_failure{std::numeric_limits<size_t>::max()};

  // Files are taken in list order, and a worker stops only past a known failure, so every file
  // before the first failure is checked.
  auto work = [&] {
    auto hash = crypto::NewHash();
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= files.size() || i > first_failure.load()) return;
      try {
        CheckFile(folder, files[i], digests, *hash);
      } catch (...) {
        errors_by_file[i] = std::current_exception();
        size_t seen = first_failure.load();
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };

  unsigned workers = std::max(1u, std::min(std::thread::hardware_concurrency(), kMaxHashWorkers));
  workers = static_cast<unsigned>(std::min<size_t>(workers, files.size()));
  std::vector<std::thread> threads;
  for (unsigned w = 1; w < workers; ++w) {
    try {
      threads.push_back(utils::StartBackground([&work] {
        try {
          work();
        } catch (...) {
          // Only the hash set-up can throw here; the calling thread still checks every file.
        }
      }));
    } catch (const std::system_error&) {
      break;  // fewer workers; the calling thread takes the rest
    }
  }
  std::exception_ptr own_failure;
  try {
    work();
  } catch (...) {
    own_failure = std::current_exception();
  }
  for (auto& t : threads) t.join();
  if (own_failure) std::rethrow_exception(own_failure);

  size_t index = first_failure.load();
  if (index < files.size()) {
    failure = errors_by_file[index];
    return index;
  }
  return files.size();
}

void CheckWholePackage(const fs::path& folder, const crypto::ManifestMf& digests) {
  WalkResult walk;
  bool complete = Walk(folder, "", walk);

  std::exception_ptr failure;
  size_t index = CheckFilesInParallel(folder, walk.files, digests, failure);
  std::string failed_at = index < walk.files.size() ? walk.files[index] : std::string();

  auto consider = [&](const std::string& at, std::exception_ptr error) {
    if (!failure || WalkOrderLess(at, failed_at)) {
      failure = std::move(error);
      failed_at = at;
    }
  };
  if (!complete) {
    consider(walk.failed_folder, walk.failure);
  } else {
    // Every listed file must be in the folder.
    std::set<std::string> present(walk.files.begin(), walk.files.end());
    for (const auto& [name, digest] : digests.entries) {
      if (present.count(name) != 0) continue;
      std::string_view base = name;
      if (size_t slash = base.rfind('/'); slash != std::string_view::npos) {
        base.remove_prefix(slash + 1);
      }
      if (IsSkipped(base)) continue;
      consider(name, std::make_exception_ptr(errors::Wrap(
                         errors::New("listed in manifest.mf but missing from the add-on folder"),
                         {FailureMessage((folder / name).string())})));
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

namespace {

// manifest.mf, once certificate.pem's signature over it has been verified.
crypto::ManifestMf LoadSignedDigests(const std::filesystem::path& folder) {
  for (const char* name : {kCertificatePem, kManifestMf}) {
    struct stat st {};
    if (::lstat((folder / name).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw errors::Wrap(errors::New(kSymbolicLink), {FailureMessage(name)});
    }
  }
  crypto::ManifestMf signature_file;
  signature_file.Load(folder / kCertificatePem);
  auto verifier = crypto::NewVerifierFromPem(signature_file.certificate);

  try {
    auto hash = crypto::NewHash();
    hash->AddFiles({folder / kManifestMf});
    crypto::Bytes digest = hash->Sum();
    auto it = signature_file.entries.find(kManifestMf);
    crypto::Bytes signature = it != signature_file.entries.end() ? it->second : crypto::Bytes();
    verifier->Verify(signature, digest);
  } catch (const std::exception& e) {
    throw errors::Wrap(e, {FailureMessage(kManifestMf)});
  }

  crypto::ManifestMf digests;
  digests.Load(folder / kManifestMf);
  return digests;
}

}  // namespace

void CheckPackageIntegrity(const std::filesystem::path& folder, IntegrityScope scope) {
  crypto::ManifestMf digests = LoadSignedDigests(folder);
  if (scope == IntegrityScope::kManifestOnly) {
    auto hash = crypto::NewHash();
    CheckFile(folder, kManifestYaml, digests, *hash);
    return;
  }
  CheckWholePackage(folder, digests);
  VerifiedPackage& verified = Verified();
  std::lock_guard<std::mutex> lock(verified.mu);
  verified.folder = folder;
  verified.digests = std::move(digests);
}

void CheckPackageFiles(const std::filesystem::path& folder,
                       const std::vector<std::filesystem::path>& files) {
  crypto::ManifestMf digests = LoadSignedDigests(folder);
  auto hash = crypto::NewHash();
  for (const auto& file : files) {
    std::string relative = file.lexically_relative(folder).generic_string();
    if (relative.empty() || relative.starts_with("..")) relative = file.generic_string();
    CheckFile(folder, relative, digests, *hash);
  }
}

void ValidateIntegrityAndSignatureManifestOnlyOperation(const std::filesystem::path& folder) {
  if (g_manifest_only_validated.load()) return;
  CheckPackageIntegrity(folder, IntegrityScope::kManifestOnly);
  g_manifest_only_validated.store(true);
}

void ValidateIntegrityAndSignatureManifestOnlyOperation() {
  if (g_manifest_only_validated.load()) return;
  ValidateIntegrityAndSignatureManifestOnlyOperation(GetSolutionFolder());
}

void ValidateIntegrityAndSignature(const std::filesystem::path& folder) {
  if (g_all_validated.load()) return;
  CheckPackageIntegrity(folder, IntegrityScope::kWholePackage);
  g_all_validated.store(true);
}

void ValidateIntegrityAndSignature() {
  if (g_all_validated.load()) return;
  ValidateIntegrityAndSignature(GetSolutionFolder());
}

namespace {

// Reads a descriptor from its start, leaving its offset alone.
class DescriptorReader : public std::streambuf {
 public:
  explicit DescriptorReader(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    ssize_t n;
    do {
      n = ::pread(fd_, buffer_, sizeof buffer_, offset_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (n == 0) return traits_type::eof();
    offset_ += n;
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  int fd_;
  off_t offset_ = 0;
  char buffer_[64 * 1024];
};

}  // namespace

void CheckVerifiedFile(const std::filesystem::path& path, int fd) {
  ValidateIntegrityAndSignature();
  VerifiedPackage& verified = Verified();
  crypto::Bytes expected;
  bool listed = false;
  std::string relative;
  {
    std::lock_guard<std::mutex> lock(verified.mu);
    relative = path.lexically_normal()
                   .lexically_relative(verified.folder.lexically_normal())
                   .generic_string();
    if (!relative.empty() && !relative.starts_with("..") && relative != ".") {
      auto it = verified.digests.entries.find(relative);
      listed = it != verified.digests.entries.end();
      if (listed) expected = it->second;
    }
  }
  crypto::Bytes digest;
  try {
    if (!listed) throw errors::New("not a file of the verified add-on package");
    DescriptorReader reader(fd);
    std::istream in(&reader);
    in.exceptions(std::ios::badbit);
    auto hash = crypto::NewHash();
    hash->AddReaders({&in});
    digest = hash->Sum();
  } catch (const std::exception& e) {
    throw errors::Wrap(e, {FailureMessage(path.string())});
  }
  if (digest != expected) throw errors::New(FailureMessage(path.string()) + kDigestDiffers);
}

namespace detail {

void ResetIntegrityFlags() {
  g_manifest_only_validated.store(false);
  g_all_validated.store(false);
}

}  // namespace detail

}  // namespace zandrel::solution
