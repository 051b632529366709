#include "platform/executable.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zandrel::platform {

namespace {

// Constant-initialised: the capture below may run before any constructor of this file (the
// order of .init_array entries is not fixed), and a constructor run after it would wipe it.
// The program word stays where the kernel put it, for the whole life of the process.
constinit const char* g_argv0 = nullptr;
constinit char g_start_dir[PATH_MAX] = {};
constinit bool g_have_start_dir = false;

// glibc calls the functions of .init_array with the program's arguments, so the program word
// and the start directory are captured before any static constructor or main can change them.
void CaptureStart(int argc, char** argv, char**) {
  if (argc > 0 && argv != nullptr && argv[0] != nullptr) g_argv0 = argv[0];
  if (getcwd(g_start_dir, sizeof(g_start_dir)) != nullptr) g_have_start_dir = true;
}

__attribute__((section(".init_array"), used)) void (*g_capture_start)(int, char**,
                                                                      char**) = &CaptureStart;

bool IsExecutableFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

namespace detail {

std::optional<std::string> ResolveExecutable(std::string_view argv0, std::string_view start_dir,
                                             std::string_view path_env) {
  if (argv0.empty()) return std::nullopt;
  if (argv0.find('/') != std::string_view::npos) {
    if (argv0.front() == '/') return std::string(argv0);
    if (start_dir.empty()) return std::nullopt;
    std::string_view rel = argv0;
    if (rel.substr(0, 2) == "./") rel.remove_prefix(2);
    return Join(start_dir, rel);
  }
  // A bare name was found through PATH; an empty entry means the current directory.
  std::size_t pos = 0;
  while (pos <= path_env.size()) {
    std::size_t end = path_env.find(':', pos);
    if (end == std::string_view::npos) end = path_env.size();
    std::string_view dir = path_env.substr(pos, end - pos);
    std::string candidate;
    if (dir.empty() || dir.front() != '/') {
      if (!start_dir.empty()) {
        candidate =
            dir.empty() || dir == "." ? Join(start_dir, argv0) : Join(Join(start_dir, dir), argv0);
      }
    } else {
      candidate = Join(dir, argv0);
    }
    if (!candidate.empty() && IsExecutableFile(candidate)) return candidate;
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace detail

std::optional<std::string> ExecutablePath() {
  const char* path_env = std::getenv("PATH");
  auto resolved = detail::ResolveExecutable(g_argv0 != nullptr ? g_argv0 : "",
                                            g_have_start_dir ? g_start_dir : "",
                                            path_env != nullptr ? path_env : "");
  if (resolved && IsExecutableFile(*resolved)) return resolved;
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::string> StartDirectory() {
  if (!g_have_start_dir) return std::nullopt;
  return std::string(g_start_dir);
}

}  // namespace zandrel::platform
