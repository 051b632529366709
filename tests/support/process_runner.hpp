// Test helper: runs a program as a child process with arguments, environment, working folder
// and standard input, and captures its standard output, standard error and exit status. A
// child still running at the time-out is killed.
//
//   support::ProcessOptions options;
//   options.args = {"version"};
//   options.cwd = folder;
//   support::ProcessResult r = support::RunProcess(ZANDREL_BIN, options);
//   EXPECT_EQ(r.exit_code, 0) << r.err;
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::tests::support {

// Set (to "1") in a child's environment by a test that times the child's scaled waits in real
// time: the child keeps the clock scale it is given whatever ZANDREL_TEST_SLOWDOWN says. The
// variable itself does not reach the child.
inline constexpr const char* kKeepClockScale = "ZANDREL_TEST_KEEP_CLOCK_SCALE";

// How much slower the scaled clocks of started children run (ZANDREL_TEST_SLOWDOWN, set by
// scripts/check-sanitizers); 1 when unset.
double ClockSlowdown();

struct ProcessOptions {
  std::vector<std::string> args;  // without the program itself
  // The program word the child sees as argv[0]; the program path when absent.
  std::optional<std::string> argv0;
  // The child starts from this process's environment unless clear_env is set; `env` then sets
  // variables and `unset_env` removes them.
  bool clear_env = false;
  std::map<std::string, std::string> env;
  std::vector<std::string> unset_env;
  std::string cwd;    // empty: this process's working folder
  std::string input;  // written to standard input, which is then closed
  std::chrono::milliseconds timeout{20000};
};

struct ProcessResult {
  int exit_code = -1;  // -1 when the child ended by a signal
  int signal = 0;      // the signal that ended it, or 0
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `program` (a path; not looked up in PATH) and waits for it. Throws std::runtime_error
// when the child cannot be started.
ProcessResult RunProcess(const std::string& program, const ProcessOptions& options = {});

}  // namespace zandrel::tests::support
