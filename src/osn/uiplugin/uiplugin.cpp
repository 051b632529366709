/*
 * Manages UI plugins through JSON requests that each name the one status they accept. Lookups
 * fetch the plugin list and filter it here, while changes address a plugin by its id. An upload
 * runs in a fixed order: measure and hash the archive, announce it, take the target from the
 * answer's header, check that target, then hand the file to a transfer operation under a progress
 * display. Failures leave as exceptions.
 */
#include "osn/uiplugin/uiplugin.hpp"

#include <fstream>

#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "errors/errors.hpp"
#include "osn/paging.hpp"
#include "osn/transfer.hpp"
#include "progress/progress.hpp"

namespace zandrel::osn::uiplugin {
namespace {

constexpr const char* kBase = "/cloudapi/extensions/ui";

// Ids come from stored records: each stays one path segment.
std::string PluginUrl(const std::string& id) { return std::string(kBase) + "/" + PathSegment(id); }

std::vector<Plugin> List(Client& client) {
  GetRequestParams params;
  params.url = kBase;
  params.accept = client.HeaderJSONAccept();
  params.expected_status_codes = {200};
  std::vector<Plugin> plugins;
  client.GetEntity(params, plugins);
  return plugins;
}

// Serves the publishing calls, whose answers are checked for their status but not read. Without a
// value in `body`, none is set on the request.
void PostNoBody(Client& client, const std::string& url, std::optional<json::Json> body,
                int expected) {
  PostRequestParams params;
  params.url = url;
  params.accept = client.HeaderJSONAccept();
  params.body = std::move(body);
  params.expected_status_codes = {expected};
  client.Post(params);
}

// Lower-case hexadecimal SHA-256 of the whole file.
std::string FileSha256(const std::string& path) {
  auto hash = crypto::NewHash();
  try {
    hash->AddFiles({path});
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  }
  return crypto::HexEncode(hash->Sum());
}

// "nested/plugin.zip" gives "plugin.zip"; a path without a slash is returned whole.
std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<Plugin> Find(Client& client, const std::string& plugin_name,
                           const std::string& vendor, const std::string& version) {
  for (auto& p : List(client)) {
    // Plain string comparison: case counts, and "1.0.0" does not match "1.0.0-RC1". Several
    // plugins may match, and list order decides.
    if (p.plugin_name == plugin_name && p.vendor == vendor && p.version == version) return p;
  }
  return std::nullopt;
}

std::optional<Plugin> FindById(Client& client, const std::string& plugin_id) {
  for (auto& p : List(client)) {
    if (p.id == plugin_id) return p;
  }
  return std::nullopt;
}

void Create(Client& client, Plugin& plugin) {
  PostRequestParams params;
  params.url = kBase;
  params.accept = client.HeaderJSONAccept();
  // The plugin is both input and output: it is turned into JSON before the answer is read back
  // into it.
  params.body = json::ToJson(plugin);
  params.expected_status_codes = {201};
  client.PostEntity(params, plugin);
}

void Update(Client& client, Plugin& plugin) {
  PutRequestParams params;
  params.url = PluginUrl(plugin.id);
  params.accept = client.HeaderJSONAccept();
  // Listed by hand rather than through ToJson, so that the id, status, resource path and error are
  // not sent even when they are set. The id goes into the URL instead.
  params.body = json::Json{{"pluginName", plugin.plugin_name},
                           {"vendor", plugin.vendor},
                           {"description", plugin.description},
                           {"version", plugin.version},
                           {"license", plugin.license},
                           {"link", plugin.link},
                           {"tenant_scoped", plugin.tenant_scoped},
                           {"provider_scoped", plugin.provider_scoped},
                           {"enabled", plugin.enabled}};
  params.expected_status_codes = {200};
  client.PutEntity(params, plugin);
}

std::string ParseLinkHeader(const std::string& header) {
  if (header.empty()) throw errors::New("the plugin upload was answered without a \"Link\" header");
  size_t open = header.find('<');
  size_t start = open == std::string::npos ? 0 : open + 1;
  size_t close = header.find('>', start);
  // Rejects an unclosed link and the empty "<>". In ">x<" the search starts after the last
  // character, so the early ">" is not found.
  if (close == std::string::npos || close == start) {
    throw errors::Newf("the plugin upload was answered with a malformed \"Link\" header: {}",
                       header);
  }
  return header.substr(start, close - start);
}

void Upload(Client& client, const std::string& archive_path, const Plugin& plugin) {
  // Opening the file first makes an unreadable archive fail before the server hears of it. The
  // hash and the transfer each open the path again, so the file must stay unchanged until the
  // upload ends.
  FileTransferSource archive(archive_path);
  int64_t size = archive.Size();
  std::string checksum = FileSha256(archive_path);

  PostRequestParams params;
  params.url = PluginUrl(plugin.id) + "/plugin";
  params.accept = client.HeaderJSONAccept();
  params.body = json::Json{{"fileName", BaseName(archive_path)},
                           {"size", size},
                           {"checksum", checksum},
                           {"checksumAlgo", "sha256"}};
  // The answer has no content to read; what matters is its "Link" header.
  params.expected_status_codes = {204};
  Response response = client.Post(params);
  // Url() is applied before the check, so the check sees the same address the transfer will use.
  std::string url = client.Url(ParseLinkHeader(response.header.Get("Link")));
  // The chunks carry the client's credentials: they go nowhere but to its own server.
  client.CheckCredentialTarget(url);

  progress::Progress display;
  // The empty organization keeps the tenant header off the chunks.
  display.Track(std::make_shared<TransferOperation>(client.WithLogging(false), url, "",
                                                    archive_path, "Uploading file"));
  auto [results, ok] = display.Run();
  if (ok) return;
  // Passes on the first recorded error itself, so callers see the cause; the general message is
  // for a failed run that recorded none.
  for (const auto& r : results) {
    if (r.error) errors::Throw(r.error);
  }
  throw errors::New("plugin upload failed");
}

void Delete(Client& client, const std::string& plugin_id) {
  DeleteRequestParams params;
  params.url = PluginUrl(plugin_id);
  params.accept = client.HeaderJSONAccept();
  params.expected_status_codes = {204};
  client.Delete(params);
}

std::vector<EntityReference> GetAllTenants(Client& client, const std::string& plugin_id) {
  return GetAllPages<EntityReference>(client, "", PluginUrl(plugin_id) + "/tenants", {}).values;
}

void Publish(Client& client, const std::string& plugin_id,
             const std::vector<EntityReference>& tenants) {
  // An empty list is still sent, as "[]", and leaves the plugin published to no tenant.
  PostNoBody(client, PluginUrl(plugin_id) + "/tenants/publish", json::ToJson(tenants), 200);
}

void PublishAll(Client& client, const std::string& plugin_id) {
  PostNoBody(client, PluginUrl(plugin_id) + "/tenants/publishAll", std::nullopt, 200);
}

void UnpublishAll(Client& client, const std::string& plugin_id) {
  PostNoBody(client, PluginUrl(plugin_id) + "/tenants/unpublishAll", std::nullopt, 200);
}

}  // namespace zandrel::osn::uiplugin
