#include "elements/uiplugin/uiplugin.hpp"

#include <algorithm>

#include "errors/errors.hpp"
#include "osn/org/org.hpp"
#include "utils/files.hpp"
#include "utils/json_utils.hpp"

namespace zandrel::elements::uiplugin {
namespace {

namespace api = osn::uiplugin;

constexpr const char* kSnapshotKey = "plugin";
constexpr const char* kExternalKey = "external";
// The element recorded the plugin before this activity found it: it is not the activity's to
// take back on a rollback.
constexpr const char* kRecordedKey = "recorded";
constexpr const char* kScopeCopiedKey = "scopeCopied";
constexpr const char* kUnavailable = "unavailable";
constexpr const char* kError = "error";

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool HasScope(const Manifest& manifest, const std::string& scope) {
  return std::any_of(manifest.scope.begin(), manifest.scope.end(),
                     [&](const std::string& s) { return Lower(s) == scope; });
}

void SetScopeFlags(api::Plugin& plugin, const Manifest& manifest) {
  plugin.tenant_scoped = HasScope(manifest, "tenant");
  plugin.provider_scoped = HasScope(manifest, "service-provider");
}

// The deliverable, its manifest and the server's plugin of that name, vendor and version. The
// deliverable is checked before anything is asked of the server.
struct Deliverable {
  std::string archive;
  Manifest manifest;
  std::optional<api::Plugin> found;
};

Deliverable LoadDeliverable(element::Context& ctx) {
  Deliverable d;
  d.archive = utils::FindSingleFileWithExtension(ctx.artifact_directory, ".zip");
  d.manifest = LoadManifestFromZip(d.archive);
  d.found = api::Find(*ctx.client, d.manifest.name, d.manifest.vendor, d.manifest.version);
  return d;
}

// External, or a sibling instance records the same plugin: its owner decides about it.
bool HeldElsewhere(const element::Context& ctx, const instance::Resource& record) {
  return record.external || ctx.IsResourceReferencedBySiblings(record.ref);
}

// Uploads the archive and reads the plugin again: an import the server refused fails with its
// reason, so that a re-run sends the archive again.
void UploadArchive(element::Context& ctx, const std::string& archive, api::Plugin& plugin) {
  api::Upload(*ctx.client, archive, plugin);
  std::optional<api::Plugin> after = api::FindById(*ctx.client, plugin.id);
  if (!after) throw errors::Newf("UI plugin '{}' is gone after its upload", plugin.plugin_name);
  if (after->plugin_status == kError) {
    throw errors::Newf("UI plugin '{}' could not be imported: {}", plugin.plugin_name,
                       after->error);
  }
  plugin = std::move(*after);
}

}  // namespace

Manifest LoadManifestFromZip(const std::string& archive_path) {
  Manifest manifest;
  utils::ParseJsonFileFromZip(archive_path, "manifest.json", manifest, kMaxManifestSize);
  return manifest;
}

api::Plugin CreatePlugin(element::Context& ctx, const SpecUiPlugin& spec,
                         const std::string& archive_path, const Manifest& manifest,
                         const std::optional<api::Plugin>& found) {
  element::TransactionLog& log = ctx.Transaction();
  api::Plugin plugin;
  if (found) {
    // Found on the first run: someone else's, unless the element already records it (a run
    // whose log entry was cleared, or an upgrade to the same plugin), which keeps that record's
    // flag. Found again by a re-run of the activity that created it: its entry says so.
    if (!log.GetValue(kSnapshotKey)) {
      json::Json data{{kExternalKey, true}, {kSnapshotKey, json::ToJson(*found)}};
      for (const auto& record : ctx.GetResources()) {
        if (record->ref != found->id) continue;
        data[kExternalKey] = record->external;
        data[kRecordedKey] = true;
      }
      log.SetData(std::move(data));
    }
    plugin = *found;
    ctx.AddResource(plugin.id, plugin.plugin_name, log.GetBool(kExternalKey));
  } else {
    plugin.plugin_name = manifest.name;
    plugin.vendor = manifest.vendor;
    plugin.description = manifest.description;
    plugin.version = manifest.version;
    plugin.license = manifest.license;
    plugin.link = manifest.link;
    SetScopeFlags(plugin, manifest);
    plugin.enabled = true;
    log.SetData(json::Json{{kExternalKey, false}, {kSnapshotKey, json::ToJson(plugin)}});
    api::Create(*ctx.client, plugin);
    ctx.AddResource(plugin.id, plugin.plugin_name, false);
  }
  if (plugin.plugin_status == kUnavailable || plugin.plugin_status == kError) {
    UploadArchive(ctx, archive_path, plugin);
  }
  if (!log.GetBool(kExternalKey)) PublishPlugin(ctx, spec, plugin);
  return plugin;
}

void PublishPlugin(element::Context& ctx, const SpecUiPlugin& spec, api::Plugin& plugin) {
  if (!spec.publish) return;
  const PublishInfo& info = *spec.publish;
  if (info.solution_landing_zone && !ctx.organization) {
    throw errors::New("solutions landing zone is required");
  }
  const instance::Scope* scope =
      ctx.instance && ctx.instance->scope ? &*ctx.instance->scope : nullptr;
  bool all = info.tenants && scope != nullptr && scope->all_tenants;

  // The organizations are looked up before anything changes, so that an unknown tenant leaves
  // the publication as it was.
  std::vector<osn::EntityReference> orgs;
  if (!all) {
    if (info.tenants && scope != nullptr) {
      for (const auto& name : scope->tenants) {
        auto org = osn::org::FindByName(*ctx.client, name);
        if (!org) throw errors::Newf("Organization '{}' not found", name);
        orgs.push_back(org->reference.ToReference());
      }
    }
    if (info.solution_landing_zone) orgs.push_back(ctx.organization->ToReference());
  }

  plugin.tenant_scoped = info.tenants || info.solution_landing_zone;
  api::Update(*ctx.client, plugin);
  api::UnpublishAll(*ctx.client, plugin.id);
  if (all) {
    api::PublishAll(*ctx.client, plugin.id);
    return;
  }
  api::Publish(*ctx.client, plugin.id, orgs);
}

void CopyPluginScope(element::Context& ctx, const api::Plugin& old, api::Plugin& next) {
  if (next.provider_scoped != old.provider_scoped || next.tenant_scoped != old.tenant_scoped) {
    next.provider_scoped = old.provider_scoped;
    next.tenant_scoped = old.tenant_scoped;
    api::Update(*ctx.client, next);
  }
  std::vector<osn::EntityReference> tenants = api::GetAllTenants(*ctx.client, old.id);
  api::UnpublishAll(*ctx.client, next.id);
  bool system = std::any_of(tenants.begin(), tenants.end(), [](const osn::EntityReference& t) {
    return Lower(t.name) == "system";
  });
  if (system) {
    api::PublishAll(*ctx.client, next.id);
  } else if (!tenants.empty()) {
    api::Publish(*ctx.client, next.id, tenants);
  }
}

void RemovePlugin(element::Context& ctx, const std::string& plugin_id) {
  std::optional<api::Plugin> plugin = api::FindById(*ctx.client, plugin_id);
  if (!plugin) return;
  ctx.logger.WithFields({{"pluginName", plugin->plugin_name}}).Debug("Deleting UI plugin");
  api::Delete(*ctx.client, plugin->id);
}

void Create(element::Context& ctx, SpecUiPlugin& spec) {
  Deliverable d = LoadDeliverable(ctx);
  CreatePlugin(ctx, spec, d.archive, d.manifest, d.found);
}

void PublishToTenants(element::Context& ctx, SpecUiPlugin& spec) {
  Deliverable d = LoadDeliverable(ctx);
  if (!d.found) throw errors::Newf("Ui plugin '{}' not found ", d.manifest.name);
  api::Plugin plugin = *d.found;
  SetScopeFlags(plugin, d.manifest);
  if (ctx.Transaction().GetBool(kExternalKey)) return;
  PublishPlugin(ctx, spec, plugin);
}

void Upgrade(element::Context& ctx, SpecUiPlugin& spec) {
  instance::ResourcePtr first = ctx.FirstResource();
  std::optional<std::string> old_ref;
  if (first) old_ref = first->ref;

  Deliverable d = LoadDeliverable(ctx);
  element::TransactionLog& log = ctx.Transaction();
  // A step run again finds the new plugin it made; unless its archive arrived, the earlier
  // attempt stopped early and the plugin is completed. A ready one is left as it is, but its
  // publication is copied again until a run recorded the copy as done.
  api::Plugin next;
  if (d.found && ctx.HasResource(d.found->id) && d.found->plugin_status == "ready") {
    if (log.GetBool(kScopeCopiedKey)) return;
    next = *d.found;
  } else {
    next = CreatePlugin(ctx, spec, d.archive, d.manifest, d.found);
  }
  if (!old_ref || *old_ref == next.id) return;
  // A previous plugin that is gone has no publication to copy; one that cannot be read now
  // fails the step, so that the next run copies its publication instead of dropping it.
  std::optional<api::Plugin> old = api::FindById(*ctx.client, *old_ref);
  if (!old) return;
  CopyPluginScope(ctx, *old, next);
  log.SetData(json::Json{{kScopeCopiedKey, true}});
}

void CommitUpgrade(element::Context& ctx, SpecUiPlugin&) {
  Deliverable d = LoadDeliverable(ctx);
  if (!d.found) return;
  for (const auto& record : ctx.GetResources()) {
    if (record->ref == d.found->id || HeldElsewhere(ctx, *record)) continue;
    const std::string ref = record->ref;
    RemovePlugin(ctx, ref);
    ctx.RemoveResource(ref);
  }
}

void RollbackUpgrade(element::Context& ctx, SpecUiPlugin&) {
  Deliverable d = LoadDeliverable(ctx);
  if (!d.found) return;
  // Without a snapshot the upgrade neither created nor took over a plugin, and one the element
  // recorded before the upgrade is the version the instance ran before (name, vendor and version
  // did not change): either way the plugin found stays.
  element::TransactionLog& log = ctx.Transaction();
  if (!log.GetValue(kSnapshotKey) || log.GetBool(kRecordedKey)) return;
  for (const auto& record : ctx.GetResources()) {
    if (record->ref != d.found->id || HeldElsewhere(ctx, *record)) continue;
    const std::string ref = record->ref;
    RemovePlugin(ctx, ref);
    ctx.RemoveResource(ref);
  }
}

void Remove(element::Context& ctx, SpecUiPlugin&) {
  // In stored order, unlike the other kinds.
  for (const auto& record : ctx.GetResources()) {
    const std::string ref = record->ref;
    if (!HeldElsewhere(ctx, *record)) RemovePlugin(ctx, ref);
    ctx.RemoveResource(ref);
  }
}

}  // namespace zandrel::elements::uiplugin
