#include "tests/support/process_spawn.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace zandrel::tests::support {

namespace {

// A child on a scaled clock shortens its waits by the scale however slowly it runs. Under a
// sanitizer every process runs several times slower, so a refresh that is on time at full speed
// comes late on the fast time line. ZANDREL_TEST_SLOWDOWN (a factor above 1, set by
// scripts/check-sanitizers) slows the children's scaled clocks by as much; a test that times the
// child's waits keeps the scale (kKeepClockScale).
void SlowDownScaledClock(std::map<std::string, std::string>& vars) {
  if (vars.erase(kKeepClockScale) > 0) return;
  const double factor = ClockSlowdown();
  auto scale = vars.find("ZANDREL_TEST_CLOCK_SCALE");
  if (factor <= 1 || scale == vars.end() || scale->second.empty()) return;
  try {
    double f = std::stod(scale->second);
    if (f <= 0 || f >= 1) return;
    // Still a scaled clock: waits stay shorter than real ones.
    scale->second = std::to_string(std::min(f * factor, 0.5));
  } catch (const std::exception&) {
    // Not a number: the children keep the scale the test gave.
  }
}

std::vector<std::string> Environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  if (!options.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& name : options.unset_env) vars.erase(name);
  for (const auto& [name, value] : options.env) vars[name] = value;
  SlowDownScaledClock(vars);
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

double ClockSlowdown() {
  const char* slowdown = std::getenv("ZANDREL_TEST_SLOWDOWN");
  if (slowdown == nullptr || *slowdown == '\0') return 1;
  try {
    return std::max(1.0, std::stod(slowdown));
  } catch (const std::exception&) {
    return 1;
  }
}

pid_t SpawnProcess(const std::string& program, const ProcessOptions& options, int in_fd, int out_fd,
                   int err_fd) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> arg_texts;
  arg_texts.push_back(options.argv0.value_or(program));
  arg_texts.insert(arg_texts.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = Environment(options);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    if (in_fd < 0) in_fd = open("/dev/null", O_RDONLY);
    if (in_fd >= 0) dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace zandrel::tests::support
