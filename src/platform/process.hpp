// Running a child program with its standard streams connected to us, for add-on actions.
//
// The child gets descriptors 0-2 and nothing else, default signal dispositions, an empty signal
// mask, a process group of its own, and dies with the thread that started it (PR_SET_PDEATHSIG).
// Two reader threads hand its output to callbacks as it arrives while a writer thread feeds its
// input, so neither side can block the other. At the deadline (on the process clock) the whole
// group is killed. After the child itself has ended, a descendant that still holds the output is
// waited for at most `output_grace`, then left running unread.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.hpp"

namespace zandrel::platform {

struct ChildSpec {
  std::string path;  // run as is, not looked up in PATH; argv[0] is the path
  std::string dir;   // working folder; empty keeps ours
  // The complete environment ("NAME=value").
  std::vector<std::string> env;
  // Written to standard input, which is then closed. A child that does not read it is no error.
  std::string input;
  // Called on the reader threads with each chunk read; never concurrently for one stream. A
  // throw is caught and reported in ChildOutcome::callback_error; reading goes on.
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  utils::TimePoint deadline = utils::TimePoint::max();
  utils::Duration output_grace = std::chrono::seconds(5);
};

struct ChildOutcome {
  bool exited = false;  // ended by exit with exit_code
  int exit_code = 0;
  int signal = 0;  // the signal that ended it, when not exited
  bool killed_at_deadline = false;
  bool output_abandoned = false;  // a descendant still held the output after the grace
  std::exception_ptr callback_error;
};

// Starts the child, waits for it and for its output, and returns how it ended. Throws
// errors::ZandrelError when it cannot be started (the text names the path and the reason).
ChildOutcome RunChild(const ChildSpec& spec);

// Checks that `path` names a file the current user may execute (when the system cannot say, an
// execute bit suffices). Throws errors::ZandrelError naming the path and the reason (not found,
// is a directory, permission denied).
void LookExecutable(const std::string& path);

// The current environment without the variables named in `drop`.
std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& drop);

}  // namespace zandrel::platform
