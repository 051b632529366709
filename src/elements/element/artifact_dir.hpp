// The folder of an element's (or an action's) files inside the add-on package.
#pragma once

#include <string>

namespace zandrel::elements::element {

// The add-on folder joined with `element_name` in lower case. A name that is empty, "." or "..",
// or that holds "/", "\" or NUL, is refused before any path is built, so no name can reach
// outside the package. The folder look-up's failure ("current or provided folder is not a
// solutions folder") is passed on.
std::string GetElementArtifactDir(const std::string& element_name);

// Throws when `name` cannot be an element or action folder name (see above).
void CheckArtifactName(const std::string& name);

}  // namespace zandrel::elements::element
