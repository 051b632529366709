// The fault soak: the crash matrix's add-on created, upgraded and deleted while the server
// misbehaves at a request chosen by a seed (a storm of 503 answers, dropped connections,
// answers held for a while, 412 conflicts on writes). Every run ends in success or in a clean
// failure with one error message; after a failure the operation is finished as a user would
// and the server must end as after an undisturbed run. A failing case names its seed.
//
// A fixed set of seeds runs by default; ZANDREL_SOAK_SEEDS=N runs seeds 1..N instead.
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"
#include "tests/e2e/lifecycle_addon.hpp"

namespace zandrel::tests {
namespace {

using namespace lifecycle;

std::vector<unsigned> Seeds() {
  if (const char* n = std::getenv("ZANDREL_SOAK_SEEDS"); n && *n) {
    std::vector<unsigned> out;
    for (unsigned s = 1; s <= static_cast<unsigned>(std::stoul(n)); ++s) out.push_back(s);
    return out;
  }
  return {11, 23, 41, 43};
}

// The fault a seed picks for an operation of `requests` requests.
SimJson FaultFor(unsigned seed, Operation op, int requests, std::string& described) {
  std::mt19937 rng(seed * 3 + static_cast<unsigned>(op));
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int kind = pick(0, 3);
  SimJson fault = {{"path", "/(api|cloudapi|oauth|transfer)/.*"}};
  switch (kind) {
    case 0: {
      int storm = pick(1, 12);
      fault["status"] = 503;
      fault["count"] = storm;
      described = std::to_string(storm) + " answers 503";
      break;
    }
    case 1: {
      int drops = pick(1, 4);
      fault["drop"] = true;
      fault["count"] = drops;
      described = std::to_string(drops) + " dropped connections";
      break;
    }
    case 2: {
      int held = pick(200, 1500);
      fault["delay_ms"] = held;
      fault["count"] = pick(1, 3);
      described = "answers held " + std::to_string(held) + " ms";
      break;
    }
    default: {
      fault["method"] = "PUT";
      fault["status"] = 412;
      fault["count"] = pick(1, 3);
      described = std::to_string(fault["count"].get<int>()) + " conflicts (412) on writes";
      requests = std::max(1, requests / 4);
      break;
    }
  }
  int skip = pick(0, std::max(0, requests - 1));
  fault["skip"] = skip;
  described += " from request " + std::to_string(skip);
  return fault;
}

// The error-level messages of a run's JSON log (on either stream).
std::vector<std::string> Errors(const ProcessResult& r) {
  return support::LogMessages(r.out + "\n" + r.err, "error");
}

void Soak(Operation op) {
  // The undisturbed run and how many requests it makes.
  LifecycleEnv reference;
  reference.Before(op);
  int64_t since = reference.JournalEnd();
  ProcessResult r = reference.Run(op);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  int requests = static_cast<int>(reference.control().Journal(since).size());
  SimJson expected = reference.Normalised();

  std::vector<unsigned> seeds = Seeds();
  InParallel(seeds.size(), [&](size_t i) {
    unsigned seed = seeds[i];
    std::string described;
    SimJson fault = FaultFor(seed, op, requests, described);
    // Every failure names the seed, the operation and the fault.
    SCOPED_TRACE("fault soak seed " + std::to_string(seed) + " (" + OperationName(op) + ", " +
                 described + ")");
    LifecycleEnv env;
    env.Before(op);
    env.control().AddFault(fault);
    ProcessResult first = env.Run(op);
    env.control().ClearFaults();
    if (first.exit_code != 0) {
      // A clean failure: one error, said once.
      EXPECT_EQ(Errors(first).size(), 1u) << first.out << first.err;
      EXPECT_EQ(first.signal, 0) << first.out << first.err;
      ProcessResult again = env.Run(op);
      if (again.exit_code != 0) {
        ProcessResult retried = env.Retry();
        EXPECT_EQ(retried.exit_code, 0) << "first run:\n"
                                        << first.out << "\nrerun:\n"
                                        << again.out << "\nretry:\n"
                                        << retried.out << retried.err;
      }
    }
    env.ExpectFinished(op);
    EXPECT_EQ(Difference(expected, env.Normalised()), "") << first.out;
  });
}

TEST(FaultSoakTest, CreateUnderFaults) { Soak(Operation::kCreate); }
TEST(FaultSoakTest, UpgradeUnderFaults) { Soak(Operation::kUpgrade); }
TEST(FaultSoakTest, DeleteUnderFaults) { Soak(Operation::kDelete); }

}  // namespace
}  // namespace zandrel::tests
