/*
 * Builds the step text for a scripted test action, installs that action in a folder or an add-on
 * package, and looks after the processes it starts. Builder calls append a line of a keyword and
 * blank-separated operands to text_ and return the same object, so calls chain and their order is
 * the order of the steps. Payload bytes travel as hex, paths as plain text. The finished text
 * lands in a file named "script" beside the program, and pids that steps write to files come back
 * through ReadPidFile for use with ProcessAlive.
 */
#include "tests/support/action_script.hpp"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/support/addon_fixture.hpp"
#include "tests/support/process_runner.hpp"
#include "utils/clock.hpp"

namespace zandrel::tests::support {

namespace fs = std::filesystem;

namespace {

// Two lower-case digits per byte, so "hi\n" becomes "68690a". Blanks, line feeds and NULs in a
// payload therefore cannot split a step line or its operands.
std::string Hex(std::string_view bytes) {
  std::string hex;
  // The loop variable is unsigned so that a byte such as 0x89 formats as "89" even where plain
  // char is signed.
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  return hex;
}

}  // namespace

ActionScript& ActionScript::Out(std::string_view bytes) {
  // Empty bytes add no step at all, as their hex would leave the line without its operand.
  if (!bytes.empty()) text_ += "out " + Hex(bytes) + "\n";
  return *this;
}

ActionScript& ActionScript::Err(std::string_view bytes) {
  if (!bytes.empty()) text_ += "err " + Hex(bytes) + "\n";
  return *this;
}

// The placeholder is encoded as it stands; the token is not known while the script is being built.
ActionScript& ActionScript::OutWithToken(std::string_view bytes) {
  text_ += "outtoken " + Hex(bytes) + "\n";
  return *this;
}

// The view has an explicit length of 1, so a NUL byte works as well: Fill(true, 3, '\0') gives
// "fill err 3 00".
ActionScript& ActionScript::Fill(bool error_stream, size_t count, char byte) {
  text_ += fmt::format("fill {} {} {}\n", error_stream ? "err" : "out", count,
                       Hex(std::string_view(&byte, 1)));
  return *this;
}

ActionScript& ActionScript::Lines(bool error_stream, size_t count, std::string_view line) {
  text_ += fmt::format("lines {} {} {}\n", error_stream ? "err" : "out", count, Hex(line));
  return *this;
}

ActionScript& ActionScript::CatFile(bool error_stream, const fs::path& file) {
  text_ += fmt::format("catfile {} {}\n", error_stream ? "err" : "out", file.string());
  return *this;
}

// The prefix is written as plain text between two numbers, so it must be a single word without
// blanks.
ActionScript& ActionScript::Props(size_t count, std::string_view prefix, size_t value_bytes) {
  text_ += fmt::format("props {} {} {}\n", count, prefix, value_bytes);
  return *this;
}

ActionScript& ActionScript::IgnoreTerm() {
  text_ += "ignoreterm\n";
  return *this;
}

ActionScript& ActionScript::Detached(const fs::path& pid_file) {
  text_ += "detached " + pid_file.string() + "\n";
  return *this;
}

ActionScript& ActionScript::Daemon(const fs::path& pid_file, const fs::path& wait_file,
                                   std::string_view bytes) {
  text_ += fmt::format("daemon {} {} {}\n", pid_file.string(), wait_file.string(), Hex(bytes));
  return *this;
}

ActionScript& ActionScript::Peek(const fs::path& file) {
  text_ += "peek " + file.string() + "\n";
  return *this;
}

ActionScript& ActionScript::Sleep(long milliseconds) {
  text_ += fmt::format("sleep {}\n", milliseconds);
  return *this;
}

ActionScript& ActionScript::Grandchild(long milliseconds, const fs::path& pid_file) {
  text_ += fmt::format("grandchild {} {}\n", milliseconds, pid_file.string());
  return *this;
}

ActionScript& ActionScript::CloseInput() {
  text_ += "closein\n";
  return *this;
}

ActionScript& ActionScript::ReadInput(const fs::path& file) {
  text_ += "readin " + file.string() + "\n";
  return *this;
}

ActionScript& ActionScript::Dump(const fs::path& file) {
  text_ += "dump " + file.string() + "\n";
  return *this;
}

ActionScript& ActionScript::Alone(const fs::path& file) {
  text_ += "alone " + file.string() + "\n";
  return *this;
}

ActionScript& ActionScript::Pid(const fs::path& file) {
  text_ += "pid " + file.string() + "\n";
  return *this;
}

ActionScript& ActionScript::WaitFile(const fs::path& file) {
  text_ += "waitfile " + file.string() + "\n";
  return *this;
}

ActionScript& ActionScript::KillParentOnce(const fs::path& marker) {
  text_ += "killparent " + marker.string() + "\n";
  return *this;
}

ActionScript& ActionScript::Exit(int code) {
  text_ += fmt::format("exit {}\n", code);
  return *this;
}

std::string ScriptedActionProgram() { return ZANDREL_TEST_ACTION_BIN; }

std::string ActionRunnerProgram() { return ZANDREL_RUN_ACTION_BIN; }

std::string ScriptedActionBytes() {
  std::ifstream in(ScriptedActionProgram(), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // A failed open leaves the stream in its failed state and copying through rdbuf() does not clear
  // it, so the check after the copy still catches a program that cannot be opened.
  if (!in) throw std::runtime_error("cannot read " + ScriptedActionProgram());
  return bytes.str();
}

// The log line comes first, so it is out before any step of `then` runs. The name goes into the
// JSON text unescaped and must hold no quotes or backslashes. An empty `then` leaves an action
// that only logs.
std::string LoggingActionScript(const std::string& name, const ActionScript& then) {
  return ActionScript().Out("log:{\"level\":\"info\",\"msg\":\"action " + name + "\"}\n").Text() +
         then.Text();
}

void AddLoggingAction(AddonSpec& spec, const std::string& name, const ActionScript& then) {
  spec.files[name + "/linux"] = ScriptedActionBytes();
  // This entry has to equal the key in `files` exactly, since AddonFolder looks the path up there
  // to decide on mode 0755.
  spec.executables.insert(name + "/linux");
  spec.files[name + "/script"] = LoggingActionScript(name, then);
}

void InstallScriptedAction(const fs::path& dir, const ActionScript& script,
                           const std::string& name) {
  fs::create_directories(dir);
  // Overwriting lets a test install a new script over an earlier one in the same folder.
  fs::copy_file(ScriptedActionProgram(), dir / name, fs::copy_options::overwrite_existing);
  fs::permissions(dir / name, fs::perms(0755));
  // The temporary stream closes at the end of the statement, so the script is flushed before the
  // caller can start the action.
  std::ofstream(dir / "script", std::ios::binary) << script.Text();
}

int ReadPidFile(const fs::path& file) {
  utils::RealClock clock;
  // The action starts once the run reaches its step: later where the processes run slowed down
  // (under the sanitizers).
  auto deadline = clock.Now() + std::chrono::duration_cast<utils::Duration>(
                                    std::chrono::seconds(10) * ClockSlowdown());
  for (;;) {
    // Opened afresh in every round, because the file may not exist yet or may still be empty. Both
    // cases leave pid at 0 and lead to another try.
    std::ifstream in(file);
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    // Checked after the read, so the file is tried at least once. With a slowdown of 3 the limit
    // is 30 s.
    if (clock.Now() > deadline) throw std::runtime_error("no pid in " + file.string());
    clock.Sleep(std::chrono::milliseconds(10));
  }
}

bool ProcessAlive(int pid) {
  // Signal 0 delivers nothing and only asks whether the pid can be signalled; a failure counts as
  // gone.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(stat, line);
  // The state letter stands two places after the parenthesis that closes the command name. The
  // name may itself contain ")", hence the search from the end: in "42 (a) b) Z 1" the last one is
  // at 8 and the state at 10.
  size_t close = line.rfind(')');
  // A zombie still answers signal 0, so its state is what tells it apart. If the stat line is
  // missing or too short, the answer of kill stands. The npos test comes first, as close + 3 would
  // wrap around.
  return close == std::string::npos || line.size() < close + 3 || line[close + 2] != 'Z';
}

}  // namespace zandrel::tests::support
