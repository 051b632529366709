// The certificate library: named certificates of the provider, each with a list of consumers
// (references to the server objects that use it). Everyone logged in may read it; only the
// provider changes it. A new entry must hold a certificate that parses.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include "access.hpp"
#include "modules.hpp"

namespace zandrel::sim {
namespace {

// An entry is filled as a local in a handler and copied into the map once its checks have passed.
// Its consumers decide whether it can be deleted: while the list is not empty, deletion is
// refused.
struct LibraryEntry {
  std::string id;  // "urn:tarvex:certificateLibraryItem:<uuid>"
  std::string alias;
  std::string certificate;  // PEM as sent
  std::string description;
  bool has_private_key = false;
  std::vector<Json> consumers;  // references, in the order added
  // Both key members are present but null, so a client finds the names it expects. Consumers are
  // left out: they have their own route, and the state dump adds them itself.
  Json ToJson() const {
    // The private key never leaves the server.
    return Json{{"id", id},
                {"alias", alias},
                {"certificate", certificate},
                {"description", description},
                {"privateKey", nullptr},
                {"privateKeyPassphrase", nullptr}};
  }
};

// Both members must hold the same ids. The map sorts by a random id, so the creation order has to
// be kept beside it.
struct CertificateLibrary {
  std::map<std::string, LibraryEntry> entries;  // by id
  std::vector<std::string> order;               // ids in the order created
};

// True if OpenSSL can read an X.509 certificate from the text. Reading stops after the first
// certificate, and text before its BEGIN line is skipped. Signature, dates and issuer are not
// checked.
bool IsCertificate(const std::string& pem) {
  // The BIO reads the string's own memory without copying it, so `pem` must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return false;
  X509_free(cert);
  return true;
}

// Reduces a reference to the four members kept here and drops the rest. Only the id is required;
// the others are copied if they hold text, so {"id": "a", "name": "", "x": 1} becomes {"id": "a"}.
Json ReadConsumer(const Json& ref) {
  std::string id = TextMember(ref, "id");
  if (id.empty()) Fail(400, "a consumer needs an id", "BAD_REQUEST");
  Json out = {{"id", id}};
  for (const char* key : {"name", "href", "type"}) {
    if (!TextMember(ref, key).empty()) out[key] = ref[key];
  }
  return out;
}

// The library entry named by the path.
LibraryEntry& Entry(Call& call) {
  return FindOr404(call.state.Area<CertificateLibrary>().entries, call.Param(1),
                   "certificate library item " + call.Param(1) + " does not exist");
}

}  // namespace

void RegisterCertificateLibraryRoutes(Router& r) {
  const std::string base = "/cloudapi/1\\.0\\.0/ssl/certificateLibrary";
  r.Get(
      base,
      [](Call& call) {
        call.RequireSession();
        auto& lib = call.state.Area<CertificateLibrary>();
        std::vector<Json> items;
        // An id without a map entry would make operator[] insert an empty one, which is why
        // creating and deleting change both containers.
        for (const auto& id : lib.order) items.push_back(lib.entries[id].ToJson());
        ReplyList(call, std::move(items), {"id", "alias", "certificate", "description"});
      },
      Accepts(Media::kCloud).Paged());
  r.Post(
      base,
      [](Call& call) {
        const Json& body = call.json();
        auto& lib = call.state.Area<CertificateLibrary>();
        LibraryEntry e;
        e.id = "urn:tarvex:certificateLibraryItem:" + NewUuid();
        e.alias = TextMember(body, "alias");
        e.certificate = TextMember(body, "certificate");
        e.description = TextMember(body, "description");
        // The key text itself is not stored, just whether one was sent.
        e.has_private_key = !TextMember(body, "privateKey").empty();
        if (e.alias.empty()) Fail(400, "the certificate needs an alias", "BAD_REQUEST");
        if (!IsCertificate(e.certificate)) {
          Fail(400, "the certificate is not a PEM encoded X.509 certificate", "BAD_REQUEST");
        }
        // The map is keyed by id, so a taken alias is found by looking through the entries. The
        // comparison is exact: with "web" present, "web" is refused and "Web" is accepted.
        for (const auto& [id, other] : lib.entries) {
          if (other.alias == e.alias) {
            Fail(400, "a certificate with alias " + e.alias + " already exists", "DUPLICATE_NAME");
          }
        }
        // The entry is stored after the last check, so a refused request leaves the library as it
        // was.
        lib.entries[e.id] = e;
        lib.order.push_back(e.id);
        call.Reply(201, e.ToJson());
      },
      Accepts(Media::kCloud).JsonBody().ProviderOnly());
  r.Get(
      base + "/([^/]+)",
      [](Call& call) {
        call.RequireSession();
        call.Reply(200, Entry(call).ToJson());
      },
      Accepts(Media::kCloud));
  r.Delete(
      base + "/([^/]+)",
      [](Call& call) {
        LibraryEntry& e = Entry(call);
        if (!e.consumers.empty()) {
          Fail(400, "certificate " + e.alias + " is in use", "BAD_REQUEST");
        }
        auto& lib = call.state.Area<CertificateLibrary>();
        // `e` refers to the entry inside the map, so its id is removed from `order` first; after
        // the map erase `e` must not be used.
        std::erase(lib.order, e.id);
        lib.entries.erase(e.id);
        call.ReplyEmpty(204);
      },
      Accepts(Media::kCloud).ProviderOnly());
  r.Get(
      base + "/([^/]+)/consumers",
      [](Call& call) {
        call.RequireSession();
        call.Reply(200, CloudPage(Entry(call).consumers, call.page()));
      },
      Accepts(Media::kCloud).Paged());
  r.Post(
      base + "/([^/]+)/consumers",
      [](Call& call) {
        const Json& body = call.json();
        LibraryEntry& e = Entry(call);
        Json consumer = ReadConsumer(body);
        // Adding a consumer twice is harmless: an id already listed is not added again, and the
        // reply is the same 200. Indexing by "id" relies on ReadConsumer having set it on each
        // stored reference.
        bool known = std::any_of(e.consumers.begin(), e.consumers.end(),
                                 [&](const Json& c) { return c["id"] == consumer["id"]; });
        if (!known) e.consumers.push_back(consumer);
        call.Reply(200, consumer);
      },
      Accepts(Media::kCloud).JsonBody().ProviderOnly());
  r.Put(
      base + "/([^/]+)/consumers",
      [](Call& call) {
        const Json& body = call.json();
        LibraryEntry& e = Entry(call);
        // The shape is checked first because `body` is const, and indexing a const object by a
        // missing key is not allowed.
        if (!body.is_object() || !body.contains("values") || !body["values"].is_array()) {
          Fail(400, "the body must be {\"values\": [references]}", "BAD_REQUEST");
        }
        // The new list is built aside and then replaces the old one whole, so a bad reference in
        // the middle changes nothing. An empty array clears the list, after which the entry can be
        // deleted.
        std::vector<Json> consumers;
        for (const auto& ref : body["values"]) consumers.push_back(ReadConsumer(ref));
        e.consumers = consumers;
        call.Reply(200, Json{{"values", e.consumers}});
      },
      Accepts(Media::kCloud).JsonBody().ProviderOnly());

  // Control: seed an entry without a login ({"alias", "certificate"}).
  r.Post(
      "/__sim/certificates",
      [](Call& call) {
        // With exceptions turned off, a parse error gives a discarded value, tested next. An empty
        // body counts as {} and is then refused for its missing alias.
        Json body = call.Body().empty() ? Json::object() : Json::parse(call.Body(), nullptr, false);
        if (body.is_discarded()) Fail(400, "malformed JSON");
        auto& lib = call.state.Area<CertificateLibrary>();
        LibraryEntry e;
        e.id = "urn:tarvex:certificateLibraryItem:" + NewUuid();
        e.alias = TextMember(body, "alias");
        e.certificate = TextMember(body, "certificate");
        if (e.alias.empty() || !IsCertificate(e.certificate)) {
          Fail(400, "alias and a PEM certificate are required");
        }
        lib.entries[e.id] = e;
        lib.order.push_back(e.id);
        call.Reply(201, e.ToJson());
      },
      kControlRoute);
}

void DumpCertificateLibrary(State& state, Json& out) {
  auto& lib = state.Area<CertificateLibrary>();
  Json entries = Json::array();
  // Follows creation order, so dumps of the same state list entries alike although their ids are
  // random.
  for (const auto& id : lib.order) {
    const LibraryEntry& e = lib.entries[id];
    Json j = e.ToJson();
    j["consumers"] = e.consumers;
    entries.push_back(j);
  }
  out["certificateLibrary"] = entries;
}

}  // namespace zandrel::sim
