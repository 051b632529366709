/*
 * Checks the executables behind a manifest's triggers and collects failures instead of stopping at
 * the first. Trigger actions become a list of distinct artifact directories, each directory is
 * resolved to an executable path, and that path is inspected. Rejected action names and failed
 * inspections end up in one combined result.
 */
#include "action/validate.hpp"

#include <algorithm>

#include "action/program.hpp"
#include "elements/element/artifact_dir.hpp"
#include "platform/process.hpp"
#include "platform/xattr.hpp"

namespace zandrel::action {

namespace {

constexpr const char* kQuarantine = "com.apple.quarantine";

}  // namespace

std::vector<std::string> GatherAllActions(const solution::Manifest& manifest,
                                          std::vector<errors::NodePtr>* refused) {
  // Holds pointers into the manifest, which must outlive this call; manifest-level triggers come
  // before element ones.
  std::vector<const solution::Trigger*> triggers;
  for (const auto& t : manifest.triggers) triggers.push_back(&t);
  for (const auto& element : manifest.elements) {
    for (const auto& t : element.triggers) triggers.push_back(&t);
  }
  std::vector<std::string> dirs;
  for (const solution::Trigger* trigger : triggers) {
    try {
      elements::element::CheckArtifactName(trigger->action);
    } catch (const std::exception& e) {
      // A rejected name is skipped either way, but its error is kept only if the caller passed a
      // list.
      if (refused != nullptr) refused->push_back(errors::FromException(e));
      continue;
    }
    std::string dir = elements::element::GetElementArtifactDir(trigger->action);
    // Two triggers sharing an action yield one directory, so its executable is checked and
    // reported once, in first-seen order.
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  return dirs;
}

std::optional<errors::ZandrelError> PreValidate(const std::string& path) {
  try {
    // Only an exception matters here; the catch below turns it into a returned error.
    platform::LookExecutable(path);
    std::vector<std::string> names = platform::ListExtendedAttributes(path);
    // The attribute's presence alone blocks the executable; its value is not read.
    if (std::find(names.begin(), names.end(), kQuarantine) != names.end()) {
      return errors::Newf(
          "darwin executable is quarantined, run 'xattr -d \"com.apple.quarantine\" {}' to "
          "unblock",
          path);
    }
  } catch (const std::exception& e) {
    return errors::Wrap(e);
  }
  return std::nullopt;
}

std::optional<errors::ZandrelError> ValidateSingle(const std::string& dir) {
  return PreValidate(Program(dir).GetExecutablePath());
}

std::optional<errors::ZandrelError> ValidateTriggers(const solution::Manifest& manifest) {
  std::vector<errors::NodePtr> failures;
  std::vector<std::string> dirs;
  try {
    dirs = GatherAllActions(manifest, &failures);
  } catch (const std::exception& e) {
    return errors::Wrap(e);
  }
  // Name errors are already in failures, so they precede these.
  for (const auto& dir : dirs) {
    if (auto failure = ValidateSingle(dir)) failures.push_back(failure->node());
  }
  return errors::Combine(failures);
}

}  // namespace zandrel::action
