// The checks of an instance's operation history before an upgrade or a rollback, for a run that
// owns the instance, one that carries out an operation the server prepared, and the hand-over
// to the server.
#pragma once

#include <string>

#include "engine/context.hpp"

namespace zandrel::cmd::instance::upgrade {

enum class HistoryRoad { kCli, kAgent, kInvocation };

// `operation`: "UPGRADE" or "ROLLBACK"; `verb` ("upgrade", "rollback") goes into the messages.
void ValidateHistory(engine::Context& context, HistoryRoad road, const std::string& operation,
                     const std::string& verb);

}  // namespace zandrel::cmd::instance::upgrade
