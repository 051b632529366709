// Rights bundles: the provider's sets of rights, published to tenant organizations. A tenant
// role may hold only rights a bundle publishes to its organization (roles.cpp). The default
// bundle is seeded with the rights catalogue (rights.cpp) and is read-only.
#include "access.hpp"
#include "modules.hpp"

namespace zandrel::sim {
namespace {

const FilterKeys kBundleFilterKeys = {"name",      "id",       "description",
                                      "bundleKey", "readOnly", "publishAll"};

void CheckBundleName(AccessArea& area, const std::string& name, const std::string& self) {
  if (name.empty()) Fail(400, "the rights bundle needs a name", "BAD_REQUEST");
  for (const auto& [id, b] : area.bundles) {
    if (id != self && Lower(b.name) == Lower(name)) {
      Fail(400, "a rights bundle named " + name + " already exists", "DUPLICATE_NAME");
    }
  }
}

}  // namespace

Json BundleRecord::ToJson() const {
  return Json{{"name", name},
              {"id", id},
              {"description", description},
              {"bundleKey", bundle_key},
              {"readOnly", read_only},
              {"publishAll", publish_all}};
}

void RegisterBundleRoutes(Router& r) {
  // Rights bundles: the provider's.
  const std::string bundles = "/cloudapi/1\\.0\\.0/rightsBundles";
  r.Get(
      bundles,
      [](Call& call) {
        std::vector<Json> items;
        for (const auto& [id, b] : Access(call.state).bundles) items.push_back(b.ToJson());
        items = FilterItems(call, std::move(items), kBundleFilterKeys);
        SortItems(call, items);
        call.Reply(200, CloudPage(items, call.page()));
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
      [](Call& call) {
        call.Reply(200, FindOr404(Access(call.state).bundles, call.Param(1),
                                  "rights bundle " + call.Param(1) + " does not exist")
                            .ToJson());
      },
      Accepts(Media::kCloud).ProviderOnly());
  r.Put(
      bundles + "/([^/]+)",
      [](Call& call) {
        const Json& body = call.json();
        AccessArea& area = Access(call.state);
        BundleRecord& b = FindOr404(area.bundles, call.Param(1),
                                    "rights bundle " + call.Param(1) + " does not exist");
        if (b.read_only) Fail(400, "rights bundle " + b.name + " is read-only", "BAD_REQUEST");
        std::string name = TextMember(body, "name");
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
        BundleRecord& b = FindOr404(area.bundles, call.Param(1),
                                    "rights bundle " + call.Param(1) + " does not exist");
        if (b.read_only) Fail(400, "rights bundle " + b.name + " is read-only", "BAD_REQUEST");
        area.bundles.erase(b.id);
        call.ReplyEmpty(204);
      },
      Accepts(Media::kCloud).ProviderOnly());
  r.Get(
      bundles + "/([^/]+)/rights",
      [](Call& call) {
        AccessArea& area = Access(call.state);
        std::vector<Json> items =
            RightRefs(area, FindOr404(area.bundles, call.Param(1),
                                      "rights bundle " + call.Param(1) + " does not exist")
                                .rights);
        SortItems(call, items);
        call.Reply(200, CloudPage(items, call.page()));
      },
      Accepts(Media::kCloud).Paged().ProviderOnly());
  r.Put(
      bundles + "/([^/]+)/rights",
      [](Call& call) {
        const Json& body = call.json();
        AccessArea& area = Access(call.state);
        BundleRecord& b = FindOr404(area.bundles, call.Param(1),
                                    "rights bundle " + call.Param(1) + " does not exist");
        b.rights = ReadRightIds(area, body);
        call.Reply(200, Json{{"values", RightRefs(area, b.rights)}});
      },
      Accepts(Media::kCloud).JsonBody().ProviderOnly());
  AddTenantPublishing(r, bundles, [](AccessArea& area, const std::string& id) -> BundleRecord& {
    return FindOr404(area.bundles, id, "rights bundle " + id + " does not exist");
  });
}

}  // namespace zandrel::sim
