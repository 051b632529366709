// Landing-zone resource selection, naming, power changes and the waits on an Ivra's tasks.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "elements/ivra/common.hpp"
#include "errors/errors.hpp"
#include "osn/ivra/ivra.hpp"
#include "osn/task/task.hpp"
#include "progress/progress.hpp"

namespace zandrel::elements::ivra {

using solution::org::FilterEntitiesWithCapabilities;
using solution::org::GetDefaultOrFirstResource;

// The result refers to the organization held inside `ctx`, so it must not be used after the
// context goes away or its organization is replaced.
const solution::org::Organization& RequireLandingZone(const element::Context& ctx) {
  if (!ctx.organization) throw errors::Newf("solutions landing zone is required");
  return *ctx.organization;
}

// The data centre comes first because the storage policies and networks below are taken from it,
// while the catalog belongs to the organization. `networks` ends up with one entry for each
// requested network, in the order of the spec.
OrgResources ResolveOrgResources(const element::Context& ctx, const SpecIvra& spec) {
  const solution::org::Organization& org = RequireLandingZone(ctx);
  const std::vector<std::string>& required = ctx.manifest->capabilities;
  if (org.data_centers.empty()) {
    throw errors::Newf("organization {} does not have Data Centers", org.name);
  }
  OrgResources out;
  auto vdc = GetDefaultOrFirstResource(FilterEntitiesWithCapabilities(org.data_centers, required));
  if (!vdc) {
    throw errors::Newf("organization {} does not have a VDC with the following capabilitis: {}",
                       org.name, fmt::join(required, ", "));
  }
  out.vdc = *vdc;
  auto catalog = GetDefaultOrFirstResource(FilterEntitiesWithCapabilities(org.catalogs, required));
  if (!catalog) {
    throw errors::Newf("organization {} does not have a Catalog with the following capabilitis: {}",
                       org.name, fmt::join(required, ", "));
  }
  out.catalog = *catalog;

  if (!out.vdc.storage_policies.empty()) {
    // Works on a copy, so the filter narrows the choice without changing the data centre returned
    // in `out.vdc`.
    auto policies = out.vdc.storage_policies;
    if (!spec.storage.capabilities.empty()) {
      policies = FilterEntitiesWithCapabilities(policies, spec.storage.capabilities);
      if (policies.empty()) {
        throw errors::Newf(
            "vdc {} does not have a Storage Policy with the following capabilitis: {}",
            out.vdc.name, fmt::join(spec.storage.capabilities, ", "));
      }
    }
    out.storage_policy = GetDefaultOrFirstResource(policies);
  }

  for (const Network& wanted : spec.networks) {
    // Each requested network starts again from the data centre's full list. Two requests may
    // therefore end on the same network, which is then listed twice.
    auto networks = out.vdc.networks;
    if (!wanted.capabilities.empty()) {
      networks = FilterEntitiesWithCapabilities(networks, wanted.capabilities);
      if (networks.empty()) {
        throw errors::Newf("vdc {} does not have a Network with the following capabilitis: {}",
                           out.vdc.name, fmt::join(wanted.capabilities, ", "));
      }
    }
    auto chosen = GetDefaultOrFirstResource(networks);
    if (!chosen) throw errors::Newf("vdc {} does not have a configured Network", out.vdc.name);
    out.networks.push_back(*chosen);
  }
  return out;
}

// With vendor "acme", name "app", version "1.0.0", instance "dev" and element "vm" this gives
// "acme.app-1.0.0-dev-vm"; a spec name "db" replaces the last part, giving
// "acme.app-1.0.0-dev-db".
std::string LongIvraName(const element::Context& ctx, const SpecIvra& spec) {
  const solution::Manifest& m = *ctx.manifest;
  return fmt::format("{}.{}-{}-{}-{}", m.vendor, m.name, m.version, ctx.instance->name,
                     spec.name.empty() ? ctx.element_name : spec.name);
}

// The replace strategy compares this name with the names of the recorded Ivras to decide which one
// to remove, so a change of format also changes what commit and rollback delete.
std::string GetIvraName(const element::Context& ctx, const SpecIvra& spec) {
  const solution::Manifest& m = *ctx.manifest;
  if (m.name == "solutions-agent" && m.vendor == "quorix") {
    auto session = ctx.client->CurrentSession();
    if (session && session->IsSolutionsServiceAccount()) return spec.name;
  }
  return LongIvraName(ctx, spec);
}

namespace {

// Dereferences `ctx.organization` without a check, so callers must have made sure that there is a
// landing zone.
void AwaitSilent(const element::Context& ctx, const osn::task::Task& task) {
  osn::task::AwaitOptions options;
  options.silent = true;
  task.Await(*ctx.client, ctx.organization->id, &options);
}

}  // namespace

void PowerOnIvra(const element::Context& ctx, const std::string& ivra_id) {
  AwaitSilent(ctx, osn::ivra::PowerOn(*ctx.client, ivra_id));
}

void PowerOffIvra(const element::Context& ctx, const std::string& ivra_id) {
  AwaitSilent(ctx, osn::ivra::PowerOff(*ctx.client, ivra_id));
}

// The task list is read once, so tasks started later are not waited for; a caller that needs the
// settled state has to read the Ivra again, as `ReadSettled` does.
void WaitForIvraTasks(const element::Context& ctx, const std::string& ivra_id,
                      const std::string& message) {
  osn::ivra::VirtualApplication ivra = osn::ivra::Get(*ctx.client, ivra_id);
  if (ivra.tasks.task.empty()) return;
  // Every tracked operation gets the address of these options, so they are declared outside the
  // loop to be alive while `Run` works.
  osn::task::ProgressOptions options;
  options.message = message;
  options.limit = std::chrono::hours(2);
  options.delay = std::chrono::seconds(3);
  progress::Progress display;
  for (const osn::task::Task& task : ivra.tasks.task) {
    display.Track(
        osn::task::NewProgressOperation(*ctx.client, task.id, ctx.organization->id, &options));
  }
  auto [results, ok] = display.Run();
  if (!ok) throw errors::Newf("failed to create Ivra {}", ivra.reference.name);
}

}  // namespace zandrel::elements::ivra
