// Removal of Ivras: one Ivra with its running tasks, and the element's recorded Ivras.
#include <fmt/format.h>

#include "elements/ivra/common.hpp"
#include "errors/errors.hpp"
#include "osn/ivra/ivra.hpp"
#include "osn/task/task.hpp"
#include "progress/progress.hpp"
#include "utils/clock.hpp"

namespace zandrel::elements::ivra {
namespace {

constexpr utils::Duration kRemoveLimit = std::chrono::seconds(900);
constexpr utils::Duration kRemoveDelay = std::chrono::seconds(5);
constexpr utils::Duration kAfterDeletePause = std::chrono::seconds(3);

// Statuses that mean the Ivra runs (or is on its way), so it is stopped before it goes.
bool NeedsPowerOff(int status) { return status == 4 || status == 10 || status == 21; }

// Waits for a task; a failed task counts as finished.
void AwaitEnded(osn::Client& client, const osn::task::Task& task, const std::string& org_id,
                const std::string& message) {
  osn::task::AwaitOptions options;
  options.limit = kRemoveLimit;
  options.delay = kRemoveDelay;
  options.undetermined = true;
  options.message = message;
  options.ignore_failed_state = true;
  task.Await(client, org_id, &options);
}

}  // namespace

void CancelIvraRunningTasks(osn::Client& client, const osn::ivra::VirtualApplication& ivra,
                            const std::string& org_id) {
  std::vector<osn::task::Task> running;
  for (const osn::task::Task& task : ivra.tasks.task) {
    if (task.status == "queued" || task.status == "preRunning" || task.status == "running") {
      running.push_back(task);
    }
  }
  if (running.empty()) return;
  for (const osn::task::Task& task : running) {
    try {
      task.RequestCancel(client, org_id);
    } catch (const std::exception&) {
      // The wait below tells whether the task ended.
    }
  }
  progress::Progress display;
  for (const osn::task::Task& task : running) {
    osn::task::ProgressOptions options;
    options.message = fmt::format("Canceling {}", task.operation_name);
    options.limit = kRemoveLimit;
    options.delay = kRemoveDelay;
    options.ignore_failed_state = true;
    display.Track(osn::task::NewProgressOperation(client, task.id, org_id, &options));
  }
  auto [results, ok] = display.Run();
  if (!ok) throw errors::Newf("error while canceling running Ivra tasks");
}

void RemoveIvra(osn::Client& client, const osn::ivra::VirtualApplication& ivra,
                const std::string& org_id) {
  const std::string& id = ivra.reference.id;
  CancelIvraRunningTasks(client, ivra, org_id);
  if (!osn::ivra::FindIvraRefById(client, id, org_id)) return;
  if (NeedsPowerOff(ivra.status)) {
    std::optional<osn::task::Task> task;
    try {
      task = osn::ivra::PowerOff(client, id);
    } catch (const std::exception&) {
      // Refused (already off, say): the deletion is tried anyway.
    }
    if (task) AwaitEnded(client, *task, org_id, "Stopping Ivra");
  }
  std::optional<osn::task::Task> task;
  try {
    task = osn::ivra::Delete(client, id);
  } catch (const std::exception&) {
    // Refused: the look-up below tells.
  }
  if (task) {
    AwaitEnded(client, *task, org_id, "Deleting Ivra");
    utils::Sleep(kAfterDeletePause);
  }
  if (osn::ivra::FindIvraRefById(client, id, org_id)) {
    throw errors::Newf("failed to delete Ivra {}", ivra.reference.name);
  }
}

void Remove(element::Context& ctx, SpecIvra& /*spec*/) {
  auto records = ctx.GetResources();
  if (!ctx.organization) {
    // Nothing can be reached; the records stay, but the machines would run on unseen.
    for (const auto& record : records) {
      ctx.logger.WithFields({{"name", record->name}, {"id", record->ref}})
          .Warn("Ivra is not removed: solutions landing zone is missing");
    }
    return;
  }
  const std::string& org_id = ctx.organization->id;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const std::string ref = (*it)->ref;
    if (auto found = osn::ivra::FindIvraRefById(*ctx.client, ref, org_id)) {
      ctx.logger.WithFields({{"name", found->name}}).Info("Removing Ivra");
      osn::ivra::VirtualApplication ivra = osn::ivra::Get(*ctx.client, ref);
      RemoveIvra(*ctx.client, ivra, org_id);
    }
    ctx.RemoveResource(ref);
  }
}

void Clean(element::Context& ctx, SpecIvra& spec) {
  Remove(ctx, spec);
  if (!ctx.organization) return;
  const std::string& org_id = ctx.organization->id;
  // A failed creation may have left an Ivra it never recorded, under either name form.
  std::vector<std::string> names = {LongIvraName(ctx, spec)};
  std::string given = GetIvraName(ctx, spec);
  if (given != names.front() && !given.empty()) names.push_back(given);
  for (const std::string& name : names) {
    if (auto found = osn::ivra::FindIvraRefByName(*ctx.client, name, org_id)) {
      osn::ivra::VirtualApplication ivra = osn::ivra::Get(*ctx.client, found->id);
      RemoveIvra(*ctx.client, ivra, org_id);
    }
  }
}

}  // namespace zandrel::elements::ivra
