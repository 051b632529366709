/*
 * Maps an element name to its folder under the solution folder, after refusing names that are not
 * a single path component.
 */
#include "elements/element/artifact_dir.hpp"

#include <fmt/format.h>

#include "errors/errors.hpp"
#include "solution/folder.hpp"
#include "utils/files.hpp"

namespace zandrel::elements::element {

void CheckArtifactName(const std::string& name) {
  // The explicit length 3 keeps the NUL in the search set; without it the string would end before
  // the NUL.
  bool bad = name.empty() || name == "." || name == ".." ||
             name.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
  if (bad) {
    throw errors::New(fmt::format("invalid element folder name '{}'", name));
  }
}

std::string GetElementArtifactDir(const std::string& element_name) {
  CheckArtifactName(element_name);
  std::string lower = element_name;
  // Only ASCII letters change, whatever the locale: "WebUI" gives "webui".
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return utils::JoinPath(solution::GetSolutionFolder(), lower);
}

}  // namespace zandrel::elements::element
