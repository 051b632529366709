// The "ui-plugin" element kind: an extension of the server's web interface, shipped as a zip
// archive in the element's folder and described by the "manifest.json" at the archive's top. The
// kind registers the plugin (or takes over one that is there), uploads the archive while the
// server has none, and publishes it to tenants and the landing zone. An upgrade installs the new
// version beside the old one; the commit removes the old, a rollback the new.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "elements/element/type.hpp"
#include "elements/publication/publication.hpp"
#include "json/binding.hpp"
#include "osn/uiplugin/uiplugin.hpp"

namespace zandrel::elements::uiplugin {

// "solutionLandingZone" and "tenants".
using PublishInfo = publication::PublishInfo;

struct SpecUiPlugin {
  std::optional<PublishInfo> publish;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("publish", &SpecUiPlugin::publish, json::kOmitEmpty));
  }
};

// The archive's manifest.json; keys are matched without regard to case.
struct Manifest {
  std::string urn;
  std::string name;
  std::string container_version;
  std::string version;
  std::string manifest_version;
  std::vector<std::string> scope;
  std::string description;
  std::string vendor;
  std::string license;
  std::string link;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("urn", &Manifest::urn), json::F("name", &Manifest::name),
        json::F("containerVersion", &Manifest::container_version),
        json::F("version", &Manifest::version),
        json::F("manifestVersion", &Manifest::manifest_version), json::F("scope", &Manifest::scope),
        json::F("description", &Manifest::description), json::F("vendor", &Manifest::vendor),
        json::F("license", &Manifest::license), json::F("link", &Manifest::link));
  }
};

// A manifest.json larger than this is refused unread.
inline constexpr std::size_t kMaxManifestSize = 1024 * 1024;

// The manifest at the top of the archive.
Manifest LoadManifestFromZip(const std::string& archive_path);

// Takes over `found` or registers a new plugin from the manifest, records it, uploads the
// archive while the server has none (or its import failed) and publishes it unless it was
// found on the server. Answers the plugin in use.
osn::uiplugin::Plugin CreatePlugin(element::Context& ctx, const SpecUiPlugin& spec,
                                   const std::string& archive_path, const Manifest& manifest,
                                   const std::optional<osn::uiplugin::Plugin>& found);
// Publishes per the spec and the instance's scope.
void PublishPlugin(element::Context& ctx, const SpecUiPlugin& spec, osn::uiplugin::Plugin& plugin);
// Gives `next` the scope flags and the publication of `old`.
void CopyPluginScope(element::Context& ctx, const osn::uiplugin::Plugin& old,
                     osn::uiplugin::Plugin& next);
// Deletes the plugin when the server still has it.
void RemovePlugin(element::Context& ctx, const std::string& plugin_id);

void Create(element::Context& ctx, SpecUiPlugin& spec);
void PublishToTenants(element::Context& ctx, SpecUiPlugin& spec);
void Upgrade(element::Context& ctx, SpecUiPlugin& spec);
void CommitUpgrade(element::Context& ctx, SpecUiPlugin& spec);
void RollbackUpgrade(element::Context& ctx, SpecUiPlugin& spec);
void Remove(element::Context& ctx, SpecUiPlugin& spec);

}  // namespace zandrel::elements::uiplugin
