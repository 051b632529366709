// Running a child program with its standard streams connected to us, for add-on actions.
//
// The child gets descriptors 0-2 and nothing else, default signal dispositions, an empty signal
// mask, a process group of its own, and dies with the thread that started it (PR_SET_PDEATHSIG).
// Two reader threads hand its output to callbacks as it arrives while a writer thread feeds its
// input, so neither side can block the other. At the deadline (on the process clock) the whole
// group is killed.
//
// Nothing the child starts outlives it: when it ends, its process group and every descendant
// the tool adopted meanwhile (the tool is the subreaper of its children's orphans, so a
// grandchild that left the group by setsid is adopted when its parent dies) are killed. The
// output is then read to its end for at most `output_grace`; after that, what the pipes still
// hold is taken and the rest (of a writer outside the tree) is left unread. While a child runs
// the tool's process is not dumpable, so the child cannot read the tool's memory or
// environment. When the process is interrupted (utils/interrupt.hpp) the child and its
// descendants are killed and the thread that waits for it is parked.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.hpp"

namespace zandrel::platform {

// An open file descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int Get() const { return fd_; }
  int Release();

 private:
  int fd_ = -1;
};

struct ChildSpec {
  std::string path;  // run as is, not looked up in PATH; argv[0] is the path
  // When not negative, the file run is this open descriptor (of `path`), not whatever `path`
  // names by the time the child starts.
  int exec_fd = -1;
  std::string dir;  // working folder; empty keeps ours
  // The complete environment ("NAME=value").
  std::vector<std::string> env;
  // Written to standard input, which is then closed. A child that does not read it is no error.
  std::string input;
  // Called on the reader threads with each chunk read; never concurrently for one stream. A
  // throw is caught and reported in ChildOutcome::callback_error; reading goes on.
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  utils::TimePoint deadline = utils::TimePoint::max();
  // How long the output is still waited for after the child and its descendants ended; what
  // the pipes hold when it has passed is read all the same.
  utils::Duration output_grace = std::chrono::seconds(5);
};

struct ChildOutcome {
  bool exited = false;  // ended by exit with exit_code
  int exit_code = 0;
  int signal = 0;  // the signal that ended it, when not exited
  bool killed_at_deadline = false;
  // The output was still open after the grace: what was written after it is left unread.
  bool output_abandoned = false;
  std::exception_ptr callback_error;
};

// Starts the child, waits for it and for its output, and returns how it ended. Throws
// errors::ZandrelError when it cannot be started (the text names the path and the reason).
ChildOutcome RunChild(const ChildSpec& spec);

// Opens `path` for reading and running. Throws errors::ZandrelError "fork/exec <path>: <reason>"
// when it cannot be opened, is a symbolic link or is not a regular file.
UniqueFd OpenExecutable(const std::string& path);

// Checks that `path` names a file the current user may execute (when the system cannot say, an
// execute bit suffices). Throws errors::ZandrelError naming the path and the reason (not found,
// is a directory, permission denied).
void LookExecutable(const std::string& path);

// The current environment without the variables whose names begin with `prefix`.
std::vector<std::string> EnvironmentWithout(std::string_view prefix);

}  // namespace zandrel::platform
