#include "elements/user/common.hpp"

namespace zandrel::elements::user {

void Remove(element::Context& ctx, SpecUser& spec) {
  std::string org_id;
  if (!spec.system_scope) {
    // Without the landing zone its accounts cannot be reached; the records stay for a later run,
    // but the accounts would live on unseen.
    if (!ctx.organization) {
      for (const auto& record : ctx.GetResources()) {
        ctx.logger.WithFields({{"name", record->name}, {"id", record->ref}})
            .Warn("User is not removed: solutions landing zone is missing");
      }
      return;
    }
    org_id = ctx.organization->id;
  }
  auto records = ctx.GetResources();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const std::string ref = (*it)->ref;
    if (auto account = osn::user::FindById(*ctx.client, ref, org_id)) {
      // A user is disabled before it goes, so that no session of it outlives the record.
      if (account->enabled) {
        account->enabled = false;
        account->password.clear();
        osn::user::Update(*ctx.client, *account, org_id);
      }
      osn::user::Delete(*ctx.client, account->id, org_id);
    }
    ctx.RemoveResource(ref);
  }
}

}  // namespace zandrel::elements::user
