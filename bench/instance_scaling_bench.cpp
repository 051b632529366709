// How `create instance` and `delete instance` scale with the number of elements: add-ons of N
// role elements against the simulator, every request held `latency` milliseconds. For each N it
// counts the requests the simulator received (its journal), times the run and takes the peak
// memory of the zandrel process.
//
//   bench_instance_scaling [--latency-ms 20] [--sizes 1,10,50]
//
// Targets: requests grow linearly in N (the same number per element between every two sizes),
// at most a fixed number plus a number per element for each command (printed beside the
// figures), wall time near requests x latency (role elements are made one after another), peak
// memory flat (the largest at most 1.5 times the smallest).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/addon_fixture.hpp"
#include "tests/support/package_signer.hpp"

namespace {

using namespace zandrel;
using tests::support::AddonFixture;
using tests::support::ProcessResult;

struct Figures {
  int elements = 0;
  std::string command;
  int64_t requests = 0;
  std::map<std::string, int64_t> by_route;
  double wall_seconds = 0;
  double peak_mib = 0;
};

std::string Roles(int n) {
  std::string out = "elements:\n";
  for (int i = 1; i <= n; ++i) {
    out += fmt::format(
        "  - name: r{0}\n"
        "    type: role\n"
        "    spec:\n"
        "      name: Scale R{0}\n"
        "      description: Role {0} of the add-on\n"
        "      systemScope: true\n"
        "      rights: [\"Catalog: Publish\"]\n",
        i);
  }
  return out;
}

// A program that runs zandrel under /usr/bin/time, which writes the peak resident size (KiB)
// of zandrel to `rss_file`.
std::string WriteMeasuringWrapper(const std::filesystem::path& dir, const std::string& rss_file) {
  std::filesystem::path script = dir / "measured-zandrel";
  std::ofstream out(script);
  out << "#!/bin/sh\nexec /usr/bin/time -q -f %M -o '" << rss_file << "' '" << ZANDREL_BIN
      << "' \"$@\"\n";
  out.close();
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script.string();
}

Figures Measure(AddonFixture& env, const std::string& rss_file, int n, const std::string& verb,
                bool journal) {
  env.control().ClearJournal();
  tests::support::RunOptions options;
  options.timeout = std::chrono::minutes(10);
  auto start = std::chrono::steady_clock::now();
  ProcessResult r =
      env.Run({verb, "instance", "--name", "scale", "--encryption-key", "k-0815"}, options);
  auto end = std::chrono::steady_clock::now();
  if (r.exit_code != 0) {
    throw std::runtime_error(fmt::format("{} instance with {} elements failed ({}):\n{}\n{}", verb,
                                         n, r.exit_code, r.out, r.err));
  }
  Figures f;
  f.elements = n;
  f.command = verb + " instance";
  f.wall_seconds = std::chrono::duration<double>(end - start).count();
  for (const auto& entry : env.control().Journal()) {
    if (journal) {
      std::cerr << fmt::format("  {} N={}: {} {}?{}\n", verb, n, entry.value("method", ""),
                               entry.value("path", ""), entry.value("query", ""));
    }
    ++f.requests;
    ++f.by_route[entry.value("route", std::string("unknown"))];
  }
  std::ifstream rss(rss_file);
  double kib = 0;
  rss >> kib;
  f.peak_mib = kib / 1024.0;
  return f;
}

// The most requests a command may send: `fixed` plus `per_element` for each role element.
struct Target {
  double fixed;
  double per_element;
};

const std::map<std::string, Target>& Targets() {
  static const std::map<std::string, Target> targets = {
      {"create instance", {70, 18}},
      {"delete instance", {40, 12}},
  };
  return targets;
}

std::vector<int> ParseSizes(const std::string& text) {
  std::vector<int> sizes;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) sizes.push_back(std::stoi(item));
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  int latency_ms = 20;
  std::vector<int> sizes = {1, 10, 50};
  bool verbose = false;
  bool journal = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--latency-ms" && i + 1 < argc) {
      latency_ms = std::stoi(argv[++i]);
    } else if (a == "--sizes" && i + 1 < argc) {
      sizes = ParseSizes(argv[++i]);
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--journal") {
      journal = true;
    } else {
      std::cerr << "usage: bench_instance_scaling [--latency-ms N] [--sizes 1,10,50] [--verbose]\n"
                   "                              [--journal]\n"
                   "  Requests (from the simulator's journal), wall time and peak memory of\n"
                   "  `create instance` and `delete instance` for add-ons of N role elements,\n"
                   "  every request delayed by the latency. --verbose counts the requests by\n"
                   "  route, --journal lists them in order.\n";
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  std::sort(sizes.begin(), sizes.end());

  std::vector<Figures> all;
  try {
    for (int n : sizes) {
      tests::support::TempFolder scratch;
      std::string rss_file = (scratch.path() / "rss").string();
      tests::support::AddonFixtureOptions options;
      options.addon.manifest_extra =
          "description: Scaling.\n" + std::string(tests::support::kDefaultAddonInputs) + Roles(n);
      AddonFixture env(WriteMeasuringWrapper(scratch.path(), rss_file), options);
      env.TrustVendor();
      // Every request of the runs waits the latency first; the control API is never delayed.
      env.control().AddFault(
          {{"method", "*"}, {"path", ".*"}, {"count", 1000000000}, {"delay_ms", latency_ms}});
      for (const std::string verb : {"create", "delete"}) {
        all.push_back(Measure(env, rss_file, n, verb, journal));
        if (verbose) {
          for (const auto& [route, count] : all.back().by_route) {
            std::cerr << fmt::format("  {} N={}: {:4} {}\n", verb, n, count, route);
          }
        }
      }
      env.control().ClearFaults();
    }
  } catch (const std::exception& e) {
    std::cerr << "bench_instance_scaling: " << e.what() << "\n";
    return 1;
  }

  std::cout << fmt::format("latency per request: {} ms; load average: ", latency_ms);
  std::ifstream("/proc/loadavg") >> std::cout.rdbuf();
  std::cout << fmt::format("{:<16} {:>4} {:>9} {:>12} {:>10} {:>14} {:>10}\n", "command", "N",
                           "requests", "per element", "wall (s)", "req x lat (s)", "peak MiB");
  bool ok = true;
  for (const std::string command : {"create instance", "delete instance"}) {
    std::vector<const Figures*> rows;
    for (const auto& f : all) {
      if (f.command == command) rows.push_back(&f);
    }
    std::vector<double> slopes;
    double min_mib = 1e18, max_mib = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const Figures& f = *rows[i];
      std::string slope = "-";
      if (i > 0) {
        double s = static_cast<double>(f.requests - rows[i - 1]->requests) /
                   (f.elements - rows[i - 1]->elements);
        slopes.push_back(s);
        slope = fmt::format("{:.2f}", s);
      }
      min_mib = std::min(min_mib, f.peak_mib);
      max_mib = std::max(max_mib, f.peak_mib);
      std::cout << fmt::format("{:<16} {:>4} {:>9} {:>12} {:>10.2f} {:>14.2f} {:>10.1f}\n", command,
                               f.elements, f.requests, slope, f.wall_seconds,
                               f.requests * latency_ms / 1000.0, f.peak_mib);
    }
    if (!slopes.empty()) {
      auto [lo, hi] = std::minmax_element(slopes.begin(), slopes.end());
      bool linear = *hi - *lo <= 0.5;
      bool flat = max_mib <= 1.5 * min_mib;
      // What the smallest add-on costs beyond its elements.
      double fixed = static_cast<double>(rows.front()->requests) - *hi * rows.front()->elements;
      double ratio = 0;
      for (const Figures* f : rows) {
        ratio = std::max(ratio, f->wall_seconds / (f->requests * latency_ms / 1000.0));
      }
      const Target& target = Targets().at(command);
      bool within = fixed <= target.fixed && *hi <= target.per_element;
      std::cout << fmt::format(
          "{}: {:.1f} fixed + {:.2f} per element (target at most {:.0f} + {:.0f}: {}){}; "
          "wall / (requests x latency) at most {:.2f}; memory {}\n",
          command, fixed, *hi, target.fixed, target.per_element, within ? "met" : "NOT met",
          linear ? " (linear)" : " (NOT linear)", ratio, flat ? "flat" : "NOT flat");
      ok = ok && linear && flat && within;
    }
  }
  return ok ? 0 : 1;
}
