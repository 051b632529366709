// Following an instance operation handed to the server: the behaviour invocation's run records
// itself like a local run (a request entity carrying the invocation's id, one task entity per
// step). The invoking process waits for that request to run, follows its tasks one by one with
// progress trackers, waits for the invocation's server task, replays the invocation's log and
// answers the outcome.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "entity/behavior_log.hpp"
#include "entity/entity.hpp"
#include "osn/client.hpp"
#include "utils/clock.hpp"

namespace zandrel::instance {

// Between two looks at the run.
inline constexpr utils::Duration kTrackingPollDelay = std::chrono::seconds(5);
// How long the run's tasks are followed.
inline constexpr utils::Duration kTrackingFollowLimit = std::chrono::hours(5);

namespace detail {
// Reads the log of the invocation with that id.
using InvocationLogReader =
    std::function<entity::BehaviourLogEntryCollection(const std::string& invocation_id)>;
// The tracking itself; an empty reader reads no log.
void TrackInvocation(const osn::ClientPtr& client, const std::string& vendor,
                     const std::string& solution_name, const std::string& instance_name,
                     const std::string& invocation_task_id, const InvocationLogReader& read_log);
}  // namespace detail

// Follows the invocation whose server task is `invocation_task_id`: the request carrying the
// invocation's id (that task's UUID), or, when no request carries it, the newest request. `entity`
// is the entity the behaviour was invoked on, used only to read the invocation's log; null reads no
// log. Throws when the invocation failed: the task wait's error, with the log's last error entry as
// cause.
template <typename T>
void TrackBehaviorInvocation(const osn::ClientPtr& client, const std::string& vendor,
                             const std::string& solution_name, const std::string& instance_name,
                             const std::string& invocation_task_id, entity::Entity<T>* entity,
                             const std::string& behavior) {
  detail::InvocationLogReader reader;
  if (entity != nullptr) {
    reader = [entity, behavior](const std::string& invocation_id) {
      return entity->GetBehaviorInvocationJsonLogs(behavior, invocation_id);
    };
  }
  detail::TrackInvocation(client, vendor, solution_name, instance_name, invocation_task_id, reader);
}

}  // namespace zandrel::instance
