/*
 * Starts a simulator with one user and a random password and builds a client that signs in as that
 * user over loopback; two helpers give elapsed seconds and peak memory.
 */
#include "bench_common.hpp"

#include <sys/resource.h>

#include <random>

namespace zandrel::bench {
namespace {
std::string RandomPassword() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 24; ++i) out += static_cast<char>('a' + rd() % 26);
  return out;
}
}  // namespace

// The struct declares password before sim, so it is already filled when the simulator's arguments
// read it.
BenchSim::BenchSim()
    : password(RandomPassword()), sim({"--user", std::string(kUser) + "@System:" + password}) {}

osn::ClientPtr ConnectClient(BenchSim& s) {
  osn::ClientConfig config;
  config.host = "127.0.0.1";
  config.port = s.sim.Port();
  config.username = kUser;
  config.password = s.password;
  config.certificate_file = s.sim.CaFile();
  config.retry_count = 5;
  return osn::NewClient(config);
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double PeakMemoryMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

}  // namespace zandrel::bench
