// The crash matrix: one add-on of every kind the engine installs (role, rights bundle, defined
// entity with an instance of its type, UI plugin, Ivra) with global and element trigger actions,
// created, upgraded to a second version and deleted. For every step of each of the three plans
// a run is killed (SIGKILL) at that step and the operation is then finished as a user would; the
// server must end exactly as after an uninterrupted run.
//
// The kill points come from the plan itself: an uninterrupted run's transaction-log writes name
// every step, and a cell holds the write that records its step done (the step's work is on the
// server, its success is not), kills the run and lets the held write fail. A kind added to the
// add-on thus joins the matrix by itself. A plan that keeps a log also clears it once it has
// succeeded, newest entry first; cells killed at the first, the middle and the last of those
// removals leave a log that lost its newest entries, so the next run redoes steps whose objects
// the instance already records.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ova/testing.hpp"
#include "tests/e2e/e2e.hpp"
#include "tests/e2e/lifecycle_addon.hpp"

namespace zandrel::tests {
namespace {

using namespace lifecycle;

// The writes that record a step of the operation run on `env` after journal entry `since`
// done, as {path regex, position among the PUTs on those paths, step}: the transaction log's
// entries of a plan that keeps one, else (deletion keeps none) the steps' task entities.
struct StepDone {
  std::string paths;
  int position;
  std::string step;
};
std::vector<StepDone> StepsDone(LifecycleEnv& env, int64_t since) {
  for (auto [paths, key] :
       {std::pair{kLogPaths, "addonTransactionLogId"}, std::pair{kTaskPaths, "operation"}}) {
    std::vector<StepDone> out;
    int position = 0;
    for (const auto& entry : env.control().Journal(since, paths, "PUT")) {
      SimJson body = SimJson::parse(entry["body"].get<std::string>(), nullptr, false);
      if (body.is_object() && body.contains("entity") &&
          body["entity"].value("status", "") == "success") {
        out.push_back({paths, position, body["entity"].value(key, "")});
      }
      ++position;
    }
    if (!out.empty()) return out;
  }
  return {};
}

// How a user finishes an operation whose run was killed: runs it again (the rerun takes the
// killed run for gone once its request stands still and resumes it), or cancels it first and then
// runs it again or retries it.
enum class Finish { kCancelRerun, kCancelRetry, kRerun };
const char* FinishName(Finish f) {
  switch (f) {
    case Finish::kCancelRerun:
      return "cancel+rerun";
    case Finish::kCancelRetry:
      return "cancel+retry";
    case Finish::kRerun:
      return "rerun";
  }
  return "";
}

struct Cell {
  std::string method;  // of the write held
  std::string paths;
  int position;  // among the writes of that method on those paths
  std::string step;
  Finish finish;
};

// Cells that kill the run while it clears its log: at the first, the middle and the last
// removal of a log entry.
std::vector<Cell> LogClearCells(LifecycleEnv& env, int64_t since) {
  const int removals = static_cast<int>(env.control().Journal(since, kLogPaths, "DELETE").size());
  std::vector<int> positions;
  for (int p : {0, removals / 2, removals - 1}) {
    if (p >= 0 && p < removals &&
        std::find(positions.begin(), positions.end(), p) == positions.end()) {
      positions.push_back(p);
    }
  }
  std::vector<Cell> out;
  for (int p : positions) {
    out.push_back({"DELETE", kLogPaths, p,
                   "log-clear-" + std::to_string(p + 1) + "/" + std::to_string(removals),
                   Finish::kCancelRerun});
  }
  return out;
}

// Where the cells of a matrix kill the run: at its steps, or while it clears its log.
enum class KillPoints { kSteps, kLogClear };

// Runs the matrix of one operation: a reference run, then every cell on its own simulator,
// a few at a time.
void RunMatrix(Operation op, KillPoints points) {
  LifecycleEnv reference;
  reference.Before(op);
  int64_t since = reference.JournalEnd();
  ProcessResult r = reference.Run(op);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson expected = reference.Normalised();
  reference.ExpectFinished(op);

  std::vector<Cell> cells;
  if (points == KillPoints::kLogClear) {
    cells = LogClearCells(reference, since);
  } else {
    for (const StepDone& step : StepsDone(reference, since)) {
      cells.push_back({"PUT", step.paths, step.position, step.step, Finish::kCancelRerun});
    }
  }
  ASSERT_FALSE(cells.empty());
  for (size_t i = 0; i < cells.size(); ++i) cells[i].finish = static_cast<Finish>(i % 3);
  std::cout << OperationName(op) << " plan: " << cells.size() << " steps:";
  for (const auto& cell : cells) std::cout << " " << cell.step;
  std::cout << std::endl;

  InParallel(cells.size(), [&](size_t i) {
    const Cell& cell = cells[i];
    SCOPED_TRACE(std::string(OperationName(op)) + " killed at step " + cell.step + ", then " +
                 FinishName(cell.finish));
    LifecycleEnv env;
    env.Before(op);
    env.control().AddFault({{"method", cell.method},
                            {"path", cell.paths},
                            {"skip", cell.position},
                            {"delay_ms", 60000},
                            {"drop", true}});
    auto run = env.Start(op);
    if (!env.fixture().AwaitFaultHits(1)) {
      ADD_FAILURE() << "the write held never came\n" << run->Output() << run->Errors();
      return;
    }
    run->Kill(SIGKILL);
    ProcessResult killed = run->Wait();
    EXPECT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
    env.control().ClearFaults();
    ProcessResult cancelled;
    if (cell.finish != Finish::kRerun) cancelled = env.Cancel();
    ProcessResult again = cell.finish == Finish::kCancelRetry ? env.Retry() : env.Run(op);
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err << "\nafter cancel:\n"
                                  << cancelled.out << cancelled.err;
    env.ExpectFinished(op);
    EXPECT_EQ(Difference(expected, env.Normalised()), "");
  });
}

TEST(CrashMatrixTest, EveryStepOfCreateKilledThenFinished) {
  RunMatrix(Operation::kCreate, KillPoints::kSteps);
}
TEST(CrashMatrixTest, EveryStepOfUpgradeKilledThenFinished) {
  RunMatrix(Operation::kUpgrade, KillPoints::kSteps);
}
TEST(CrashMatrixTest, EveryStepOfDeleteKilledThenFinished) {
  RunMatrix(Operation::kDelete, KillPoints::kSteps);
}
// Deletion keeps no log.
TEST(CrashMatrixTest, CreateKilledWhileClearingItsLogThenFinished) {
  RunMatrix(Operation::kCreate, KillPoints::kLogClear);
}
TEST(CrashMatrixTest, UpgradeKilledWhileClearingItsLogThenFinished) {
  RunMatrix(Operation::kUpgrade, KillPoints::kLogClear);
}

}  // namespace
}  // namespace zandrel::tests
