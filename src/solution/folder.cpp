/*
 * Finds the folder that holds manifest.yaml and keeps it for the process. GetSolutionFolder passes
 * the working directory and the executable's path to FindSolutionFolder, which takes both as
 * arguments so that it can run without process state. The mutex is held during the search, so
 * concurrent first callers wait for one result.
 */
#include "solution/folder.hpp"

#include <unistd.h>

#include <climits>
#include <mutex>

#include "errors/errors.hpp"
#include "platform/executable.hpp"
#include "utils/files.hpp"

namespace zandrel::solution {

namespace {

std::mutex g_folder_mu;
std::optional<std::string> g_folder;

std::optional<std::string> WorkingDirectory() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof(buffer)) == nullptr) return std::nullopt;
  return std::string(buffer);
}

// "/opt/zandrel" gives "/opt", "/zandrel" gives "/" instead of an empty text, and a bare "zandrel"
// gives ".".
std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool HoldsManifest(const std::string& dir) {
  return utils::FileExists(utils::JoinPath(dir, "manifest.yaml"));
}

}  // namespace

namespace detail {

std::optional<std::string> FindSolutionFolder(const std::optional<std::string>& working_dir,
                                              const std::optional<std::string>& executable) {
  try {
    if (working_dir) {
      std::string dir = utils::GetAbsPath(*working_dir);
      if (HoldsManifest(dir)) return dir;
    }
    if (executable) {
      std::string dir = utils::GetAbsPath(DirName(*executable));
      if (HoldsManifest(dir)) return dir;
    }
  } catch (const std::exception&) {
    // The reasons of the attempts are not reported: the caller's message covers them.
  }
  return std::nullopt;
}

void ResetFolderCache() {
  std::lock_guard<std::mutex> lock(g_folder_mu);
  g_folder.reset();
}

}  // namespace detail

std::string GetSolutionFolder() {
  std::lock_guard<std::mutex> lock(g_folder_mu);
  if (g_folder) return *g_folder;
  auto found = detail::FindSolutionFolder(WorkingDirectory(), platform::ExecutablePath());
  if (!found) throw errors::New("current or provided folder is not a solutions folder");
  // Stored only after a successful search, so a failed call leaves the cache empty and the next
  // one searches again.
  g_folder = found;
  return *found;
}

}  // namespace zandrel::solution
