/*
 * Reads the licence text from the add-on folder and keeps it for later calls under a mutex, which
 * stays held while the folder is looked up and the file read.
 */
#include "solution/eula.hpp"

#include <mutex>
#include <optional>

#include "solution/folder.hpp"
#include "utils/files.hpp"
#include "utils/json_utils.hpp"

namespace zandrel::solution {

namespace {
std::mutex g_eula_mu;
std::optional<std::string> g_eula;
}  // namespace

std::string GetLocalEULAPath() {
  std::string folder = GetSolutionFolder();
  std::string path = utils::JoinPath(folder, "EULA.txt");
  // Not checked for existence: with neither file present, the read error names eula.txt.
  if (!utils::FileExists(path)) path = utils::JoinPath(folder, "eula.txt");
  return path;
}

std::string GetLocalEULA() {
  std::lock_guard<std::mutex> lock(g_eula_mu);
  // An empty text counts as cached too.
  if (g_eula) return *g_eula;
  std::string text = utils::detail::ReadFileText(GetLocalEULAPath());
  g_eula = text;
  return text;
}

namespace detail {
void ResetEulaCache() {
  std::lock_guard<std::mutex> lock(g_eula_mu);
  g_eula.reset();
}
}  // namespace detail

}  // namespace zandrel::solution
