/*
 * Finds data centres by identifier and decides whether a resource's labels cover a requirement,
 * both by linear search in list order.
 */
#include "solution/org/org.hpp"

#include "errors/errors.hpp"

namespace zandrel::solution::org {

const DataCenter& Organization::GetDataCenter(const std::string& id) const {
  for (const auto& dc : data_centers) {
    if (dc.id == id) return dc;
  }
  throw errors::Newf("VDC '{}' does not exist", id);
}

bool HasMatchingCapabilities(const std::vector<std::string>& required,
                             const std::vector<std::string>& capabilities) {
  // Order does not matter: {"ova", "iso"} is covered by {"iso", "ova"}.
  return std::all_of(required.begin(), required.end(), [&](const std::string& want) {
    return std::find(capabilities.begin(), capabilities.end(), want) != capabilities.end();
  });
}

}  // namespace zandrel::solution::org
