// The route registration functions of the simulator's areas. An area lives in sim/<area>.cpp,
// declares its function here and is listed in modules.cpp.
#pragma once

#include "router.hpp"

namespace zandrel::sim {

void RegisterControlRoutes(Router& router);
void RegisterAuthRoutes(Router& router);
void RegisterCellRoutes(Router& router);
void RegisterTaskRoutes(Router& router);
void RegisterQueryRoutes(Router& router);
void RegisterTransferRoutes(Router& router);

void RegisterCollectorRoutes(Router& router);

void DumpCore(State& state, Json& out);
void DumpCollector(State& state, Json& out);

}  // namespace zandrel::sim
