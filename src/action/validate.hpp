// The pre-flight check of an add-on's trigger executables, run by the instance commands before
// they connect to the server.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/errors.hpp"
#include "solution/manifest.hpp"

namespace zandrel::action {

// Checks the executable of every trigger action (global triggers, then each element's; each
// folder once). Returns every failure combined, or nothing.
std::optional<errors::ZandrelError> ValidateTriggers(const solution::Manifest& manifest);

// Checks the executable of one action folder.
std::optional<errors::ZandrelError> ValidateSingle(const std::string& dir);

// Checks one executable: it exists, is no folder, may be executed, and carries no quarantine
// mark.
std::optional<errors::ZandrelError> PreValidate(const std::string& path);

// The distinct folders of all trigger actions, in manifest order. An action name that cannot be
// a folder name adds its error to `refused` (when given) instead; an add-on folder that cannot
// be found throws.
std::vector<std::string> GatherAllActions(const solution::Manifest& manifest,
                                          std::vector<errors::NodePtr>* refused = nullptr);

}  // namespace zandrel::action
