// The steps of an upgrade plan and of its rollback.
#pragma once

#include <functional>
#include <string>

#include "cmd/instance/upgrade/upgrade.hpp"
#include "engine/activity.hpp"
#include "solution/manifest.hpp"

namespace zandrel::cmd::instance::upgrade {

// The element steps that an upgrade from `old` to the local manifest runs, under "/upgrade", each
// between its element's Pre and Post triggers and all between the add-on's PreUpgrade and
// PostUpgrade. `step` makes an element's own step; `common` says `old` declares it too. The
// rollback plans the same steps, so that their identifiers match the upgrade's log.
engine::ActivityList PlanUpgradeElementSteps(
    Context& upgrade, const ::zandrel::solution::Manifest& old,
    const std::function<engine::ActivityPtr(
        const std::string& id, const ::zandrel::solution::Element&, bool common)>& step);

// A new element: created through its kind ("Realizing %s (%s)").
engine::ActivityPtr NewUpgradeCreateElementActivity(std::string id, RealizeContext& context,
                                                    ::zandrel::solution::Element element);
// A common element: upgraded in place through its kind ("Upgrading %s (%s)").
engine::ActivityPtr NewUpgradeElementActivity(std::string id, RealizeContext& context,
                                              ::zandrel::solution::Element element);
// A dropped element: removed with the old manifest ("Deleting %s (%s)").
engine::ActivityPtr NewUpgradeDeleteElementActivity(std::string id, RealizeContext& context,
                                                    ::zandrel::solution::Element element);
// The switch of the instance to the new version.
engine::ActivityPtr NewUpgradeCommitInstanceActivity(std::string id, RealizeContext& context);
// Every common element drops what it kept for a rollback.
engine::ActivityPtr NewUpgradeCommitElementActivity(std::string id, RealizeContext& context);

// A common element returns to its state before the upgrade.
engine::ActivityPtr NewRollbackElementActivity(std::string id, RollbackContext& context,
                                               ::zandrel::solution::Element element);
// An element the upgrade created is removed.
engine::ActivityPtr NewRollbackDeleteElementActivity(std::string id, RollbackContext& context,
                                                     ::zandrel::solution::Element element);

}  // namespace zandrel::cmd::instance::upgrade
