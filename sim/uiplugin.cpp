// UI plugins under "/cloudapi/extensions/ui": registration, update, deletion, the archive upload
// (announced with name, size and SHA-256, answered with a "Link" header naming a transfer URL;
// the digest of what arrives is checked against the announcement, and the archive must be a zip
// whose top-level manifest.json names the plugin) and publishing to tenants.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <regex>

#include "modules.hpp"

namespace zandrel::sim {
namespace {

// Keeps a list of plugin records in the shared state and serves the requests that read and change
// it. An upload announcement opens a transfer and leaves a callback on it; once the bytes have
// arrived, the callback compares the digests, has the archive checked against the plugin's
// document and moves plugin_status from "unavailable" to "ready" or "error". Publication is kept
// beside the document, as organization names or one flag, and PublishedTo turns it into
// organizations at the moment of asking.
constexpr const char* kBase = "/cloudapi/extensions/ui";

struct PluginRecord {
  // Holds more than a client may set: the id, plugin_status and, after an upload, resourcePath or
  // error.
  Json doc;                          // the plugin as the server answers it
  std::vector<std::string> tenants;  // organization names published to
  bool all_tenants = false;          // published to all: every organization, later ones too
  // Empty until the first announcement; each later one replaces it.
  std::string upload;                // transfer id of the announced archive
  std::string checksum;
};

struct PluginArea {
  std::vector<PluginRecord> plugins;  // in registration order
  // The "Link" header of upload announcements: absent means the normal one; set through
  // /__sim/uiplugins/link (null omits the header).
  std::optional<Json> link_override;
};

// The pointer leads into the plugins vector, so adding or erasing a plugin can invalidate it. Use
// it within the request that looked it up and do not store it. It is null when no plugin has the
// id, which the handlers turn into a 404.
PluginRecord* FindPlugin(State& st, const std::string& id) {
  for (auto& p : st.Area<PluginArea>().plugins) {
    if (Text(p.doc, "id") == id) return &p;
  }
  return nullptr;
}

constexpr const char* kManagedByProvider = "UI plugins are managed by the provider";

// The members a client may write. Describe passes over anything else in a body, so "id" or
// "plugin_status" sent by a client has no effect.
const char* const kDescribing[] = {"pluginName",    "vendor",          "description",
                                   "version",       "license",         "link",
                                   "tenant_scoped", "provider_scoped", "enabled"};

// A member missing from the body keeps its value in `doc`, which lets the same code fill a new
// plugin's defaults and apply a partial update.
void Describe(Json& doc, const Json& body) {
  for (const char* key : kDescribing) {
    if (!body.contains(key)) continue;
    const Json& v = body[key];
    // The expected type follows from the member's name: the two "scoped" members and "enabled"
    // must be booleans, the other six strings. A new flag with a different kind of name has to be
    // added to this test.
    bool flag =
        std::string(key).find("scoped") != std::string::npos || std::string(key) == "enabled";
    if (flag ? !v.is_boolean() : !v.is_string()) Fail(400, std::string("invalid ") + key);
    doc[key] = v;
  }
}

Json TenantRef(const Organization& org) { return Json{{"name", org.name}, {"id", org.Urn()}}; }

// Why the server cannot import the archive, or "" when it can: it must be a zip whose
// top-level manifest.json (name compared without case) names the plugin's name, vendor and
// version.
std::string ArchiveProblem(const std::string& bytes, const Json& doc) {
  // Bounds the unpacked size, since a small zip can hold a very large entry. The check runs after
  // each read, so `content` passes the limit by at most one buffer of 64 KiB.
  constexpr size_t kMaxManifest = 1024 * 1024;
  std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), archive_read_free);
  // No other format is enabled, so a tar file is refused although libarchive could read one.
  archive_read_support_format_zip_seekable(reader.get());
  // The reader works on the caller's bytes without copying them, so `bytes` must outlive it.
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return "the archive is not a zip file";
  }
  archive_entry* header = nullptr;
  for (;;) {
    int status = archive_read_next_header(reader.get(), &header);
    if (status == ARCHIVE_EOF) return "the archive has no manifest.json at its top";
    // A status of ARCHIVE_WARN still comes with a usable header; the codes below it mean that the
    // entry or the whole archive cannot be read.
    if (status < ARCHIVE_WARN) return "the archive is not a zip file";
    const char* name = archive_entry_pathname(header);
    // The path is compared whole, which is what limits the match to the top level: "Manifest.JSON"
    // is taken, "ui/manifest.json" is not. The reader then stands at this entry, ready for its
    // data to be read.
    if (name != nullptr && Lower(name) == "manifest.json") break;
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof(buffer));
    if (n < 0) return "the archive's manifest.json cannot be read";
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > kMaxManifest) return "the archive's manifest.json is too large";
  }
  // With `false` as the last argument a syntax error gives a discarded value instead of an
  // exception. That value is no object, so broken JSON gets the same answer as an array.
  Json manifest = Json::parse(content, nullptr, false);
  if (!manifest.is_object()) return "the archive's manifest.json is no JSON object";
  // `key` must be given in lower case, because just the manifest's side is lowered. A missing
  // field, or one that is not a string, reads as empty text.
  auto field = [&](const char* key) -> std::string {
    for (const auto& [k, v] : manifest.items()) {
      if (Lower(k) == key && v.is_string()) return v.get<std::string>();
    }
    return "";
  };
  const std::pair<const char*, const char*> keys[] = {
      {"name", "pluginName"}, {"vendor", "vendor"}, {"version", "version"}};
  // Values are compared exactly, case included, and the first difference is reported, for example:
  // the manifest's version '1.1' does not match the plugin's '1.0'.
  for (const auto& [key, member] : keys) {
    if (field(key) != Text(doc, member)) {
      return std::string("the manifest's ") + key + " '" + field(key) +
             "' does not match the plugin's '" + Text(doc, member) + "'";
    }
  }
  return "";
}

// The tenants the plugin is published to: every organization once published to all.
std::vector<const Organization*> PublishedTo(State& st, const PluginRecord& p) {
  std::vector<const Organization*> out;
  if (p.all_tenants) {
    // Walking the organizations on each call is what brings in those created after the
    // publication.
    for (const auto& [key, org] : st.orgs) out.push_back(&org);
    return out;
  }
  for (const auto& name : p.tenants) {
    // A name that no longer resolves to an organization is left out.
    if (Organization* org = st.FindOrg(name)) out.push_back(org);
  }
  return out;
}

}  // namespace

// Of the routes under kBase, the two GETs are the ones without ProviderOnly. The handlers do not
// check for the provider themselves, so a new route that changes plugins needs that option too.
void RegisterUiPluginRoutes(Router& r) {
  r.Get(
      kBase,
      [](Call& call) {
        Json out = Json::array();
        for (const auto& p : call.state.Area<PluginArea>().plugins) out.push_back(p.doc);
        call.Reply(200, out);
      },
      Accepts(Media::kCloud));
  r.Post(
      kBase,
      [](Call& call) {
        const Json& body = call.json();
        if (!body.is_object()) Fail(400, "a plugin description is required");
        PluginRecord p;
        p.doc = Json{{"id", "urn:tarvex:uiPlugin:" + NewUuid()},
                     {"pluginName", ""},
                     {"vendor", ""},
                     {"description", ""},
                     {"version", ""},
                     {"license", ""},
                     {"link", ""},
                     {"tenant_scoped", false},
                     {"provider_scoped", false},
                     {"enabled", false}};
        Describe(p.doc, body);
        // Tested on the filled document, so a missing member and an empty one fail alike. These
        // three are what ArchiveProblem later compares with the manifest.
        for (const char* key : {"pluginName", "vendor", "version"}) {
          if (Text(p.doc, key).empty()) Fail(400, std::string(key) + " is required");
        }
        p.doc["plugin_status"] = "unavailable";
        call.state.Area<PluginArea>().plugins.push_back(p);
        call.Reply(201, p.doc);
      },
      Accepts(Media::kCloud).JsonBody().ProviderOnly(kManagedByProvider));
  // The group takes the path up to the next slash and reaches the handlers as Param(1), the
  // plugin's id.
  const std::string one = std::string(kBase) + "/([^/]+)";
  r.Put(
      one,
      [](Call& call) {
        const Json& body = call.json();
        PluginRecord& p =
            FindOr404(FindPlugin(call.state, call.Param(1)), "no UI plugin " + call.Param(1));
        if (!body.is_object()) Fail(400, "a plugin description is required");
        Describe(p.doc, body);
        call.Reply(200, p.doc);
      },
      Accepts(Media::kCloud).JsonBody().ProviderOnly(kManagedByProvider));
  r.Delete(
      one,
      [](Call& call) {
        // Needed for the 404 alone: the erase below would silently do nothing for an unknown id.
        FindOr404(FindPlugin(call.state, call.Param(1)), "no UI plugin " + call.Param(1));
        auto& plugins = call.state.Area<PluginArea>().plugins;
        plugins.erase(std::remove_if(plugins.begin(), plugins.end(),
                                     [&](const PluginRecord& p) {
                                       return Text(p.doc, "id") == call.Param(1);
                                     }),
                      plugins.end());
        call.ReplyEmpty(204);
      },
      Accepts(Media::kCloud).ProviderOnly(kManagedByProvider));
  r.Post(
      one + "/plugin",
      [](Call& call) {
        const Json& body = call.json();
        State& st = call.state;
        PluginRecord& p = FindOr404(FindPlugin(st, call.Param(1)), "no UI plugin " + call.Param(1));
        std::string file_name = Text(body, "fileName");
        std::string checksum = Text(body, "checksum");
        if (file_name.empty() || file_name.find('/') != std::string::npos) {
          Fail(400, "fileName must be a file name: '" + file_name + "'");
        }
        // The presence test comes first because reading a missing key of a const object is
        // undefined. A quoted "12", the fraction 12.0 and zero are all refused.
        if (!body.contains("size") || !body["size"].is_number_integer() ||
            body["size"].get<int64_t>() <= 0) {
          Fail(400, "size must be the archive's size in bytes");
        }
        if (Text(body, "checksumAlgo") != "sha256") Fail(400, "checksumAlgo must be sha256");
        // The digest is later compared as plain text with that of the received bytes, so
        // upper-case digits are refused here rather than ending in a mismatch.
        if (!std::regex_match(checksum, std::regex("[0-9a-f]{64}"))) {
          Fail(400, "checksum must be 64 lower-case hexadecimal digits");
        }
        Transfer& t = st.NewTransfer(file_name, body["size"].get<int64_t>());
        // The callback below has to open the archive, so the transfer must still hold its content
        // when it completes.
        t.keep_bytes = true;
        p.upload = t.id;
        p.checksum = checksum;
        // A new announcement takes even a ready plugin back to this status until the upload
        // completes.
        p.doc["plugin_status"] = "unavailable";
        State* state = &st;
        std::string id = call.Param(1);
        // Runs after this request has ended, so it captures copies of the id and checksum and a
        // pointer to the state, but neither `call` nor `p`. The record is searched for again
        // because it may have moved in the vector; if the plugin was deleted meanwhile, the loop
        // finds nothing to change.
        t.on_complete = [state, id, checksum](Transfer& done) {
          for (auto& plugin : state->Area<PluginArea>().plugins) {
            if (Text(plugin.doc, "id") != id) continue;
            // The digest is checked first, so bytes that differ from the announced ones are not
            // opened as a zip.
            if (done.sha256 == checksum) {
              std::string problem = ArchiveProblem(done.bytes, plugin.doc);
              if (problem.empty()) {
                plugin.doc["plugin_status"] = "ready";
                plugin.doc["resourcePath"] = "/plugins/" + NewUuid();
                plugin.doc.erase("error");
              } else {
                plugin.doc["plugin_status"] = "error";
                plugin.doc["error"] = problem;
              }
            } else {
              plugin.doc["plugin_status"] = "error";
              plugin.doc["error"] =
                  "checksum mismatch: announced " + checksum + ", received " + done.sha256;
            }
          }
        };
        // Three cases: no override gives the normal header, a string is sent word for word, and a
        // stored null matches neither branch and leaves the header out.
        auto& over = st.Area<PluginArea>().link_override;
        if (!over) {
          call.SetHeader("Link", "<" + st.TransferUrl(t) +
                                     ">;rel=\"upload:default\";type=\"application/octet-stream\"");
        } else if (over->is_string()) {
          call.SetHeader("Link", over->get<std::string>());
        }
        call.ReplyEmpty(204);
      },
      Accepts(Media::kCloud).JsonBody().ProviderOnly(kManagedByProvider));
  r.Get(
      one + "/tenants",
      [](Call& call) {
        PluginRecord& p =
            FindOr404(FindPlugin(call.state, call.Param(1)), "no UI plugin " + call.Param(1));
        std::vector<Json> refs;
        for (const Organization* org : PublishedTo(call.state, p)) refs.push_back(TenantRef(*org));
        call.Reply(200, CloudPage(refs, call.page()));
      },
      Accepts(Media::kCloud).Paged());
  r.Post(
      one + "/tenants/publish",
      [](Call& call) {
        const Json& body = call.json();
        PluginRecord& p =
            FindOr404(FindPlugin(call.state, call.Param(1)), "no UI plugin " + call.Param(1));
        if (!body.is_array()) Fail(400, "the tenants to publish to are a JSON array");
        // All references are resolved before the record is touched, so one unknown organization
        // fails the request and leaves the publication as it was.
        std::vector<std::string> names;
        for (const auto& ref : body) {
          const Organization* found = nullptr;
          for (const auto& [key, org] : call.state.orgs) {
            // An id decides alone when there is one; the name counts just for a reference without
            // an id. A wrong id next to a right name is therefore refused.
            if (Text(ref, "id") == org.Urn() ||
                (Text(ref, "id").empty() && Text(ref, "name") == org.name)) {
              found = &org;
            }
          }
          if (found == nullptr) Fail(400, "no organization " + ref.dump());
          names.push_back(found->name);
        }
        // Naming tenants ends a publication to all.
        p.all_tenants = false;
        for (const auto& n : names) {
          // Adds to the earlier tenants instead of replacing them, without duplicates: with A
          // published, naming A and B gives A, B.
          if (std::find(p.tenants.begin(), p.tenants.end(), n) == p.tenants.end())
            p.tenants.push_back(n);
        }
        Json out = Json::array();
        for (const auto& n : p.tenants) out.push_back(TenantRef(*call.state.FindOrg(n)));
        call.Reply(200, out);
      },
      Accepts(Media::kCloud).JsonBody().ProviderOnly(kManagedByProvider));
  r.Post(
      one + "/tenants/publishAll",
      [](Call& call) {
        PluginRecord& p =
            FindOr404(FindPlugin(call.state, call.Param(1)), "no UI plugin " + call.Param(1));
        // Cleared so that a later publication to named tenants, which drops the flag, does not
        // bring these names back.
        p.tenants.clear();
        p.all_tenants = true;
        Json out = Json::array();
        for (const Organization* org : PublishedTo(call.state, p)) out.push_back(TenantRef(*org));
        call.Reply(200, out);
      },
      Accepts(Media::kCloud).ProviderOnly(kManagedByProvider));
  r.Post(
      one + "/tenants/unpublishAll",
      [](Call& call) {
        PluginRecord& p =
            FindOr404(FindPlugin(call.state, call.Param(1)), "no UI plugin " + call.Param(1));
        // Both have to go, since PublishedTo would still report tenants from either one.
        p.tenants.clear();
        p.all_tenants = false;
        call.Reply(200, Json::array());
      },
      Accepts(Media::kCloud).ProviderOnly(kManagedByProvider));

  const RouteOptions control = kControlRoute;
  r.Post(
      "/__sim/uiplugins/link",
      [](Call& call) {
        // An empty body counts as an object without "header", which restores the normal link.
        Json body = call.Body().empty() ? Json::object() : Json::parse(call.Body());
        auto& over = call.state.Area<PluginArea>().link_override;
        if (!body.contains("header")) {
          over.reset();
        } else {
          // A JSON null is stored as a value, which differs from an empty optional: it suppresses
          // the header instead of restoring the normal one.
          over = body["header"];
        }
        call.ReplyEmpty(204);
      },
      control);
}

void DumpUiPlugins(State& state, Json& out) {
  Json plugins = Json::array();
  for (const auto& p : state.Area<PluginArea>().plugins) {
    // A copy, so the members added for the dump do not show up in the plugin's own answers.
    Json j = p.doc;
    Json tenants = Json::array();
    for (const Organization* org : PublishedTo(state, p)) tenants.push_back(org->name);
    j["tenants"] = tenants;
    j["allTenants"] = p.all_tenants;
    j["upload"] = p.upload;
    plugins.push_back(j);
  }
  out["uiplugins"] = plugins;
}

}  // namespace zandrel::sim
