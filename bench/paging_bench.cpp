// Paged reads in parallel: a typed query of 10 pages with 50 ms of latency added to every
// request should take about two round trips (page 1, then the other nine at once), not ten.
//
//   bench_paging [--latency-ms N]
#include <iostream>

#include <fmt/format.h>

#include "bench_common.hpp"
#include "osn/paging.hpp"

int main(int argc, char** argv) {
  using namespace zandrel;
  int latency = 50;
  if (argc == 3 && std::string(argv[1]) == "--latency-ms") latency = std::stoi(argv[2]);
  try {
    bench::BenchSim s;
    auto& control = s.sim.Control();
    auto client = bench::ConnectClient(s);
    control.SeedQuery("vm", 10 * osn::kPageSize);

    // One page alone: the round trip with the added latency.
    control.AddFault({{"method", "GET"}, {"path", "/api/query"}, {"delay_ms", latency}});
    auto start = std::chrono::steady_clock::now();
    osn::QueryApiPage(*client, "", "vm", 1, {});
    double one = bench::Seconds(std::chrono::steady_clock::now() - start);

    control.AddFault(
        {{"method", "GET"}, {"path", "/api/query"}, {"delay_ms", latency}, {"count", 10}});
    start = std::chrono::steady_clock::now();
    auto refs = osn::QueryApiAllPages(*client, "", "vm", {});
    double all = bench::Seconds(std::chrono::steady_clock::now() - start);
    if (refs.size() != 10u * osn::kPageSize) throw std::runtime_error("items missing");

    double trips = all / one;
    std::cout << fmt::format("10 pages with {} ms latency per request\n", latency)
              << fmt::format("  one page  : {:6.1f} ms\n", one * 1000)
              << fmt::format(
                     "  all pages : {:6.1f} ms = {:.1f} round trips (target about 2, "
                     "below 3)\n",
                     all * 1000, trips);
    return trips < 3 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "bench_paging: " << e.what() << "\n";
    return 2;
  }
}
