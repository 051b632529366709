/*
 * Walks the element's records from last to first, deleting an account that still exists before
 * dropping its record.
 */
#include "elements/serviceaccount/common.hpp"

namespace zandrel::elements::serviceaccount {

void Remove(element::Context& ctx, SpecServiceAccount&) {
  auto records = ctx.GetResources();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    // Copied, so it outlives the record.
    const std::string ref = (*it)->ref;
    if (auto account = osn::serviceaccount::FindById(*ctx.client, ref, "")) {
      osn::serviceaccount::Delete(*ctx.client, account->id, "");
    }
    ctx.RemoveResource(ref);
  }
}

}  // namespace zandrel::elements::serviceaccount
