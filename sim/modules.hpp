// The route registration functions of the simulator's areas. An area lives in sim/<area>.cpp,
// declares its function here and is listed in modules.cpp.
#pragma once

#include "router.hpp"

namespace zandrel::sim {

// These functions take the router and no State. They only add routes, and a handler reaches the
// simulator's data later, through the Call it is given. That is why a test can fill a bare Router
// from the module list and inspect the routes with no server behind them.
void RegisterControlRoutes(Router& router);
void RegisterAuthRoutes(Router& router);
void RegisterCellRoutes(Router& router);
void RegisterTaskRoutes(Router& router);
void RegisterQueryRoutes(Router& router);
void RegisterTransferRoutes(Router& router);

void RegisterCollectorRoutes(Router& router);
void RegisterNetworkRoutes(Router& router);
void RegisterCatalogRoutes(Router& router);
void RegisterIvraRoutes(Router& router);
void RegisterIvraControlRoutes(Router& router);
void RegisterUiPluginRoutes(Router& router);
void RegisterRightsRoutes(Router& router);
void RegisterBundleRoutes(Router& router);
void RegisterRoleRoutes(Router& router);
void RegisterUserRoutes(Router& router);
void RegisterCertificateLibraryRoutes(Router& router);
void RegisterOAuthRoutes(Router& router);
void RegisterRdeRoutes(Router& router);
void RegisterRdeEntityRoutes(Router& router);
void RegisterRdeControlRoutes(Router& router);
void RegisterLandingZoneRoutes(Router& router);
void RegisterExecutorRoutes(Router& router);
void RegisterAgentRoutes(Router& router);

// An area adds its part to `out` under keys of its own. DumpOAuth, for one, assigns
// "serviceAccounts"; another dump assigning that key on the same object would replace the list.
void DumpCore(State& state, Json& out);
void DumpCollector(State& state, Json& out);
void DumpLanding(State& state, Json& out);
void DumpUiPlugins(State& state, Json& out);
void DumpAccess(State& state, Json& out);
void DumpCertificateLibrary(State& state, Json& out);
void DumpOAuth(State& state, Json& out);
void DumpRde(State& state, Json& out);
void DumpExecutor(State& state, Json& out);
void DumpAgent(State& state, Json& out);

}  // namespace zandrel::sim
