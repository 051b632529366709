/*
 * Carries an instance from its current add-on version to the local one. Realize registers the
 * solution, loads the instance, and without an encryption key hands the work to the server; with
 * one it loads the source version, validates inputs, versions and history, and runs the plan. The
 * plan creates or upgrades elements, switches the instance, deletes dropped elements and finally
 * cleans up. Steps logged as successful are filtered out, and the marker kept by the upgrade
 * context names both versions, so an interrupted run can pick up where it stopped.
 */
#include <set>
#include <vector>

#include <fmt/format.h>

#include "action/validate.hpp"
#include "analytics/analytics.hpp"
#include "cmd/instance/operation.hpp"
#include "cmd/instance/upgrade/activities.hpp"
#include "cmd/instance/upgrade/history.hpp"
#include "cmd/instance/upgrade/upgrade.hpp"
#include "cmd/osn_client_options.hpp"
#include "elements/element/artifact_dir.hpp"
#include "elements/elements.hpp"
#include "engine/driver.hpp"
#include "engine/triggers.hpp"
#include "instance/request/request.hpp"
#include "logging/logging.hpp"
#include "solution/integrity.hpp"
#include "utils/text.hpp"

namespace zandrel::cmd::instance::upgrade {

namespace inst = ::zandrel::instance;
namespace sol = ::zandrel::solution;

namespace {

std::string Trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// For source 1.4.2, "1.*.*" splits into 1, * and * and matches, while "1.*" has two parts instead
// of three and does not. A star stands for one whole segment; "1.4*.2" is compared literally and
// fails.
bool MatchesPattern(const semver::Version& source, const std::string& pattern) {
  size_t dash = pattern.find('-');
  std::string version_part = pattern.substr(0, dash);
  std::string prerelease = dash == std::string::npos ? "" : pattern.substr(dash + 1);
  std::vector<std::string> parts = Split(version_part, '.');
  const size_t segments = std::max<size_t>(source.Segments().size(), 3);
  if (parts.size() != segments) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != "*" && parts[i] != std::to_string(source.Segment(i))) return false;
  }
  // A pattern without a dash has an empty prerelease, so "1.*.*" refuses 1.4.2-rc.1; "1.*.*-*"
  // accepts it and 1.4.2 alike.
  return prerelease == "*" || prerelease == source.Prerelease();
}

}  // namespace

bool MatchesUpgradePath(const semver::Version& source, std::string_view upgrades_from) {
  for (const std::string& raw : Split(upgrades_from, ',')) {
    std::string pattern = Trim(raw);
    // Skips blanks such as the one after a trailing comma; an empty list therefore allows no
    // source version at all.
    if (pattern.empty()) continue;
    if (MatchesPattern(source, pattern)) return true;
  }
  return false;
}

void ValidatePlannedActions(const engine::ActivityList& list) {
  std::set<std::string> seen;
  std::vector<errors::NodePtr> failures;
  for (const auto& activity : list) {
    auto* triggers = dynamic_cast<engine::TriggersActivity*>(activity.get());
    if (triggers == nullptr) continue;
    for (const auto& trigger : triggers->Triggers()) {
      if (!seen.insert(trigger.action).second) continue;
      try {
        std::string dir = elements::element::GetElementArtifactDir(trigger.action);
        if (auto failure = action::ValidateSingle(dir)) failures.push_back(failure->node());
      } catch (...) {
        // A lookup that throws becomes one more failure, so the remaining actions are still
        // checked and the problems are reported together.
        failures.push_back(errors::FromCurrentException());
      }
    }
  }
  if (failures.empty()) return;
  errors::ZandrelError combined = errors::New("actions of the upgrade are missing or unusable");
  for (auto it = failures.rbegin(); it != failures.rend(); ++it) combined.CausedBy(*it);
  throw combined;
}

// --- Run -----------------------------------------------------------------------------------------

RealizeContext::RealizeContext(Context& u, std::string iso)
    : upgrade(u), context(u.context), iso_path(std::move(iso)) {}

void RealizeContext::Realize() {
  analytics::RunReported("instance.upgrade", std::nullopt, context.client.get(), [&] {
    // Instances are found by their strict version: one moved to any other would be lost, and
    // the version would be registered for nothing.
    semver::Version::ParseStrict(context.manifest->version);
    sol::ValidateIntegrityAndSignatureManifestOnlyOperation();
    context.RealizeSolution(iso_path);
    context.RealizeInstanceTypes();
    // With no registered solution nothing is loaded, and a missing instance ends the command with
    // a warning instead of an error.
    if (context.solution) LoadInstance();
    if (!context.instance) {
      logging::Warn(fmt::format("Instance '{}' does not exist for solution {}",
                                context.instance_name, upgrade.AddonIdentifier()));
      return;
    }
    // Without the key this run could not pass the encryption test in ValidateHistory, so the
    // server is asked to do the upgrade.
    if (context.encryption_key.empty()) {
      ValidateInstanceInvocation();
      InvokeUpgradeInstance();
      return;
    }
    LoadSourceSolution();
    if (!upgrade.source_solution) {
      throw errors::Newf("solution {} does not exist", upgrade.source_prototype.empty()
                                                           ? context.instance->prototype
                                                           : upgrade.source_prototype);
    }
    sol::ValidateIntegrityAndSignature();
    // Comes before ValidateInstance, whose history checks read the instance's requests.
    context.SettleCompletedRequests();
    ValidateInputs();
    ValidateInstance();
    UpgradeInstance();
  });
}

void RealizeContext::LoadInstance() { upgrade.LoadInstance(); }

void RealizeContext::LoadSourceSolution() {
  // After the commit the record's prototype is already the new version; only the marker's source
  // still names the old one, whose manifest the plan needs.
  upgrade.LoadSourceSolution(upgrade.source_prototype.empty() ? context.instance->prototype
                                                              : upgrade.source_prototype);
  // ValidateInputs, ValidateInstance and BuildActivities dereference the source manifest without a
  // test.
  if (upgrade.source_solution && !upgrade.source_manifest) {
    throw errors::Newf("solution {} of instance '{}' has no manifest",
                       upgrade.source_solution_entity_instance->Identifier(),
                       context.instance_name);
  }
}

// --- Validation ----------------------------------------------------------------------------------

void RealizeContext::ValidateInputs() {
  Errors messages = NewErrorList();
  std::vector<std::string> ignored;
  for (const sol::Input& input : context.manifest->inputs) {
    if (input.delete_) continue;
    // If the old version declared region and the user passes region=x, the value is erased and the
    // name goes into the warning; a value that came from a default is erased silently.
    if (upgrade.source_manifest->inputs.Find(input.name) != nullptr) {
      // An existing input keeps the value stored in the instance; only a value the user gave
      // is worth a word (a default is no one's choice).
      if (context.inputs.values().erase(input.name) > 0 && context.inputs.IsGiven(input.name)) {
        ignored.push_back(input.name);
      }
      continue;
    }
    // A resumed upgrade staged the value already (a retry gives no inputs at all); a value
    // given now is checked and replaces it.
    if (!context.inputs.Has(input.name) && context.properties &&
        context.properties->Get(input.name).has_value()) {
      continue;
    }
    // Reached for inputs new in this version that have a value now, or have neither a value nor a
    // staged one; problems collect in messages and are thrown together after the loop.
    context.inputs.ValidateInput(input, messages);
  }
  if (!ignored.empty()) {
    logging::WithFields({{"inputs", fmt::format("{}", fmt::join(ignored, ","))}})
        .Warn(
            "Values given for inputs the instance already has are ignored; the instance keeps "
            "its stored values");
  }
  messages.ThrowIfAny();
}

void RealizeContext::ValidateInstance() {
  ValidateLandingZone(context);
  // An empty target means no upgrade was begun. Otherwise the marker must name the local solution,
  // since its staged values and logged steps belong to that version.
  if (!upgrade.target_prototype.empty() && upgrade.target_prototype != upgrade.LocalSolutionId()) {
    throw errors::New("instance upgrade is still in progress with a different version");
  }
  auto source = semver::Version::ParseStrict(upgrade.source_manifest->version);
  auto target = semver::Version::ParseStrict(context.manifest->version);
  // Equal versions are refused too: 1.2.0 to 1.2.0 fails. A run resumed after the commit still
  // passes, because the source comes from the marker and not from the record.
  if (!(source < target)) {
    throw errors::Newf(
        "instance {} cannot be upgrade to version {} since its already at version {}",
        context.instance_name, target.String(), source.String());
  }
  ValidateInstanceUpgradePath();
  if (context.has_instance_ownership) {
    ValidateInstanceFromCli();
  } else {
    ValidateInstanceFromAgent();
  }
}

void RealizeContext::ValidateInstanceUpgradePath() {
  auto source = semver::Version::ParseStrict(upgrade.source_manifest->version);
  if (!MatchesUpgradePath(source, context.manifest->policies.upgrades_from)) {
    throw errors::Newf("add-on version {} is not eligible for upgrade to {}",
                       upgrade.source_manifest->version, context.manifest->version);
  }
}

void RealizeContext::ValidateInstanceFromCli() {
  ValidateHistory(context, HistoryRoad::kCli, inst::kOperationUpgrade, "upgrade");
}

void RealizeContext::ValidateInstanceFromAgent() {
  ValidateHistory(context, HistoryRoad::kAgent, inst::kOperationUpgrade, "upgrade");
}

void RealizeContext::ValidateInstanceInvocation() {
  ValidateHistory(context, HistoryRoad::kInvocation, inst::kOperationUpgrade, "upgrade");
}

void RealizeContext::InvokeUpgradeInstance() {
  osn::rde::Arguments arguments = InvocationArguments(context, "upgrade instance");
  arguments["upgrade-to-version"] = context.manifest->version;
  logging::Debug("Invoking upgrade operation");
  InvokeAndTrack(context, *context.entity_instance, "invoke", arguments,
                 fmt::format("failed to upgrade instance '{}'", context.instance_name));
}

// --- Plan ----------------------------------------------------------------------------------------

engine::ActivityList RealizeContext::BuildActivities() {
  const sol::Manifest& local = *context.manifest;
  const sol::Manifest& old = *upgrade.source_manifest;
  const std::string prefix = "/upgrade";
  engine::ActivityList list = PlanUpgradeElementSteps(
      upgrade, old, [&](const std::string& id, const sol::Element& element, bool common) {
        return common ? NewUpgradeElementActivity(id, *this, element)
                      : NewUpgradeCreateElementActivity(id, *this, element);
      });
  // The switch stands between the two groups: new and common elements are done before it, and
  // dropped ones go only once the instance no longer runs the version that declared them.
  list.push_back(NewUpgradeCommitInstanceActivity(fmt::format("{}/commit", prefix), *this));
  // The removal actions of a dropped element come from the version that declared it.
  auto declared_by_old = std::make_shared<const sol::Manifest>(old);
  // Reverse order of declaration: if the old version lists a, b, c and the new one keeps only a, c
  // goes before b.
  for (auto it = old.elements.rbegin(); it != old.elements.rend(); ++it) {
    const sol::Element& dropped = *it;
    if (local.elements.Find(dropped.name) != nullptr) continue;
    AppendElementSteps(
        context, list, prefix + "/delete", dropped, "PreDelete",
        NewUpgradeDeleteElementActivity(fmt::format("{}/delete/element/{}", prefix, dropped.name),
                                        *this, dropped),
        "PostDelete", declared_by_old);
  }
  // Last, because it gives up what common elements kept for a rollback.
  list.push_back(NewUpgradeCommitElementActivity(fmt::format("{}/clean", prefix), *this));
  // A rerun plans the full list again and drops the steps already logged as done, which works only
  // while identifiers stay the same between runs.
  return list.FilterOutSuccessfulActivities(context.transaction.get());
}

// --- Execution -----------------------------------------------------------------------------------

void RealizeContext::UpgradeInstance() {
  // The callbacks below capture list and complete_only by reference, so they may run only until
  // this function returns.
  engine::Plan plan;
  plan.request_operation = "upgrade";
  plan.instance_operation = inst::kOperationUpgrade;
  plan.stale_task_error = &inst::request::ErrCancel();
  // The upgrade was committed and its log emptied, but its completion did not land: only the
  // completion is left.
  bool complete_only = false;
  engine::ActivityList list;
  plan.prepare = [&] {
    // Without a pending upgrade marker this is a new upgrade: a log left by an earlier finished
    // operation must not make it skip steps that share their identifiers.
    if (upgrade.source_prototype.empty() && context.instance->status == inst::kStatusReady) {
      context.transaction->Purge();
    }
    // With a marker from A to B, a record at B and an empty log, just the completion is left; one
    // logged step at B means the remaining steps are resumed. A new upgrade still has an empty
    // target here and does not match.
    complete_only = context.instance->prototype == upgrade.target_prototype &&
                    context.transaction->Count() == 0;
    if (upgrade.source_prototype.empty()) {
      // The next update of the record writes these two into the marker through the pre-update
      // hook, and from then on a rerun counts as a resumption.
      upgrade.source_prototype = context.instance->prototype;
      upgrade.target_prototype = upgrade.LocalSolutionId();
    }
    if (complete_only) return;
    list = BuildActivities();
    // Before any change: a missing action found after the commit would leave an instance that
    // neither a rollback nor a delete can take back.
    ValidatePlannedActions(list);
  };
  plan.before_start = [&] {
    // In a completion-only run the staged values are already merged into the instance, so no
    // inputs are stored again.
    if (!complete_only) LoadUpgradeInputs();
    if (context.instance->solution_name.empty()) {
      // An older record: it runs the old version, whatever the start would fill in.
      context.instance->solution_name = upgrade.source_manifest->name;
      context.instance->solution_vendor = upgrade.source_manifest->vendor;
      context.instance->solution_version = upgrade.source_manifest->version;
    }
  };
  plan.activities = [&] { return list; };
  plan.before_execute = [&] { return !complete_only; };
  plan.before_completion = [&](const errors::NodePtr& err) { upgrade.BeforeCompletion(err); };
  plan.success_message = "Successfully upgraded instance";
  plan.success_fields = upgrade.SuccessFields();
  RunPlan(context, std::move(plan));
}

void RealizeContext::LoadUpgradeInputs() { StoreInputs(context); }

}  // namespace zandrel::cmd::instance::upgrade
