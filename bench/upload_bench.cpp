// Chunked upload throughput: zandrel's transfer of a file to the simulator against `curl -T` of
// the same file to the same server, in one run.
//
//   bench_upload [--size-mib N] [--runs N] [--dir PATH]
//
// Targets: at least 0.9 times curl's throughput, peak memory below 100 MiB.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "bench_common.hpp"
#include "osn/transfer.hpp"
#include "tests/support/process_runner.hpp"

namespace {

using namespace zandrel;

void WriteFile(const std::string& path, int64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int64_t left = size; left > 0;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // Cuts the last block when less than 1 MiB is left; a size of 0 never enters the loop. The
    // block is refilled on each round, so the file does not repeat one block.
    auto n = static_cast<std::streamsize>(std::min<int64_t>(left, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

// Asks the simulator for its own record of the transfer, so an upload that merely returned without
// an error does not count. Both the flag and the byte count must agree. It runs after the clock is
// read and adds nothing to the times.
void CheckComplete(tests::support::SimControl& control, const std::string& id, int64_t size) {
  auto t = control.Transfer(id);
  if (!t["complete"].get<bool>() || t["received"].get<int64_t>() != size) {
    throw std::runtime_error("the simulator did not receive the whole file: " + t.dump());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 1024;
  int runs = 2;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mib") {
      size_mib = std::stoll(argv[i + 1]);
    } else if (a == "--runs") {
      runs = std::stoi(argv[i + 1]);
    } else if (a == "--dir") {
      dir = argv[i + 1];
    } else {
      std::cerr << "usage: bench_upload [--size-mib N] [--runs N] [--dir PATH]\n";
      return 2;
    }
  }
  try {
    std::string tmpl = (dir.empty() ? std::filesystem::temp_directory_path().string() : dir) +
                       "/zandrel-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own buffer, and work
    // may be set only afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::filesystem::path work = tmpl;
    const int64_t size = size_mib * 1024 * 1024;
    const std::string file = (work / "upload.bin").string();
    WriteFile(file, size);

    // control refers to an object inside s, so s has to live as long as the measurements.
    bench::BenchSim s;
    auto& control = s.sim.Control();
    auto client = bench::ConnectClient(s)->WithLogging(false);

    // curl reads its headers from a file, so the token is not on a command line.
    const std::string headers = (work / "headers.txt").string();
    {
      // The inner block closes the stream, which puts the headers on disk before curl reads them.
      // The range names the whole file, as curl sends it in a single request.
      std::ofstream h(headers);
      h << "Authorization: Bearer " << control.NewAccessToken(bench::kUser) << "\n"
        << "Accept: application/*+json;version=" << client->ApiVersion() << "\n"
        << "Content-Type: application/*+xml;charset=utf-8\n"
        << "Content-Range: bytes 0 - " << size << " / " << size << "\n";
    }
    chmod(headers.c_str(), 0600);

    double best_ours = 1e30, best_curl = 1e30;
    for (int run = 0; run < runs; ++run) {
      // Each upload gets its own transfer, so the completeness check cannot be met by bytes from
      // an earlier run.
      auto ours = control.NewTransfer("upload.bin", size);
      auto start = std::chrono::steady_clock::now();
      osn::TransferWithProgress(*client, ours["url"], "", file);
      best_ours = std::min(best_ours, bench::Seconds(std::chrono::steady_clock::now() - start));
      CheckComplete(control, ours["id"], size);

      auto theirs = control.NewTransfer("upload.bin", size);
      tests::support::ProcessOptions curl;
      // The response body goes to /dev/null and -w prints the status code, so standard output
      // holds just the code, such as 200.
      curl.args = {"-sS",          "-o", "/dev/null",   "-w",
                   "%{http_code}", "-T", file,          "--cacert",
                   s.sim.CaFile(), "-H", "@" + headers, theirs["url"].get<std::string>()};
      curl.timeout = std::chrono::minutes(10);
      start = std::chrono::steady_clock::now();
      auto r = tests::support::RunProcess("/usr/bin/curl", curl);
      // This time includes starting the curl process, while zandrel's transfer runs inside this
      // one.
      best_curl = std::min(best_curl, bench::Seconds(std::chrono::steady_clock::now() - start));
      // Without -f curl exits with 0 even on an HTTP error status, so the code is compared as
      // well.
      if (r.exit_code != 0 || r.out != "200") {
        throw std::runtime_error("curl failed: " + r.out + " " + r.err);
      }
      CheckComplete(control, theirs["id"], size);
    }
    std::filesystem::remove_all(work);

    double mib = static_cast<double>(size_mib);
    // With equal sizes the throughput ratio is the inverse ratio of the times: curl at 1.8 s and
    // zandrel at 2.0 s give 0.90, which just meets the target.
    double ratio = best_curl / best_ours;
    // Covers this process from its start, including the writing of the test file, but not curl or
    // the simulator, which are processes of their own.
    double peak = bench::PeakMemoryMiB();
    std::cout << fmt::format("upload of {} MiB, best of {} runs\n", size_mib, runs)
              << fmt::format("  zandrel : {:8.1f} MiB/s ({:.2f} s)\n", mib / best_ours, best_ours)
              << fmt::format("  curl -T : {:8.1f} MiB/s ({:.2f} s)\n", mib / best_curl, best_curl)
              << fmt::format("  ratio   : {:8.2f} (target >= 0.90)\n", ratio)
              << fmt::format("  peak memory of zandrel: {:.1f} MiB (target < 100)\n", peak);
    // Exit code 1 means a missed target; 2 is kept for bad usage and errors.
    return ratio >= 0.9 && peak < 100 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "bench_upload: " << e.what() << "\n";
    return 2;
  }
}
