/*
 * Gathers the simulator's areas in one ordered table, each entry pairing a name with the function
 * that registers its routes and, where the area has one, a function that dumps its state.
 */
#include "modules.hpp"

namespace zandrel::sim {

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. A null third member means the area has no dump of its own, and it must be tested
// before a call. A new area needs an entry here, placed after "control".
const std::vector<Module>& Modules() {
  // The control API comes first so that its paths are never taken by an area's pattern.
  static const std::vector<Module> modules = {
      {"control", RegisterControlRoutes, DumpCore},
      {"auth", RegisterAuthRoutes, nullptr},
      {"cells", RegisterCellRoutes, nullptr},
      {"tasks", RegisterTaskRoutes, nullptr},
      {"query", RegisterQueryRoutes, nullptr},
      {"transfer", RegisterTransferRoutes, nullptr},
      {"collector", RegisterCollectorRoutes, DumpCollector},
      {"networks", RegisterNetworkRoutes, nullptr},
      {"catalogs", RegisterCatalogRoutes, DumpLanding},
      {"ivras", RegisterIvraRoutes, nullptr},
      {"ivraControl", RegisterIvraControlRoutes, nullptr},
      {"uiplugins", RegisterUiPluginRoutes, DumpUiPlugins},
      {"rights", RegisterRightsRoutes, DumpAccess},
      {"rightsBundles", RegisterBundleRoutes, nullptr},
      {"roles", RegisterRoleRoutes, nullptr},
      {"users", RegisterUserRoutes, nullptr},
      {"certificateLibrary", RegisterCertificateLibraryRoutes, DumpCertificateLibrary},
      {"oauth", RegisterOAuthRoutes, DumpOAuth},
      {"rdeControl", RegisterRdeControlRoutes, nullptr},
      {"rde", RegisterRdeRoutes, DumpRde},
      {"rdeEntities", RegisterRdeEntityRoutes, nullptr},
      {"landingZone", RegisterLandingZoneRoutes, nullptr},
      {"executor", RegisterExecutorRoutes, DumpExecutor},
      {"agent", RegisterAgentRoutes, DumpAgent},
  };
  return modules;
}

}  // namespace zandrel::sim
