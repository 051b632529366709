// Where the "cli" and "add_on" sections of a report come from (internal to analytics).
#pragma once

#include "analytics/analytics.hpp"

namespace zandrel::analytics {

// The build's facts and this run's identity.
CliSection CurrentCliSection();
// Vendor, name and version of the local add-on's manifest; empty texts when it cannot be loaded.
AddOnSection LocalAddOnSection();

}  // namespace zandrel::analytics
