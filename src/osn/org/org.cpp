#include "osn/org/org.hpp"

#include "osn/paging.hpp"
#include "osn/rde/filter.hpp"
#include "utils/text.hpp"

namespace zandrel::osn::org {

std::optional<Organization> FindByName(Client& client, const std::string& name) {
  rde::RequireFilterSafe(name, "organization name");
  // An organization found once in this run is the same one later; one not found is asked for
  // again.
  if (auto kept = client.Cache().Find<Organization>(RunCache::Area::kOrganization, name)) {
    return *kept;
  }
  QueryResult<Organization> page;
  client.GetEntity(GetRequestParams{.url = "/cloudapi/1.0.0/orgs",
                                    .queries = {{"filter", "name==" + name}},
                                    .expected_status_codes = {200}},
                   page);
  // Server filters and escapes: see osn/rde/filter.hpp. Only an organization that really has the
  // name counts.
  for (auto& o : page.values) {
    if (utils::EqualFold(o.reference.name, name)) {
      return *client.Cache().Keep(RunCache::Area::kOrganization, name, std::move(o));
    }
  }
  return std::nullopt;
}

}  // namespace zandrel::osn::org
