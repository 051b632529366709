#include "elements/right/right.hpp"
#include "errors/errors.hpp"
#include "osn/right/right.hpp"

namespace zandrel::elements::right {

namespace detail {

void CheckLandingZone(const element::Context& ctx, const SpecRightsBundle& spec) {
  if (spec.publish && spec.publish->solution_landing_zone && !ctx.organization) {
    throw errors::New(kLandingZoneRequired);
  }
}

void AssignRights(element::Context& ctx, const SpecRightsBundle& spec, const std::string& id) {
  // Names the server does not know are warned about there, not failed.
  std::vector<osn::EntityReference> rights = osn::right::FilterRights(*ctx.client, spec.rights, "");
  osn::right::AssignRightsToBundle(*ctx.client, id, rights);
}

void PublishBundle(element::Context& ctx, const SpecRightsBundle& spec, const std::string& id) {
  if (!spec.publish) return;
  publication::Publisher publisher{[&](const std::vector<osn::EntityReference>& tenants) {
                                     osn::right::BundlePublish(*ctx.client, id, tenants);
                                   },
                                   [&] { osn::right::BundlePublishAll(*ctx.client, id); }};
  publication::Publish(ctx, *spec.publish, publisher, kLandingZoneRequired);
}

}  // namespace detail

void Create(element::Context& ctx, SpecRightsBundle& spec) {
  detail::CheckLandingZone(ctx, spec);
  // Read before anything changes on the server: a snapshot that does not decode stops here.
  std::optional<osn::right::Bundle> snapshot =
      ctx.Transaction().GetAs<osn::right::Bundle>(kSnapshotBundle);

  std::string id;
  if (auto existing = osn::right::FindBundleByName(*ctx.client, spec.name)) {
    if (!snapshot && !ctx.IsOwnResource(existing->reference.id)) {
      throw errors::Newf("right bundle {} already exist", spec.name);
    }
    // This transaction made it in an earlier attempt, which may have ended before the records.
    id = existing->reference.id;
    ctx.properties->Set(kOutputName, existing->reference.name);
    ctx.AddResource(id, existing->reference.name, false);
  } else {
    osn::right::Bundle bundle;
    bundle.reference.name = spec.name;
    bundle.description = spec.description;
    bundle.read_only = false;
    ctx.Transaction().SetData(json::Json{{kSnapshotBundle, json::ToJson(bundle)}});
    osn::right::CreateBundle(*ctx.client, bundle);
    id = bundle.reference.id;
    // The output first: recording the resource saves the instance with it.
    ctx.properties->Set(kOutputName, bundle.reference.name);
    ctx.AddNewResource(id, bundle.reference.name);
  }
  detail::AssignRights(ctx, spec, id);
  detail::PublishBundle(ctx, spec, id);
}

void PublishToTenants(element::Context& ctx, SpecRightsBundle& spec) {
  detail::CheckLandingZone(ctx, spec);
  if (!spec.publish) return;
  auto found = osn::right::FindBundleByName(*ctx.client, spec.name);
  if (!found) throw errors::Newf("Right bundle '{}' not found!", spec.name);
  detail::PublishBundle(ctx, spec, found->reference.id);
}

void Remove(element::Context& ctx, SpecRightsBundle&) {
  // The record names the bundle: the spec's name may resolve differently now (templates, a
  // renamed bundle), and would then leave this bundle or delete another.
  auto records = ctx.GetResources();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const std::string ref = (*it)->ref;
    if (auto bundle = osn::right::FindBundleById(*ctx.client, ref)) {
      osn::right::DeleteBundle(*ctx.client, bundle->reference.id);
    }
    ctx.RemoveResource(ref);
  }
}

}  // namespace zandrel::elements::right
