// Rights bundles: the provider's sets of rights, published to tenant organizations. A tenant
// role may hold only rights a bundle publishes to its organization (roles.cpp). The default
// bundle is seeded with the rights catalogue (rights.cpp) and is read-only.
#include "access.hpp"
#include "modules.hpp"

namespace zandrel::sim {
namespace {

// Serves the list, create, read, replace and delete requests for rights bundles, and the list of
// rights a bundle holds. The handlers work on the AccessArea that Access returns for the call's
// state, where bundles are kept by id. A handler for one bundle finds it through Bundle, which
// ends the request with 404 when the id is unknown; create and replace pass the new name to
// CheckBundleName before they store it. Publishing to tenants is left to AddTenantPublishing,
// which gets the same lookup function.
const FilterKeys kBundleFilterKeys = {"name",      "id",       "description",
                                      "bundleKey", "readOnly", "publishAll"};

// Names are unique without regard to case: with "Ops" stored, "OPS" gets 400 DUPLICATE_NAME. The
// bundle whose id is self is skipped, so a replacement may keep its name or change only its case.
void CheckBundleName(AccessArea& area, const std::string& name, const std::string& self) {
  if (name.empty()) Fail(400, "the rights bundle needs a name", "BAD_REQUEST");
  for (const auto& [id, b] : area.bundles) {
    if (id != self && Lower(b.name) == Lower(name)) {
      Fail(400, "a rights bundle named " + name + " already exists", "DUPLICATE_NAME");
    }
  }
}

// Returns the stored record itself, so what a handler writes to the result changes the bundle in
// place.
BundleRecord& Bundle(AccessArea& area, const std::string& id) {
  return FindOr404(area.bundles, id, "rights bundle " + id + " does not exist");
}

}  // namespace

void RegisterBundleRoutes(Router& r) {
  // Rights bundles: the provider's.
  const std::string bundles = "/cloudapi/1\\.0\\.0/rightsBundles";
  r.Get(
      bundles,
      [](Call& call) {
        std::vector<Json> items;
        for (const auto& [id, b] : Access(call.state).bundles) items.push_back(b.ToJson());
        ReplyList(call, std::move(items), kBundleFilterKeys);
      },
      Accepts(Media::kCloud).Paged().ProviderOnly());
  r.Post(
      bundles,
      [](Call& call) {
        const Json& body = call.json();
        AccessArea& area = Access(call.state);
        BundleRecord b;
        b.id = "urn:tarvex:rightsBundle:" + NewUuid();
        b.name = TextMember(body, "name");
        CheckBundleName(area, b.name, "");
        b.description = TextMember(body, "description");
        b.bundle_key = TextMember(body, "bundleKey");
        b.publish_all = BoolMember(body, "publishAll");
        area.bundles[b.id] = b;
        call.Reply(201, b.ToJson());
      },
      Accepts(Media::kCloud).JsonBody().ProviderOnly());
  r.Get(
      bundles + "/([^/]+)",
      [](Call& call) { call.Reply(200, Bundle(Access(call.state), call.Param(1)).ToJson()); },
      Accepts(Media::kCloud).ProviderOnly());
  r.Put(
      bundles + "/([^/]+)",
      [](Call& call) {
        const Json& body = call.json();
        AccessArea& area = Access(call.state);
        BundleRecord& b = Bundle(area, call.Param(1));
        if (b.read_only) Fail(400, "rights bundle " + b.name + " is read-only", "BAD_REQUEST");
        std::string name = TextMember(body, "name");
        // Checked before the first assignment, so a refused name leaves the stored bundle as it
        // was.
        CheckBundleName(area, name, b.id);
        b.name = name;
        b.description = TextMember(body, "description");
        b.bundle_key = TextMember(body, "bundleKey");
        b.publish_all = BoolMember(body, "publishAll");
        call.Reply(200, b.ToJson());
      },
      Accepts(Media::kCloud).JsonBody().ProviderOnly());
  r.Delete(
      bundles + "/([^/]+)",
      [](Call& call) {
        AccessArea& area = Access(call.state);
        BundleRecord& b = Bundle(area, call.Param(1));
        if (b.read_only) Fail(400, "rights bundle " + b.name + " is read-only", "BAD_REQUEST");
        // b refers into the map and is gone after this, so nothing below may use it.
        area.bundles.erase(b.id);
        call.ReplyEmpty(204);
      },
      Accepts(Media::kCloud).ProviderOnly());
  r.Get(
      bundles + "/([^/]+)/rights",
      [](Call& call) {
        AccessArea& area = Access(call.state);
        std::vector<Json> items = RightRefs(area, Bundle(area, call.Param(1)).rights);
        ReplySorted(call, std::move(items), call.page());
      },
      Accepts(Media::kCloud).Paged().ProviderOnly());
  r.Put(
      bundles + "/([^/]+)/rights",
      [](Call& call) {
        const Json& body = call.json();
        AccessArea& area = Access(call.state);
        BundleRecord& b = Bundle(area, call.Param(1));
        // The ids read from the body take the place of the old list; nothing is merged.
        b.rights = ReadRightIds(area, body);
        call.Reply(200, Json{{"values", RightRefs(area, b.rights)}});
      },
      Accepts(Media::kCloud).JsonBody().ProviderOnly());
  AddTenantPublishing(r, bundles, &Bundle);
}

}  // namespace zandrel::sim
