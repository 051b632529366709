#include "osn/org/org.hpp"

#include "osn/paging.hpp"
#include "utils/text.hpp"

namespace zandrel::osn::org {

std::optional<Organization> FindByName(Client& client, const std::string& name) {
  QueryResult<Organization> page;
  client.GetEntity(GetRequestParams{.url = "/cloudapi/1.0.0/orgs",
                                    .queries = {{"filter", "name==" + name}},
                                    .expected_status_codes = {200}},
                   page);
  // The server's filter syntax has no escapes: a name holding its operators would select other
  // organizations, so only one that really has the name counts.
  for (auto& o : page.values) {
    if (utils::EqualFold(o.reference.name, name)) return std::move(o);
  }
  return std::nullopt;
}

}  // namespace zandrel::osn::org
