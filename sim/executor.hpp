// The scripted behaviour executor: what the server runs for an invoked "createInstance" or
// "invoke" behaviour. A test queues a script; the next matching invocation starts a run that
// records itself as the tool's own runs do (a request entity carrying the invocation's id, task
// entities, their outcomes) and writes the invocation's log. A run moves one step on each time
// the invoking client looks at it, so a test decides what each poll sees.
#pragma once

#include <string>

#include "state.hpp"

namespace zandrel::sim {

// Called by the entity store, lock held, for an invocation no task rule took. When a queued
// script waits for this behaviour (and entity), a run starts: the invocation's task shows the
// script's initial step until the run ends. Answers whether a run started.
bool StartScriptedRun(State& state, const Json& entity_record, const std::string& behavior_name,
                      const std::string& invocation_id, const std::string& task_uuid);

// Called, lock held, when a client looks at something a run may have changed: `observed` is a
// task UUID, an entity id, or the namespace of an entity type whose entities are listed. Every
// run it concerns takes its next step.
void AdvanceScriptedRuns(State& state, const std::string& observed);

}  // namespace zandrel::sim
