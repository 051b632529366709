// The add-on folder: the working directory when it holds manifest.yaml, else the folder of the
// tool's own executable. Found once per process; a failed search is not remembered.
#pragma once

#include <optional>
#include <string>

namespace zandrel::solution {

// The absolute path of the add-on folder, or the error "current or provided folder is not a
// solutions folder".
std::string GetSolutionFolder();

namespace detail {
// The search itself, for a given working directory and executable path (either may be absent).
std::optional<std::string> FindSolutionFolder(const std::optional<std::string>& working_dir,
                                              const std::optional<std::string>& executable);
// Forget the process-wide values (tests only).
void ResetFolderCache();
void ResetManifestCache();
void ResetEulaCache();
void ResetIconCache();
}  // namespace detail

}  // namespace zandrel::solution
