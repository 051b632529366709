// UI plugins of the server's web interface, through the extension API under
// "/cloudapi/extensions/ui": finding, registering, updating and deleting plugins, uploading a
// plugin's archive, and publishing it to tenants. No request names an organization.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/binding.hpp"
#include "osn/client.hpp"
#include "osn/references.hpp"

namespace zandrel::osn::uiplugin {

using Status = std::string;
using ChecksumAlgorithm = std::string;

struct Plugin {
  std::string id;  // assigned by the server at registration
  std::string plugin_name;
  std::string vendor;
  std::string description;
  std::string version;
  std::string license;
  std::string link;
  bool tenant_scoped = false;
  bool provider_scoped = false;
  bool enabled = false;
  Status plugin_status;
  std::string resource_path;
  std::string error;  // why the server could not import the uploaded archive

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("id", &Plugin::id, json::kOmitEmpty), json::F("pluginName", &Plugin::plugin_name),
        json::F("vendor", &Plugin::vendor), json::F("description", &Plugin::description),
        json::F("version", &Plugin::version), json::F("license", &Plugin::license),
        json::F("link", &Plugin::link), json::F("tenant_scoped", &Plugin::tenant_scoped),
        json::F("provider_scoped", &Plugin::provider_scoped), json::F("enabled", &Plugin::enabled),
        json::F("plugin_status", &Plugin::plugin_status, json::kOmitEmpty),
        json::F("resourcePath", &Plugin::resource_path, json::kOmitEmpty),
        json::F("error", &Plugin::error, json::kOmitEmpty));
  }
};

// The first plugin whose name, vendor and version equal the arguments exactly, or nothing.
std::optional<Plugin> Find(Client& client, const std::string& plugin_name,
                           const std::string& vendor, const std::string& version);
// The first plugin with that id, or nothing.
std::optional<Plugin> FindById(Client& client, const std::string& plugin_id);
// Registers the plugin; the answer (id, status) is read into `plugin`.
void Create(Client& client, Plugin& plugin);
// Sends the nine describing members of the plugin; the answer is read into `plugin`.
void Update(Client& client, Plugin& plugin);
// Announces the archive (name, size, SHA-256) and sends it to the transfer URL of the answer's
// "Link" header, which must lead over https to the client's own server.
void Upload(Client& client, const std::string& archive_path, const Plugin& plugin);
void Delete(Client& client, const std::string& plugin_id);
// The tenants the plugin is published to, over all pages.
std::vector<EntityReference> GetAllTenants(Client& client, const std::string& plugin_id);
void Publish(Client& client, const std::string& plugin_id,
             const std::vector<EntityReference>& tenants);
void PublishAll(Client& client, const std::string& plugin_id);
void UnpublishAll(Client& client, const std::string& plugin_id);

// The URL of a "Link" header: the text between its first "<" and the first ">" after it (from the
// start when it holds no "<"). Fails on a missing or malformed header.
std::string ParseLinkHeader(const std::string& header);

}  // namespace zandrel::osn::uiplugin
