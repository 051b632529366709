/*
 * Resolves the role, account name and client id that the kind's handlers pass on.
 */
#include "elements/serviceaccount/common.hpp"

#include <algorithm>

#include "errors/errors.hpp"

namespace zandrel::elements::serviceaccount {

osn::role::Role FindRole(element::Context& ctx, const SpecServiceAccount& spec) {
  auto role = osn::role::FindByName(*ctx.client, spec.role_name, "");
  if (!role) throw errors::Newf("role '{}' does not exist", spec.role_name);
  return *role;
}

std::string Lower(std::string text) {
  // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
  // which would be undefined.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string ClientId(const ServiceAccount& account) {
  // Ids of 36 characters or fewer come back whole.
  return account.id.size() > 36 ? account.id.substr(account.id.size() - 36) : account.id;
}

}  // namespace zandrel::elements::serviceaccount
