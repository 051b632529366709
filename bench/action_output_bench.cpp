// What a misbehaving action costs the tool.
//
// 1. Standard error flooded with warning lines: `create instance` of an add-on whose action
//    prints N MB of lines to standard error and fails, against the simulator. For each N: the
//    peak memory of the zandrel process, its wall time, the console output it wrote and the
//    size of the error the server stores for the request.
//    Targets: memory flat (the largest peak at most 1.5 times the smallest), the stored error a
//    few KiB whatever N.
// 2. Properties: an action that prints N property lines, handled as a trigger does (each into
//    the instance's property bag), then the instance record written and read back as an update
//    does. CPU time for each N.
//    Target: N log N, not N squared (from the smallest N to the largest, the time grows at most
//    twice as fast as N log N does).
//
//   bench_action_output [--flood-mb 30,300] [--properties 25000,50000,100000]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "action/program.hpp"
#include "instance/instance.hpp"
#include "instance/property_bag.hpp"
#include "json/binding.hpp"
#include "tests/support/action_script.hpp"
#include "tests/support/addon_fixture.hpp"
#include "tests/support/package_signer.hpp"

namespace {

using namespace zandrel;
namespace fs = std::filesystem;
using tests::support::ActionScript;

constexpr const char* kWarning = "warning: the cache is cold, retrying with a larger buffer";

std::vector<int> ParseList(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stoi(item));
  std::sort(out.begin(), out.end());
  return out;
}

// --- 1. The flood ----------------------------------------------------------------------------

struct Flood {
  int mb = 0;
  double wall_seconds = 0;
  double peak_mib = 0;
  double console_mib = 0;
  size_t stored_error_bytes = 0;
};

// Runs zandrel under /usr/bin/time, which writes its peak resident size (KiB) to `rss`; its
// console output goes to files, whose sizes the bench reads.
std::string WriteMeasuringWrapper(const fs::path& dir) {
  fs::path script = dir / "measured-zandrel";
  std::ofstream out(script);
  out << "#!/bin/sh\nexec /usr/bin/time -q -f %M -o '" << (dir / "rss").string() << "' '"
      << ZANDREL_BIN << "' \"$@\" >'" << (dir / "out").string() << "' 2>'" << (dir / "err").string()
      << "'\n";
  out.close();
  fs::permissions(script, fs::perms::owner_all);
  return script.string();
}

Flood MeasureFlood(int mb) {
  tests::support::TempFolder scratch;
  tests::support::AddonFixtureOptions options;
  options.addon.manifest_extra =
      "description: Flood.\n"
      "triggers:\n"
      "  - event: PreCreate\n    action: flood\n"
      "elements:\n"
      "  - name: r1\n    type: role\n    spec:\n      name: Flood R1\n"
      "      description: Role\n      systemScope: true\n      rights: [\"Catalog: Publish\"]\n";
  size_t lines = static_cast<size_t>(mb) * 1024 * 1024 / (std::string(kWarning).size() + 1);
  tests::support::AddLoggingAction(options.addon, "flood",
                                   ActionScript().Lines(true, lines, kWarning).Exit(1));
  tests::support::AddonFixture env(WriteMeasuringWrapper(scratch.path()), options);
  env.TrustVendor();
  tests::support::RunOptions run;
  run.timeout = std::chrono::minutes(30);
  auto start = std::chrono::steady_clock::now();
  tests::support::ProcessResult r =
      env.Run({"create", "instance", "--name", "flood", "--encryption-key", "k-0815"}, run);
  Flood f;
  f.mb = mb;
  f.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (r.exit_code != 1) {
    throw std::runtime_error(
        fmt::format("the flooded creation ended with {} (signal {})", r.exit_code, r.signal));
  }
  std::ifstream rss(scratch.path() / "rss");
  double kib = 0;
  rss >> kib;
  f.peak_mib = kib / 1024.0;
  f.console_mib = static_cast<double>(fs::file_size(scratch.path() / "out") +
                                      fs::file_size(scratch.path() / "err")) /
                  (1024.0 * 1024.0);
  for (const auto& e : tests::support::StoredEntities(env.control(), "solutions_add_on_request")) {
    f.stored_error_bytes = std::max(f.stored_error_bytes, e["entity"].value("error", "").size());
  }
  return f;
}

// --- 2. Properties -----------------------------------------------------------------------------

struct Properties {
  int count = 0;
  double cpu_seconds = 0;
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Properties MeasureProperties(int count) {
  tests::support::TempFolder scratch;
  fs::path dir = scratch.path() / "props";
  tests::support::InstallScriptedAction(dir, ActionScript().Props(static_cast<size_t>(count), "p"));
  instance::Instance record;
  instance::PropertyBagPtr bag = record.NewPropertyBag();
  action::Program program(dir.string());
  program.CheckExecutable = nullptr;  // a folder of the bench, not a verified package
  program.OnProperty = [&](const std::string& name, const json::Json& value, bool) {
    bag->Set(name, value);
  };
  double start = CpuSeconds();
  if (auto err = program.Execute(json::Json::object(), 0)) throw *err;
  // The instance entity is written whole after the run and read back by the next update.
  std::string text = json::Marshal(record);
  instance::Instance read;
  json::Unmarshal(text, read);
  Properties p;
  p.count = count;
  p.cpu_seconds = CpuSeconds() - start;
  if (read.properties->size() != static_cast<size_t>(count)) {
    throw std::runtime_error("properties were lost");
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> flood_mb = {30, 300};
  std::vector<int> property_counts = {25000, 50000, 100000};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--flood-mb" && i + 1 < argc) {
      flood_mb = ParseList(argv[++i]);
    } else if (a == "--properties" && i + 1 < argc) {
      property_counts = ParseList(argv[++i]);
    } else {
      std::cerr << "usage: bench_action_output [--flood-mb 30,300] "
                   "[--properties 25000,50000,100000]\n"
                   "  Peak memory of `create instance` whose action floods standard error, and\n"
                   "  the CPU time of an action that sets many properties.\n";
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }

  bool ok = true;
  try {
    std::vector<Flood> floods;
    for (int mb : flood_mb) floods.push_back(MeasureFlood(mb));
    std::cout << fmt::format("{:>10} {:>10} {:>10} {:>12} {:>14}\n", "stderr MB", "wall (s)",
                             "peak MiB", "console MiB", "stored error");
    double lo = 1e18, hi = 0;
    size_t largest_error = 0;
    for (const auto& f : floods) {
      std::cout << fmt::format("{:>10} {:>10.1f} {:>10.1f} {:>12.1f} {:>12} B\n", f.mb,
                               f.wall_seconds, f.peak_mib, f.console_mib, f.stored_error_bytes);
      lo = std::min(lo, f.peak_mib);
      hi = std::max(hi, f.peak_mib);
      largest_error = std::max(largest_error, f.stored_error_bytes);
    }
    bool flat = hi <= 1.5 * lo;
    bool small = largest_error <= 32 * 1024;
    std::cout << fmt::format(
        "flood: peak memory {} (target: flat, largest <= 1.5 x smallest); "
        "stored error {} B {} (target: a few KiB)\n\n",
        flat ? "flat" : "NOT flat", largest_error, small ? "bounded" : "NOT bounded");
    ok = ok && flat && small;

    std::vector<Properties> props;
    for (int n : property_counts) props.push_back(MeasureProperties(n));
    std::cout << fmt::format("{:>12} {:>10} {:>16}\n", "properties", "CPU (s)", "us per property");
    for (const auto& p : props) {
      std::cout << fmt::format("{:>12} {:>10.2f} {:>16.2f}\n", p.count, p.cpu_seconds,
                               p.cpu_seconds * 1e6 / p.count);
    }
    if (props.size() >= 2) {
      const Properties& a = props.front();
      const Properties& b = props.back();
      double n_log_n = (b.count * std::log(b.count)) / (a.count * std::log(a.count));
      double squared =
          static_cast<double>(b.count) * b.count / (static_cast<double>(a.count) * a.count);
      double grew = b.cpu_seconds / std::max(a.cpu_seconds, 1e-6);
      bool fits = grew <= 2 * n_log_n;
      std::cout << fmt::format(
          "properties: time grew {:.1f}x from {} to {} (N log N: {:.1f}x, N squared: {:.1f}x): "
          "{}\n",
          grew, a.count, b.count, n_log_n, squared, fits ? "N log N" : "NOT N log N");
      ok = ok && fits;
    }
  } catch (const std::exception& e) {
    std::cerr << "bench_action_output: " << e.what() << "\n";
    return 1;
  }
  return ok ? 0 : 1;
}
