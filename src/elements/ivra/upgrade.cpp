// Upgrade, commit and rollback in the two strategies: "Replace" builds a second Ivra beside
// the old one; in place, the recorded Ivra is kept under a snapshot and renamed at commit.
#include "elements/ivra/common.hpp"
#include "errors/errors.hpp"
#include "osn/ivra/ivra.hpp"
#include "osn/task/task.hpp"

namespace zandrel::elements::ivra {
namespace {

bool IsReplace(const SpecIvra& spec) { return spec.upgrade_strategy == "Replace"; }

// The in-place upgrade notes in its transaction data whether it took its snapshot and whether a
// rollback has reverted to it: an upgrade that failed before the snapshot has nothing to revert,
// and a rollback run again after its revert must not ask for a snapshot it removed.
constexpr const char* kSnapshotKey = "snapshot";
constexpr const char* kSnapshotTaken = "taken";
constexpr const char* kSnapshotReverted = "reverted";

void AwaitTask(const element::Context& ctx, const osn::task::Task& task,
               const std::string& message) {
  osn::task::AwaitOptions options;
  options.undetermined = true;
  options.message = message;
  task.Await(*ctx.client, ctx.organization->id, &options);
}

// Reads the Ivra, first waiting for any task it lists.
osn::ivra::VirtualApplication ReadSettled(const element::Context& ctx, const std::string& id) {
  osn::ivra::VirtualApplication ivra = osn::ivra::Get(*ctx.client, id);
  if (!ivra.tasks.task.empty()) {
    WaitForIvraTasks(ctx, id, "Waiting for Ivra");
    ivra = osn::ivra::Get(*ctx.client, id);
  }
  return ivra;
}

void RemoveRecorded(element::Context& ctx, const osn::EntityReference& found) {
  ctx.logger.WithFields({{"name", found.name}}).Info("Removing Ivra");
  osn::ivra::VirtualApplication ivra = osn::ivra::Get(*ctx.client, found.id);
  RemoveIvra(*ctx.client, ivra, ctx.organization->id);
  ctx.RemoveResource(found.id);
}

void UpgradeReplace(element::Context& ctx, SpecIvra& spec) {
  if (auto first = ctx.FirstResource(); first && ctx.organization) {
    try {
      osn::ivra::VirtualApplication old = osn::ivra::Get(*ctx.client, first->ref);
      if (old.status != osn::ivra::kStatusPoweredOff) PowerOffIvra(ctx, first->ref);
    } catch (const std::exception& e) {
      // The old Ivra only makes room; the new one is what counts.
      ctx.logger.Debugf("old Ivra not powered off: {}", e.what());
    }
  }
  Create(ctx, spec);
}

void CommitUpgradeReplace(element::Context& ctx, SpecIvra& spec) {
  const solution::org::Organization& org = RequireLandingZone(ctx);
  std::string current = GetIvraName(ctx, spec);
  for (const auto& record : ctx.GetResources()) {
    auto found = osn::ivra::FindIvraRefById(*ctx.client, record->ref, org.id);
    if (!found) {
      ctx.RemoveResource(record->ref);
    } else if (found->name != current) {
      RemoveRecorded(ctx, *found);
    }
  }
}

void RollbackUpgradeReplace(element::Context& ctx, SpecIvra& spec) {
  const solution::org::Organization& org = RequireLandingZone(ctx);
  std::string current = GetIvraName(ctx, spec);
  for (const auto& record : ctx.GetResources()) {
    auto found = osn::ivra::FindIvraRefById(*ctx.client, record->ref, org.id);
    if (!found) {
      ctx.RemoveResource(record->ref);
    } else if (found->name == current) {
      RemoveRecorded(ctx, *found);
    } else {
      MakeReady(ctx, spec, found->id);
    }
  }
}

void UpgradeMutate(element::Context& ctx, SpecIvra& spec) {
  auto first = ctx.FirstResource();
  if (!first) {
    Create(ctx, spec);
    return;
  }
  RequireLandingZone(ctx);
  std::string id = first->ref;
  ReadSettled(ctx, id);
  MakeReady(ctx, spec, id);
  osn::ivra::Get(*ctx.client, id);
  AwaitTask(ctx, osn::ivra::CreateShapshot(*ctx.client, id, false, false),
            "Creating Ivra snapshot");
  ctx.Transaction().SetData(json::Json{{kSnapshotKey, kSnapshotTaken}});
}

void CommitUpgradeMutate(element::Context& ctx, SpecIvra& spec) {
  auto first = ctx.FirstResource();
  if (!first) return;
  RequireLandingZone(ctx);
  std::string id = first->ref;
  ReadSettled(ctx, id);
  AwaitTask(ctx, osn::ivra::RemoveAllSnapshots(*ctx.client, id), "Removing Ivra snapshot");
  osn::ivra::Get(*ctx.client, id);
  MakeReady(ctx, spec, id);
  std::string current = GetIvraName(ctx, spec);
  osn::ivra::VirtualApplication ivra = osn::ivra::Get(*ctx.client, id);
  if (ivra.reference.name == current) return;
  AwaitTask(ctx, osn::ivra::Update(*ctx.client, id, json::Json{{"name", current}}),
            "Updating Ivra name");
  ctx.AddResource(id, current, first->external);
  ctx.properties->Set("ivra.name", current);
}

void RollbackUpgradeMutate(element::Context& ctx, SpecIvra& spec) {
  auto first = ctx.FirstResource();
  if (!first) return;
  RequireLandingZone(ctx);
  std::string id = first->ref;
  std::optional<std::string> snapshot = ctx.Transaction().GetText(kSnapshotKey);
  if (!snapshot) {
    ctx.logger.WithFields({{"name", first->name}, {"id", id}})
        .Warn("Ivra has no snapshot of this upgrade; nothing to revert");
    return;
  }
  ReadSettled(ctx, id);
  if (*snapshot != kSnapshotReverted) {
    AwaitTask(ctx, osn::ivra::RevertToCurrentSnapshot(*ctx.client, id),
              "Reverting Ivra from snapshot");
    ctx.Transaction().SetData(json::Json{{kSnapshotKey, kSnapshotReverted}});
  }
  AwaitTask(ctx, osn::ivra::RemoveAllSnapshots(*ctx.client, id), "Removing Ivra snapshot");
  osn::ivra::Get(*ctx.client, id);
  MakeReady(ctx, spec, id);
}

}  // namespace

void Upgrade(element::Context& ctx, SpecIvra& spec) {
  IsReplace(spec) ? UpgradeReplace(ctx, spec) : UpgradeMutate(ctx, spec);
}

void CommitUpgrade(element::Context& ctx, SpecIvra& spec) {
  IsReplace(spec) ? CommitUpgradeReplace(ctx, spec) : CommitUpgradeMutate(ctx, spec);
}

void RollbackUpgrade(element::Context& ctx, SpecIvra& spec) {
  IsReplace(spec) ? RollbackUpgradeReplace(ctx, spec) : RollbackUpgradeMutate(ctx, spec);
}

}  // namespace zandrel::elements::ivra
