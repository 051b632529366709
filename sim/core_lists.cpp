// The cells list (the product version) and the legacy typed query.
#include "access.hpp"
#include "filter.hpp"
#include "modules.hpp"

namespace zandrel::sim {

void RegisterCellRoutes(Router& r) {
  r.Get(
      "/cloudapi/1\\.0\\.0/cells",
      [](Call& call) {
        const Settings& s = call.state.settings;
        if (s.cells_forbidden) {
          Fail(403,
               "Either you need some or all of the following rights [Cells: View] to perform "
               "operations [CELL_VIEW] for cells or the target entity is invalid.",
               "ACCESS_TO_RESOURCE_IS_FORBIDDEN");
        }
        std::vector<Json> cells;
        for (int i = 1; i <= s.cell_count; ++i) {
          cells.push_back(Json{{"id", "urn:tarvex:cell:" + std::to_string(i)},
                               {"name", "cell-" + std::to_string(i)},
                               {"productVersion", s.product_version},
                               {"isActive", true},
                               {"primaryIp", "127.0.0.1"}});
        }
        call.Reply(200,
                   CloudPage(FilterList(cells, call.Query("filter"),
                                        {"id", "name", "productVersion", "isActive", "primaryIp"}),
                             call.page()));
      },
      Accepts(Media::kCloud).Paged());
}

namespace {

// The filter keys of a typed query: every type's references, and what its records add. They
// are the type's, whatever records the list holds: an empty list is filtered like a full one.
FilterKeys QueryKeys(const std::string& type) {
  FilterKeys keys = {"name", "id", "href", "type"};
  if (type == "catalogItem") keys.push_back("catalog");
  return keys;
}

}  // namespace

void RegisterQueryRoutes(Router& r) {
  r.Get(
      "/api/query",
      [](Call& call) {
        std::string type = call.Query("type");
        if (type.empty()) Fail(400, "query type is required");
        std::string format = call.Query("format");
        if (!format.empty() && format != "references") {
          Fail(400, "only the references format is served: " + format);
        }
        PageRequest page = ReadPaging(call);
        // A provider without tenant context sees every organization's records; anyone else those of
        // the organization acted in.
        const std::string org = ContextOrg(call).name;
        const bool all_orgs =
            IsSystemOrg(call.RequireSession().org) && call.TenantContext().empty();
        std::vector<Json> visible;
        auto it = call.state.query_records.find(type);
        if (it != call.state.query_records.end()) {
          for (const auto& rec : it->second) {
            std::string owner = Text(rec, kRecordOrg, "System");
            Json shown = rec;
            shown.erase(kRecordOrg);
            if (all_orgs || Lower(owner) == Lower(org)) visible.push_back(std::move(shown));
          }
        }
        Json out = LegacyPage(FilterList(visible, call.Query("filter"), QueryKeys(type)), page);
        out["type"] = "application/vnd.tarvex.references+json";
        call.Reply(200, out, "application/vnd.tarvex.references+json;charset=UTF-8");
      },
      Accepts(Media::kLegacy));
}

}  // namespace zandrel::sim
