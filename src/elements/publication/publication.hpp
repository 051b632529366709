// Publishing a provider object (a global role, a rights bundle) to the tenant organizations an
// element asks for: the landing zone, the tenants of the instance's scope, or all tenants. The
// kinds share the choice of tenants and differ only in the two publish requests they send.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "elements/element/context.hpp"
#include "json/binding.hpp"
#include "osn/references.hpp"

namespace zandrel::elements::publication {

// The "publish" section of a spec.
struct PublishInfo {
  bool solution_landing_zone = false;  // publish to the solutions organization
  bool tenants = false;                // publish to the tenants of the instance's scope

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("solutionLandingZone", &PublishInfo::solution_landing_zone),
                           json::F("tenants", &PublishInfo::tenants));
  }
};

// The kind's two publish requests for one object.
struct Publisher {
  // Publishes the object to exactly these organizations (replacing earlier publications).
  std::function<void(const std::vector<osn::EntityReference>&)> publish;
  // Publishes the object to every tenant.
  std::function<void()> publish_all;
};

// The organizations `info` selects for the instance of `ctx`: the landing zone's reference when
// asked for, then each tenant of the instance's scope (in scope order) as the server names it.
// Fails with `missing_landing_zone` when the landing zone is asked for and there is none, and
// with "Organization '<name>' not found" for a scope tenant the server does not know.
std::vector<osn::EntityReference> SelectTenants(const element::Context& ctx,
                                                const PublishInfo& info,
                                                const std::string& missing_landing_zone);

// Publishes with `publisher`: to all tenants when "tenants" is asked for and the instance's
// scope covers all tenants (the landing zone is then not named separately); otherwise to
// exactly the organizations SelectTenants answers, also when there are none, which withdraws
// every earlier publication. An instance without scope has no tenants.
void Publish(const element::Context& ctx, const PublishInfo& info, const Publisher& publisher,
             const std::string& missing_landing_zone);

}  // namespace zandrel::elements::publication
