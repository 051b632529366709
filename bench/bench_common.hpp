// Shared parts of the client benchmarks: a simulator child process with a user, and a client.
#pragma once

#include <chrono>
#include <string>

#include "osn/client.hpp"
#include "tests/support/sim_launcher.hpp"

namespace zandrel::bench {

inline constexpr const char* kUser = "bench";

// The simulator program with the benchmark user, whose password is made at start.
struct BenchSim {
  BenchSim();
  std::string password;
  tests::support::SimProcess sim;
};

osn::ClientPtr ConnectClient(BenchSim& sim);

double Seconds(std::chrono::steady_clock::duration d);

// Peak resident memory of this process, in MiB.
double PeakMemoryMiB();

}  // namespace zandrel::bench
