/*
 * Derives answers from the decoded session fields; missing data gives false or an empty reference,
 * not an error.
 */
#include "osn/session.hpp"

#include "utils/text.hpp"

namespace zandrel::osn {

bool SessionType::IsSolutionsServiceAccount() const {
  return utils::EqualFold(user.name, kSolutionsServiceAccount) &&
         utils::EqualFold(org.name, "system");
}

bool SessionType::IsComplete() const {
  // The emptiness test must precede front(), which is undefined on an empty vector.
  return !id.empty() && !user.id.empty() && !user.name.empty() && !org.id.empty() &&
         !org.name.empty() && !role_refs.empty() && !role_refs.front().id.empty();
}

EntityReference SessionType::Role() const {
  if (role_refs.empty()) return EntityReference{};
  return role_refs.front();
}

}  // namespace zandrel::osn
