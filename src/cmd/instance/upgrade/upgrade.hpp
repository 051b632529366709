// The upgrade of an instance to the version of the local add-on, and its rollback.
//
// The upgrade context keeps the upgrade state marker of the instance record in step with the
// run: every update of the instance entity writes the marker (both versions and the staged
// property values) before it is sent and applies it again when it returns. Until the commit
// step switches the instance to the new version, the context's property bag is a combined bag
// over a staging bag and the instance's own properties, so everything the upgrade writes is
// staged and the instance's properties stay as they were; the commit merges the staged values.
//
//   upgrade::Context upgrade(context);        // around a loaded instance operation context
//   upgrade::RealizeContext(upgrade, iso).Realize();
//   upgrade::RollbackContext(upgrade).Realize();
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/activity.hpp"
#include "engine/context.hpp"
#include "entity/entity.hpp"
#include "errors/errors.hpp"
#include "instance/property_bag.hpp"
#include "instance/upgrade_state.hpp"
#include "logging/logging.hpp"
#include "semver/semver.hpp"
#include "solution/manifest.hpp"
#include "solution/solution.hpp"

namespace zandrel::cmd::instance::upgrade {

using StateProperty = ::zandrel::instance::UpgradeState;

// The marker of the bag: none when absent or null; a value of another shape fails.
std::optional<StateProperty> GetUpgradeStateProperty(const ::zandrel::instance::PropertyBag& bag);
// Writes the marker when it names both versions, else removes it.
void UpdateUpgradeStateProperty(::zandrel::instance::PropertyBag& bag,
                                const std::optional<StateProperty>& marker);

// Whether the comma-separated version patterns of a manifest's "upgradesFrom" accept `source`:
// each pattern has as many dot-separated parts as the version has segments, each "*" or the
// segment's decimal text, and after a first "-" a pre-release part that is "*" or the version's
// pre-release text exactly (no part: only a version without pre-release).
bool MatchesUpgradePath(const semver::Version& source, std::string_view upgrades_from);

class Context {
 public:
  explicit Context(engine::Context& context);
  // Takes the marker hooks off the instance entity; the instance context keeps its own.
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  engine::Context& context;
  std::string source_prototype;
  std::string target_prototype;
  ::zandrel::instance::PropertyBagPtr instance_properties;
  // Absent once the staged values were merged.
  ::zandrel::instance::PropertyBagPtr upgrade_properties;
  std::optional<::zandrel::solution::Solution> source_solution;
  std::optional<entity::Entity<::zandrel::solution::Solution>> source_solution_entity_instance;
  // Shared with the element contexts of the elements the upgrade drops.
  std::shared_ptr<const ::zandrel::solution::Manifest> source_manifest;

  // Loads the instance, applies its marker and keeps applying it on every update and reload.
  void LoadInstance();
  // Finds the solution entity of `id` among every version; none leaves the source empty.
  void LoadSourceSolution(const std::string& id);
  // The instance context's (see there); `declared_by` as there.
  elements::element::Context BuildElementContext(
      const ::zandrel::solution::Element& e,
      std::shared_ptr<const ::zandrel::solution::Manifest> declared_by = nullptr) const;

  // The two entity hooks.
  void UpdateContextFromInstance(entity::Entity<::zandrel::instance::Instance>& entity);
  void SaveContextToInstance(entity::Entity<::zandrel::instance::Instance>& entity);

  // "<vendor>.<name>-<version>" of the local manifest.
  std::string AddonIdentifier() const;
  // The local solution entity's id (the upgrade's target).
  std::string LocalSolutionId() const;
  // Before the completion of a successful run: both versions are cleared, so that the
  // completion's update removes the marker (and the staged values with it).
  void BeforeCompletion(const errors::NodePtr& err);
  // The fields of the success line: the instance and both versions.
  logging::Fields SuccessFields() const;

 private:
  // The staging map; kept for the life of the context, so that bags made from it earlier stay
  // in step with what the marker holds.
  ::zandrel::instance::PropertyMapPtr staged_ =
      std::make_shared<::zandrel::instance::PropertyMap>();
  bool hooked_ = false;
  // Set when a successful run completes: the marker's versions are no longer taken.
  bool finished_ = false;
};

class RealizeContext {
 public:
  RealizeContext(Context& upgrade, std::string iso_path);

  void Realize();
  void LoadInstance();
  void LoadSourceSolution();
  void ValidateInputs();
  void ValidateInstance();
  void ValidateInstanceUpgradePath();
  void ValidateInstanceFromCli();
  void ValidateInstanceFromAgent();
  void ValidateInstanceInvocation();
  void InvokeUpgradeInstance();
  engine::ActivityList BuildActivities();
  void UpgradeInstance();
  void LoadUpgradeInputs();

  Context& upgrade;
  engine::Context& context;
  std::string iso_path;
};

class RollbackContext {
 public:
  explicit RollbackContext(Context& upgrade);

  void Realize();
  void LoadInstance();
  void LoadSourceSolution();
  void ValidateInstance();
  void ValidateInstanceFromCli();
  void ValidateInstanceFromAgent();
  void ValidateInstanceInvocation();
  void InvokeRollbackInstance();
  engine::ActivityList BuildActivities();
  void RollbackInstance();

  Context& upgrade;
  engine::Context& context;
};

// Every action the steps of `list` will run is in the local package: dropped elements' removal
// actions come from the old manifest and are run from the local package as well.
void ValidatePlannedActions(const engine::ActivityList& list);

}  // namespace zandrel::cmd::instance::upgrade
