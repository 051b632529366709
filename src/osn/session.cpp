#include "osn/session.hpp"

#include "utils/text.hpp"

namespace zandrel::osn {

bool SessionType::IsSolutionsServiceAccount() const {
  return utils::EqualFold(user.name, kSolutionsServiceAccount) &&
         utils::EqualFold(org.name, "system");
}

EntityReference SessionType::Role() const {
  if (role_refs.empty()) return EntityReference{};
  return role_refs.front();
}

}  // namespace zandrel::osn
