// Two actors on one instance, with kills and a misbehaving server, drawn from a seed. Each seed
// draws a schedule: two commands (create, invoke, publish, upgrade, rollback, delete, cancel)
// started at the same instant or one a little after the other; perhaps a kill (SIGKILL, SIGINT
// or SIGTERM) of one of them at a write the simulator holds; perhaps a storm of 503 answers, slow
// or dropped answers, on the requests' writes (the watchdog's among them) or elsewhere. After the
// schedule it checks:
// - no two actions of the instance ever ran at once;
// - at most one instance of the name;
// - a command refused because another run held the instance ran no action;
// - no request of an instance that still exists was removed by another run;
// - the server's faults cleared, running each failed or interrupted command once more leaves the
//   instance READY or gone, with no cancel.
// A fixed set of seeds runs in the suite; ZANDREL_TWO_ACTORS_SEEDS=N runs N more, drawn anew. A
// failing seed prints its schedule.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e.hpp"
#include "tests/e2e/operators_addon.hpp"

namespace zandrel::tests {
namespace {

namespace fs = std::filesystem;

// Renewals every 0.3 s of real time, a run taken for gone after 1 s.
constexpr const char* kScale = "0.05";

const std::vector<std::string> kCommands = {"create",   "invoke", "publish", "upgrade",
                                            "rollback", "delete", "cancel"};

struct Schedule {
  uint64_t seed = 0;
  bool instance_first = false;
  std::string first, second;
  int stagger_ms = 0;  // 0: the same instant
  int kill_signal = 0;
  int kill_which = 0;  // 0: the first, 1: the second
  std::string kill_method, kill_path;
  int kill_skip = 0;
  std::string fault;  // "", "503-requests", "503-writes", "slow", "drop"
  int fault_count = 0;

  std::string Describe() const {
    return fmt::format(
        "seed {}: instance first {}, '{}' then '{}' {}, kill {} of {} at {} {} (skip {}), fault "
        "'{}' x{}",
        seed, instance_first, first, second,
        stagger_ms == 0 ? std::string("at the same instant")
                        : fmt::format("{} ms later", stagger_ms),
        kill_signal == 0 ? std::string("none") : std::string(strsignal(kill_signal)),
        kill_which == 0 ? "the first" : "the second", kill_method, kill_path, kill_skip, fault,
        fault_count);
  }
};

Schedule Draw(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  Schedule s;
  s.seed = seed;
  s.instance_first = pick(4) != 0;
  s.first = kCommands[pick(static_cast<int>(kCommands.size()))];
  s.second = kCommands[pick(static_cast<int>(kCommands.size()))];
  s.stagger_ms = pick(2) == 0 ? 0 : 50 + pick(400);
  if (pick(2) == 0) {
    const int signals[] = {SIGKILL, SIGINT, SIGTERM};
    s.kill_signal = signals[pick(3)];
    s.kill_which = pick(2);
    const char* paths[] = {".*solutions_add_on_request.*", ".*solutions_add_on_task.*",
                           ".*solutions_add_on_saga.*", ".*solutions_add_on_instance.*"};
    s.kill_method = pick(3) == 0 ? "POST" : "PUT";
    s.kill_path = paths[pick(4)];
    s.kill_skip = pick(4);
  }
  const char* faults[] = {"", "", "503-requests", "503-writes", "slow", "drop"};
  s.fault = faults[pick(6)];
  s.fault_count = 1 + pick(5);
  return s;
}

class TwoActors {
 public:
  explicit TwoActors(const Schedule& schedule)
      : schedule_(schedule), env_(ZANDREL_BIN, Options(scratch_.path())) {
    env_.TrustVendor();
    env_.control().Post("/__sim/landing-zone", SimJson::object());
    // The same add-on at 1.1.0, signed by the same vendor.
    fs::copy(env_.addon().path(), v2_.path(), fs::copy_options::recursive);
    std::ifstream in(v2_.path() / "manifest.yaml");
    std::stringstream text;
    text << in.rdbuf();
    std::ofstream(v2_.path() / "manifest.yaml")
        << std::regex_replace(text.str(), std::regex("version: 1\\.0\\.0"), "version: 1.1.0");
    support::SignFolder(v2_.path(), env_.addon().signer());
  }

  static support::AddonFixtureOptions Options(const fs::path& scratch) {
    support::AddonFixtureOptions o;
    // Every operation runs the one action "act".
    o.addon.manifest_extra = OperatorsManifest([](const char*) { return "act"; });
    support::AddLoggingAction(o.addon, "act", ActionScript().Alone(scratch / "alone").Sleep(100));
    return o;
  }

  // The folder a command runs from: the version it works on.
  std::string Folder(const std::string& command) {
    if (command == "upgrade" || command == "rollback") return v2_.path().string();
    std::vector<SimJson> instances = Instances();
    if (!instances.empty() &&
        instances[0]["entity"].value("addonInstanceSolutionVersion", "") == "1.1.0") {
      return v2_.path().string();
    }
    return env_.addon().path().string();
  }

  support::RunOptions RunOptions(const std::string& command) {
    support::RunOptions o = support::ScaledRunOnOneLine(kScale);
    o.cwd = Folder(command);
    return o;
  }

  ProcessResult Run(const std::string& command) {
    return env_.Run(OperatorsArgs(command), RunOptions(command));
  }
  std::unique_ptr<StartedProcess> Start(const std::string& command) {
    return env_.Start(OperatorsArgs(command), RunOptions(command));
  }

  std::vector<SimJson> Stored(const std::string& nss) { return env_.records().Stored(nss); }
  std::vector<SimJson> Instances() { return Stored(support::SimRecords::kInstanceNss); }
  std::set<std::string> RequestIds() {
    std::set<std::string> ids;
    for (const auto& r : Stored("solutions_add_on_request")) {
      ids.insert(r["entity"].value("addonRequestId", ""));
    }
    return ids;
  }

  // The pairs of actions that ran at the same time, as the actions noted them.
  std::string Overlaps() const {
    std::ifstream in(scratch_.path() / "alone.overlap");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void Play();

 private:
  Schedule schedule_;
  support::TempFolder scratch_;
  support::TempFolder v2_;
  AddonFixture env_;
};

int ActionRuns(const ProcessResult& r) {
  auto messages = support::LogMessages(r.out + "\n" + r.err, "info");
  return static_cast<int>(std::count(messages.begin(), messages.end(), "action act"));
}

bool Refused(const ProcessResult& r) {
  return r.exit_code != 0 &&
         (r.out + r.err).find("nstance has a running operation '") != std::string::npos;
}

void TwoActors::Play() {
  const Schedule& s = schedule_;
  if (s.instance_first) {
    ProcessResult made = Run("create");
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  }
  const std::vector<SimJson> before = Instances();
  const std::set<std::string> requests_before = RequestIds();

  int kill_rule = -1;
  if (s.kill_signal != 0) {
    kill_rule = env_.control().AddFault({{"method", s.kill_method},
                                         {"path", s.kill_path},
                                         {"skip", s.kill_skip},
                                         {"count", 1},
                                         {"hold", true}})["id"];
  }
  if (s.fault == "503-requests") {
    env_.control().AddFault({{"method", "PUT"},
                             {"path", ".*solutions_add_on_request.*"},
                             {"status", 503},
                             {"count", s.fault_count}});
  } else if (s.fault == "503-writes") {
    env_.control().AddFault(
        {{"method", "PUT"}, {"path", ".*/entities/.*"}, {"status", 503}, {"count", s.fault_count}});
  } else if (s.fault == "slow") {
    env_.control().AddFault({{"method", "GET"},
                             {"path", ".*/entities/.*"},
                             {"delay_ms", 150},
                             {"count", s.fault_count * 3}});
  } else if (s.fault == "drop") {
    env_.control().AddFault(
        {{"method", "PUT"}, {"path", ".*/entities/.*"}, {"drop", true}, {"count", s.fault_count}});
  }

  const std::vector<std::string> commands = {s.first, s.second};
  std::vector<std::unique_ptr<StartedProcess>> runs;
  runs.push_back(Start(s.first));
  if (s.stagger_ms > 0) support::WaitRealTime(std::chrono::milliseconds(s.stagger_ms));
  runs.push_back(Start(s.second));

  bool killed = false;
  if (kill_rule >= 0) {
    StartedProcess& target = *runs[s.kill_which];
    bool held = support::AwaitTrue(
        [&] {
          if (!support::ProcessAlive(target.Pid())) return true;
          return env_.control().AwaitHeld(kill_rule, 1, std::chrono::milliseconds(1));
        },
        3000);
    if (held && support::ProcessAlive(target.Pid())) {
      target.Kill(s.kill_signal);
      killed = true;
    }
  }
  std::vector<ProcessResult> results;
  if (killed) {
    // The held write goes on once the killed run has ended.
    results.resize(2);
    results[s.kill_which] = runs[s.kill_which]->Wait(std::chrono::seconds(120));
    env_.control().ClearFaults();
    results[1 - s.kill_which] = runs[1 - s.kill_which]->Wait(std::chrono::seconds(120));
  } else {
    env_.control().ClearFaults();
    for (auto& run : runs) results.push_back(run->Wait(std::chrono::seconds(120)));
  }
  env_.control().ClearFaults();

  std::string outputs;
  for (size_t i = 0; i < results.size(); ++i) {
    outputs += fmt::format("\n--- {} (exit {}, signal {}):\n{}{}", commands[i],
                           results[i].exit_code, results[i].signal, results[i].out, results[i].err);
  }
  EXPECT_EQ(Overlaps(), "") << outputs;
  EXPECT_LE(Instances().size(), 1u) << outputs;
  for (size_t i = 0; i < results.size(); ++i) {
    if (Refused(results[i])) {
      EXPECT_EQ(ActionRuns(results[i]), 0) << commands[i] << outputs;
    }
  }
  // The instance that was there is there still: none of its requests went.
  const std::vector<SimJson> after = Instances();
  if (!before.empty() && !after.empty() && before[0]["id"] == after[0]["id"]) {
    std::set<std::string> now = RequestIds();
    for (const auto& id : requests_before) {
      EXPECT_EQ(now.count(id), 1u) << "request " << id << " of the instance went" << outputs;
    }
  }

  // Each failed or interrupted command once more, the server well again.
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].exit_code == 0) continue;
    ProcessResult again = Run(commands[i]);
    outputs += fmt::format("\n--- {} again (exit {}):\n{}{}", commands[i], again.exit_code,
                           again.out, again.err);
  }
  EXPECT_EQ(Overlaps(), "") << outputs;
  std::vector<SimJson> left = Instances();
  ASSERT_LE(left.size(), 1u) << outputs;
  if (!left.empty()) {
    EXPECT_EQ(left[0]["entity"]["status"], "READY") << outputs;
  }
  for (const auto& r : Stored("solutions_add_on_request")) {
    EXPECT_NE(r["entity"].value("status", ""), "running") << outputs;
  }
}

std::vector<uint64_t> Seeds() {
  std::vector<uint64_t> seeds = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89};
  if (const char* more = std::getenv("ZANDREL_TWO_ACTORS_SEEDS")) {
    std::random_device device;
    for (int i = 0; i < std::atoi(more); ++i) seeds.push_back(device());
  }
  return seeds;
}

TEST(TwoActorsTest, RandomSchedulesKeepTheInvariants) {
  for (uint64_t seed : Seeds()) {
    Schedule schedule = Draw(seed);
    SCOPED_TRACE(schedule.Describe());
    TwoActors actors(schedule);
    actors.Play();
    if (HasFailure()) {
      std::cout << "failing schedule: " << schedule.Describe() << std::endl;
      return;
    }
  }
}

}  // namespace
}  // namespace zandrel::tests
