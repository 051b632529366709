// The steps of an upgrade plan and of its rollback.
#pragma once

#include <string>

#include "cmd/instance/activity.hpp"
#include "cmd/instance/upgrade/upgrade.hpp"
#include "solution/manifest.hpp"

namespace zandrel::cmd::instance::upgrade {

// A new element: created through its kind ("Realizing %s (%s)").
ActivityPtr NewUpgradeCreateElementActivity(std::string id, RealizeContext& context,
                                            ::zandrel::solution::Element element);
// A common element: upgraded in place through its kind ("Upgrading %s (%s)").
ActivityPtr NewUpgradeElementActivity(std::string id, RealizeContext& context,
                                      ::zandrel::solution::Element element);
// A dropped element: removed with the old manifest ("Deleting %s (%s)").
ActivityPtr NewUpgradeDeleteElementActivity(std::string id, RealizeContext& context,
                                            ::zandrel::solution::Element element);
// The switch of the instance to the new version.
ActivityPtr NewUpgradeCommitInstanceActivity(std::string id, RealizeContext& context);
// Every common element drops what it kept for a rollback.
ActivityPtr NewUpgradeCommitElementActivity(std::string id, RealizeContext& context);

// A common element returns to its state before the upgrade.
ActivityPtr NewRollbackElementActivity(std::string id, RollbackContext& context,
                                       ::zandrel::solution::Element element);
// An element the upgrade created is removed.
ActivityPtr NewRollbackDeleteElementActivity(std::string id, RollbackContext& context,
                                             ::zandrel::solution::Element element);

}  // namespace zandrel::cmd::instance::upgrade
