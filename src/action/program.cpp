/*
 * Runs one action as a child process and boils its end and its output down to one optional error.
 * Execute chooses and opens the executable, has the open file checked, and hands the child's
 * output to two OutWriters that share a lock, an error recorder and counters. When the child has
 * ended, its exit status is joined with the recorded texts; the writers are closed after that, so
 * unterminated last lines are added behind the result.
 */
#include "action/program.hpp"

#include <string.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "action/out_writer.hpp"
#include "platform/machine.hpp"
#include "platform/process.hpp"
#include "solution/integrity.hpp"
#include "utils/clock.hpp"
#include "utils/files.hpp"

namespace zandrel::action {

namespace {

// Longer time-outs are cut to this (about a century), so the deadline cannot overflow.
constexpr int64_t kMaxTimeoutMinutes = int64_t{100} * 365 * 24 * 60;

std::string SignalText(int sig) {
  // sigdescr_np returns null for a number it does not know, and the number itself is shown then.
  // Known descriptions are lowered: SIGKILL's "Killed" becomes "killed".
  const char* description = ::sigdescr_np(sig);
  std::string text = description != nullptr ? description : fmt::format("signal {}", sig);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The error of how the process ended, or nothing for a clean exit.
std::optional<errors::ZandrelError> ExitError(const platform::ChildOutcome& outcome,
                                              int64_t minutes) {
  // Checked first, so a deadline kill is reported as a time-out whatever exit code or signal comes
  // with it.
  if (outcome.killed_at_deadline) {
    return errors::Newf("signal: killed (time-out of {} minutes passed)", minutes);
  }
  if (outcome.exited) {
    if (outcome.exit_code == 0) return std::nullopt;
    return errors::Newf("exit status {}", outcome.exit_code);
  }
  return errors::Newf("signal: {}", SignalText(outcome.signal));
}

}  // namespace

void CheckVerifiedExecutable(const std::string& path, int fd) {
  solution::CheckVerifiedFile(path, fd);
}

std::string Program::GetExecutablePath() const {
  std::string base = utils::JoinPath(dir_, platform::OsName());
  std::string candidate = base + "-" + platform::ArchName();
  // Falls back to the plain path without testing it, so a missing executable surfaces as the error
  // of opening that path.
  return utils::FileExists(candidate) ? candidate : base;
}

std::string Program::Name() const {
  if (!name.empty()) return name;
  std::string dir = dir_;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::size_t slash = dir.rfind('/');
  return slash == std::string::npos ? dir : dir.substr(slash + 1);
}

std::optional<errors::ZandrelError> Program::Execute(const json::Json& context,
                                                     int timeout_minutes) const {
  std::mutex lock;
  RunErrors run_errors;
  RunCounts counts;
  OutWriter out(false, *this, run_errors, lock, &counts);
  OutWriter err(true, *this, run_errors, lock, &counts);
  std::optional<errors::ZandrelError> result;
  try {
    std::string path = GetExecutablePath();
    std::string input = json::Dump(json::SortedKeys(context));
    if (timeout_minutes < 0) {
      throw errors::Newf("fork/exec {}: negative time-out of {} minutes", path, timeout_minutes);
    }
    int64_t minutes =
        timeout_minutes == 0 ? 60 : std::min<int64_t>(timeout_minutes, kMaxTimeoutMinutes);

    // The same descriptor is opened, checked and run, so replacing the file at `path` in between
    // does not change what runs.
    platform::UniqueFd executable = platform::OpenExecutable(path);
    if (CheckExecutable) CheckExecutable(path, executable.Get());

    platform::ChildSpec spec;
    spec.path = path;
    spec.exec_fd = executable.Get();
    spec.dir = dir_;
    spec.env = platform::EnvironmentWithout(kWithheldVariablePrefix);
    spec.input = std::move(input);
    spec.on_stdout = [&out](std::string_view chunk) { out.Write(chunk); };
    spec.on_stderr = [&err](std::string_view chunk) { err.Write(chunk); };
    spec.deadline = utils::Now() + std::chrono::minutes(minutes);
    spec.output_grace = kOutputGrace;

    platform::ChildOutcome outcome;
    try {
      outcome = platform::RunChild(spec);
    } catch (const std::exception& e) {
      result = errors::Wrap(e);
    }
    if (!result) {
      if (outcome.output_abandoned) {
        logging::Debugf("the output of action {} stayed open after it ended; left unread", path);
      }
      std::lock_guard<std::mutex> guard(lock);
      if (outcome.callback_error) {
        run_errors.Record(errors::Wrap(outcome.callback_error)->Text());
      }
      std::optional<errors::ZandrelError> recorded = run_errors.Get();
      result = ExitError(outcome, minutes);
      // The exit text leads and the recorded lines follow as its cause, as in "exit status 3:
      // first". After a clean exit the recorded lines alone fail the run.
      if (result && recorded) result->CausedBy(recorded->node());
      if (!result) result = recorded;
    }
  } catch (...) {
    result = errors::WrapCurrent();
  }
  // The unterminated rest of each stream counts once the result is known.
  run_errors.Set(result);
  out.Close();
  err.Close();
  return run_errors.Get();
}

}  // namespace zandrel::action
