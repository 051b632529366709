// Times the whole-package integrity check against `openssl dgst -sha256` over the same files.
//
//   package_hash_bench [--files N] [--total-mib M] [--dir FOLDER] [--measure-only]
//
// Without --dir the package is built in a temporary folder and removed afterwards. With --dir it
// is built there (unless --measure-only, which times an existing signed package) and kept.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "solution/integrity.hpp"
#include "tests/support/package_signer.hpp"

namespace {

namespace fs = std::filesystem;
namespace support = zandrel::tests::support;
using Clock = std::chrono::steady_clock;

struct Options {
  int files = 8;
  long total_mib = 1024;
  std::optional<fs::path> dir;
  bool measure_only = false;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the value after the current option and moves i onto it, so the loop does not read the
    // value as an option. For "--files 4" at i = 1 it returns argv[2] and leaves i at 2; the loop
    // goes on at 3.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
      return argv[++i];
    };
    if (a == "--files") {
      o.files = std::stoi(next());
    } else if (a == "--total-mib") {
      o.total_mib = std::stol(next());
    } else if (a == "--dir") {
      o.dir = fs::path(next());
    } else if (a == "--measure-only") {
      o.measure_only = true;
    } else {
      throw std::runtime_error("unknown option " + a);
    }
  }
  // WriteFiles divides by the number of files, so zero must not get past here.
  if (o.files < 1 || o.total_mib < 1) throw std::runtime_error("files and size must be positive");
  return o;
}

// Files of equal size with cheap pseudo-random content (the digest speed does not depend on it).
std::vector<fs::path> WriteFiles(const fs::path& dir, int files, long total_mib) {
  const size_t chunk = 1 << 20;
  std::vector<char> buffer(chunk);
  // The state must not start at zero: the shift and xor steps below turn zero into zero, and every
  // file would hold only zero bytes.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  std::vector<fs::path> paths;
  const long per_file = total_mib / files;
  for (int f = 0; f < files; ++f) {
    fs::path rel = fmt::format("elements/e{}/payload-{:02}.bin", f % 3, f);
    fs::create_directories((dir / rel).parent_path());
    std::ofstream out(dir / rel, std::ios::binary);
    // The last file also takes the remainder of the division, so the sizes add up to total_mib:
    // 1024 MiB in 3 files gives 341, 341 and 342.
    long mib = per_file + (f == files - 1 ? total_mib % files : 0);
    for (long m = 0; m < mib; ++m) {
      for (size_t i = 0; i < chunk; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(buffer.data() + i, &x, 8);
      }
      out.write(buffer.data(), static_cast<std::streamsize>(chunk));
    }
    if (!out) throw std::runtime_error("cannot write " + (dir / rel).string());
    paths.push_back(dir / rel);
  }
  support::WriteText(dir / "manifest.yaml", "name: bench\nvendor: bench\nversion: 1.0.0\n");
  paths.push_back(dir / "manifest.yaml");
  return paths;
}

// Lists what both sides are measured on. Files named manifest.mf or certificate.pem are left out
// at any depth. Reading the folder, not the list from WriteFiles, lets --measure-only work on a
// package built earlier.
std::vector<fs::path> PackageFiles(const fs::path& dir) {
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (e.is_regular_file() && name != "manifest.mf" && name != "certificate.pem") {
      paths.push_back(e.path());
    }
  }
  return paths;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The value is a high-water mark that never falls, and it leaves out child processes such as
// openssl.
long MaxRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int Run(const Options& o) {
  // Declared at function level so that the temporary folder outlives both passes.
  std::optional<support::TempFolder> temp;
  fs::path dir;
  if (o.dir) {
    dir = *o.dir;
    fs::create_directories(dir);
  } else {
    temp.emplace();
    dir = temp->path() / "package";
  }

  if (!o.measure_only) {
    fmt::print("building a package of {} files, {} MiB in {}\n", o.files, o.total_mib,
               dir.string());
    WriteFiles(dir, o.files, o.total_mib);
    // Signing comes after the last payload file and the manifest are written, so the signer finds
    // the folder complete.
    support::SignFolder(
        dir, support::MakeChain(support::KeyKind::kEcdsa, support::ChainKind::kSelfSigned));
  }
  std::vector<fs::path> files = PackageFiles(dir);
  uintmax_t bytes = 0;
  for (const auto& f : files) bytes += fs::file_size(f);
  const double mib = static_cast<double>(bytes) / (1 << 20);

  // One openssl process gets all files, so its start-up cost counts once per pass. The paths go
  // through a shell and are quoted for it; the digests are thrown away.
  std::string command = "openssl dgst -sha256";
  for (const auto& f : files) command += " " + support::ShellQuote(f.string());
  command += " > /dev/null";

  // The first pass of each reads the files into the page cache when they are not there yet.
  for (int pass = 1; pass <= 2; ++pass) {
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl dgst failed");
    double openssl_s = Seconds(Clock::now() - start);

    // Read after openssl and right before the check, so a rise between the two readings comes from
    // the check. In pass 2 the first reading already includes the peak of pass 1, so equal figures
    // there mean that no new peak was reached.
    long rss_before = MaxRssKib();
    start = Clock::now();
    zandrel::solution::CheckPackageIntegrity(dir, zandrel::solution::IntegrityScope::kWholePackage);
    double ours_s = Seconds(Clock::now() - start);
    long rss_after = MaxRssKib();

    fmt::print("pass {}: {} files, {:.0f} MiB\n", pass, files.size(), mib);
    fmt::print("  openssl dgst -sha256   {:7.3f} s  {:8.1f} MiB/s\n", openssl_s, mib / openssl_s);
    // The factor is openssl's time divided by ours, so above 1 the check is faster: 2.0 s against
    // 1.6 s prints x1.25. Both rates use the same total size.
    fmt::print("  whole-package check    {:7.3f} s  {:8.1f} MiB/s  (x{:.2f})\n", ours_s,
               mib / ours_s, openssl_s / ours_s);
    fmt::print("  peak memory of this process: {} KiB before the check, {} KiB after\n", rss_before,
               rss_after);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(Parse(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "package_hash_bench: " << e.what() << "\n";
    return 1;
  }
}
