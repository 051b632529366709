/*
 * Sends each role operation to one of two families of server calls: the global ones, which take no
 * organization, and the scoped ones, which take an organization id that is empty for a system
 * role. A Place is chosen from the spec and the context, and then decides the route for lookup,
 * creation, update, deletion and rights. The helpers at the end build on it, so that rights are
 * looked up for the same organization as the role, and publication stops early for a role that is
 * not global.
 */
#include "elements/role/place.hpp"

#include "errors/errors.hpp"
#include "osn/right/right.hpp"

namespace zandrel::elements::role {

std::optional<Place> Place::Find(const SpecRole& spec, const element::Context& ctx) {
  if (spec.global) return Place(Kind::kGlobal, "");
  if (spec.system_scope) return Place(Kind::kSystem, "");
  // Checked last, so a global or system role gets its place even when the context has no landing
  // zone.
  if (!ctx.organization) return std::nullopt;
  return Place(Kind::kTenant, ctx.organization->id);
}

Place Place::Of(const SpecRole& spec, const element::Context& ctx) {
  std::optional<Place> place = Find(spec, ctx);
  if (!place) throw errors::New(kLandingZoneRequired);
  return *place;
}

std::optional<osn::role::Role> Place::FindByName(osn::Client& client,
                                                 const std::string& name) const {
  if (IsGlobal()) return osn::role::FindGlobalByName(client, name);
  return osn::role::FindByName(client, name, organization_id_);
}

osn::role::Role Place::Get(osn::Client& client, const std::string& id) const {
  if (IsGlobal()) return osn::role::GetGlobal(client, id);
  return osn::role::Get(client, id, organization_id_);
}

void Place::Create(osn::Client& client, osn::role::Role& role) const {
  if (IsGlobal()) return osn::role::CreateGlobal(client, role);
  osn::role::Create(client, role, organization_id_);
}

void Place::Update(osn::Client& client, osn::role::Role& role) const {
  if (IsGlobal()) return osn::role::UpdateGlobal(client, role);
  osn::role::Update(client, role, organization_id_);
}

void Place::Delete(osn::Client& client, const std::string& id) const {
  if (IsGlobal()) return osn::role::DeleteGlobal(client, id);
  osn::role::Delete(client, id, organization_id_);
}

std::vector<osn::EntityReference> Place::GetRightRefs(osn::Client& client,
                                                      const std::string& id) const {
  if (IsGlobal()) return osn::role::GetGlobalRightRefs(client, id);
  return osn::role::GetRightRefs(client, id, organization_id_);
}

void Place::AssignRights(osn::Client& client, const std::string& id,
                         const std::vector<osn::EntityReference>& rights) const {
  if (IsGlobal()) return osn::role::AssignGlobalRights(client, id, rights);
  osn::role::AssignRights(client, id, rights, organization_id_);
}

void AssignSpecRights(element::Context& ctx, const SpecRole& spec, const Place& place,
                      const std::string& role_id) {
  // The filtered list is assigned even when it is empty, for example when no name in the spec
  // matches a right.
  std::vector<osn::EntityReference> rights =
      osn::right::FilterRights(*ctx.client, spec.rights, place.OrganizationId());
  place.AssignRights(*ctx.client, role_id, rights);
}

void PublishRole(element::Context& ctx, const SpecRole& spec, const Place& place,
                 const std::string& role_id) {
  // Also guards the dereference of spec.publish at the end of this function.
  if (!place.IsGlobal() || !spec.publish) return;
  osn::Client& client = *ctx.client;
  // Both callbacks capture locals and parameters by reference, so the publisher must not be used
  // after this function returns.
  publication::Publisher publisher{
      .publish =
          [&](const std::vector<osn::EntityReference>& tenants) {
            osn::role::GlobalPublish(client, role_id, tenants);
          },
      .publish_all = [&] { osn::role::GlobalPublishAll(client, role_id); },
  };
  publication::Publish(ctx, *spec.publish, publisher, kLandingZoneRequired);
}

osn::role::Role ReadRole(element::Context& ctx, const Place& place, const std::string& id,
                         const std::string& name) {
  try {
    return place.Get(*ctx.client, id);
  } catch (const std::exception& e) {
    // A 404 gets a message naming the role; other failures are rethrown unchanged, with their own
    // type.
    if (errors::StatusCodeOf(e) == 404) throw errors::Wrapf(e, "role '{}' does not exist", name);
    throw;
  }
}

bool FirstRecordExternal(const element::Context& ctx) {
  instance::ResourcePtr first = ctx.FirstResource();
  return first != nullptr && first->external;
}

void SetOutputName(element::Context& ctx, const std::string& name) {
  ctx.properties->Set(kOutputName, name);
}

}  // namespace zandrel::elements::role
