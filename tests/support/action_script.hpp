// Scripts for the scripted test action (tests/support/action/test_action.cpp), and its
// installation as an action executable.
//
//   support::ActionScript script;
//   script.Out("log:{\"msg\":\"hi\"}\n").Err("broken\n").Exit(3);
//   support::InstallScriptedAction(dir, script);   // <dir>/linux + <dir>/script
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zandrel::tests::support {

class ActionScript {
 public:
  ActionScript& Out(std::string_view bytes);
  ActionScript& Err(std::string_view bytes);
  // `bytes` on standard output with each "@TOKEN@" replaced by the access token of the action's
  // context (standard input).
  ActionScript& OutWithToken(std::string_view bytes);
  // `count` copies of `byte` on standard output (or error).
  ActionScript& Fill(bool error_stream, size_t count, char byte);
  // `count` lines of `line` (a line feed added to each).
  ActionScript& Lines(bool error_stream, size_t count, std::string_view line);
  // The bytes of `file` (as it is when the step runs).
  ActionScript& CatFile(bool error_stream, const std::filesystem::path& file);
  // `count` property lines on standard output: names `prefix`0.., values "v0"... (or, when
  // `value_bytes` is not 0, texts of that many "v").
  ActionScript& Props(size_t count, std::string_view prefix, size_t value_bytes = 0);
  ActionScript& IgnoreTerm();
  // A child that leaves the action's process group and session (setsid) and waits for good;
  // its pid goes to `pid_file`.
  ActionScript& Detached(const std::filesystem::path& pid_file);
  // A detached child that keeps standard output, waits until `wait_file` exists, then writes
  // `bytes` to it; its pid goes to `pid_file`.
  ActionScript& Daemon(const std::filesystem::path& pid_file,
                       const std::filesystem::path& wait_file, std::string_view bytes);
  // Writes what the action can read of its parent's environ and cmdline to `file`:
  // "environ <text>" or "environ denied", then "cmdline ..." (NULs as blanks).
  ActionScript& Peek(const std::filesystem::path& file);
  ActionScript& Sleep(long milliseconds);
  // A child that holds standard output and error for `milliseconds`; its pid goes to `pid_file`.
  ActionScript& Grandchild(long milliseconds, const std::filesystem::path& pid_file);
  ActionScript& CloseInput();
  ActionScript& ReadInput(const std::filesystem::path& file);
  // Environment ("env NAME=value"), descriptors ("fd N"), "sigpipe default|ignored",
  // "mask empty|blocked", "pid N", "pgid N", "cwd PATH", one per line.
  ActionScript& Dump(const std::filesystem::path& file);
  ActionScript& Pid(const std::filesystem::path& file);
  // Waits (up to a minute) until the file exists.
  ActionScript& WaitFile(const std::filesystem::path& file);
  // Kills the process that started the action with SIGKILL, unless `marker` exists (then
  // nothing); writes `marker` first, so only the first run kills.
  ActionScript& KillParentOnce(const std::filesystem::path& marker);
  // Lists the action's pid in `file`; every other listed action still running then is noted in
  // `file`.overlap (for tests of actions that must never run at the same time).
  ActionScript& Alone(const std::filesystem::path& file);
  ActionScript& Exit(int code);

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// The path of the scripted action program.
std::string ScriptedActionProgram();
// Its bytes (for add-on packages that carry it as a file).
std::string ScriptedActionBytes();

// Copies the program into `dir` as `name` (mode 0755) and writes the script beside it.
void InstallScriptedAction(const std::filesystem::path& dir, const ActionScript& script,
                           const std::string& name = "linux");

// The script of such an action: it logs "action <name>" at info level and then does `then`.
std::string LoggingActionScript(const std::string& name, const ActionScript& then = {});

struct AddonSpec;
// Adds the action folder `name` to an add-on package: the scripted action as its "linux"
// executable, with a script that logs "action <name>" at info level and then does `then`.
void AddLoggingAction(AddonSpec& spec, const std::string& name, const ActionScript& then = {});

// The path of zandrel-run-action, which runs one action folder as the tool does.
std::string ActionRunnerProgram();

// The pid in a file the action wrote, waiting up to 10 s (real time, times ClockSlowdown()) for
// it to appear.
int ReadPidFile(const std::filesystem::path& file);
// Whether a process with this pid is alive (zombies count as gone).
bool ProcessAlive(int pid);

}  // namespace zandrel::tests::support
