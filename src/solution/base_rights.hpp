// The rights the solutions service account needs for its work on add-ons; bootstrap grants them
// to the role of the user who prepares the server.
#pragma once

#include <string>
#include <vector>

namespace zandrel::solution {

// Right keys in a fixed order. Each key is matched against a server right's name, bundle key or
// service namespace; keys that a server version does not know are skipped there.
const std::vector<std::string>& SolutionsServiceAccountBaseRights();

}  // namespace zandrel::solution
