// The fake agent appliance: what the program inside the platform's agent appliance does with
// the extra configuration of its first machine. A test declares an appliance by the name its
// Ivra will have (POST /__sim/agent); once an Ivra of that name is powered on, its first machine
// publishes its public key after some reads, decodes the argument set the tool writes with the
// exit code "-1", reports "-2" for some reads and then ends as scripted (or when the test says
// so through POST /__sim/agent/finish). GET /__sim/agent shows every appliance and its runs.
#pragma once

#include "landing.hpp"

namespace zandrel::sim {

// Lock held: a client read the Ivra or one of its machines (the key is published after some
// reads of a powered-on appliance).
void AgentObserveRead(State& state, IvraRecord& ivra);
// Lock held: a client read a machine's hardware section (a run moves one step on).
void AgentObserveHardwareRead(State& state, IvraRecord& ivra);

// Lock held: the hardware section of `vm` was replaced; `before` is the section as it was.
void AgentObserveHardwareWrite(State& state, IvraRecord& ivra, VmRecord& vm, const Json& before);

void RegisterAgentRoutes(Router& router);
void DumpAgent(State& state, Json& out);

}  // namespace zandrel::sim
