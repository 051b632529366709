/*
 * Decides who receives a published object, then calls one of the two requests in the Publisher.
 * Publish tries the all-tenants request first; otherwise SelectTenants builds an explicit list
 * from the landing zone and the instance's scope. The list is complete before the request goes
 * out, so an organization that is not found throws with nothing published.
 */
#include "elements/publication/publication.hpp"

#include "errors/errors.hpp"
#include "osn/org/org.hpp"

namespace zandrel::elements::publication {
namespace {

// Null covers both a context without an instance and an instance without a scope. The pointer
// leads into ctx.instance and must not outlive it.
const instance::Scope* ScopeOf(const element::Context& ctx) {
  if (ctx.instance == nullptr || !ctx.instance->scope) return nullptr;
  return &*ctx.instance->scope;
}

}  // namespace

std::vector<osn::EntityReference> SelectTenants(const element::Context& ctx,
                                                const PublishInfo& info,
                                                const std::string& missing_landing_zone) {
  std::vector<osn::EntityReference> out;
  if (info.solution_landing_zone) {
    if (!ctx.organization) throw errors::New(missing_landing_zone);
    out.push_back(ctx.organization->ToReference());
  }
  if (info.tenants) {
    if (const instance::Scope* scope = ScopeOf(ctx)) {
      for (const auto& name : scope->tenants) {
        auto org = osn::org::FindByName(*ctx.client, name);
        if (!org) throw errors::Newf("Organization '{}' not found", name);
        out.push_back(org->reference.ToReference());
      }
    }
  }
  return out;
}

void Publish(const element::Context& ctx, const PublishInfo& info, const Publisher& publisher,
             const std::string& missing_landing_zone) {
  const instance::Scope* scope = ScopeOf(ctx);
  if (info.tenants && scope != nullptr && scope->all_tenants) {
    publisher.publish_all();
    return;
  }
  publisher.publish(SelectTenants(ctx, info, missing_landing_zone));
}

}  // namespace zandrel::elements::publication
