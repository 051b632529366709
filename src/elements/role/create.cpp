// Create: a new role, or the one this instance made before (a retried transaction, or a run
// that stopped after recording it), with the spec's rights and, for a global role, its
// publication.
#include "elements/role/place.hpp"
#include "errors/errors.hpp"

namespace zandrel::elements::role {
namespace {

// The element's own record of `ref`, or null.
instance::ResourcePtr OwnRecord(const element::Context& ctx, const std::string& ref) {
  for (const auto& record : ctx.GetResources()) {
    if (record->ref == ref) return record;
  }
  return nullptr;
}

bool HasSnapshot(const element::Context& ctx) {
  std::optional<json::Json> snapshot = ctx.Transaction().GetValue(kSnapshotRole);
  return snapshot && !snapshot->is_null();
}

}  // namespace

void Create(element::Context& ctx, SpecRole& spec) {
  Place place = Place::Of(spec, ctx);
  osn::Client& client = *ctx.client;
  std::string id;
  if (std::optional<osn::role::Role> found = place.FindByName(client, spec.name)) {
    instance::ResourcePtr record = OwnRecord(ctx, found->reference.id);
    if (record == nullptr && !HasSnapshot(ctx)) {
      throw errors::Newf("role {} already exist", spec.name);
    }
    // Ours: the output and the record are made sure of before anything else, so that a run
    // stopped between the creation and the record still leaves a role that removal finds.
    id = found->reference.id;
    SetOutputName(ctx, found->reference.name);
    ctx.AddResource(id, found->reference.name, record != nullptr && record->external);
  } else {
    osn::role::Role role;
    role.reference.name = spec.name;
    role.description = spec.description;
    role.bundle_key = kUndefinedBundleKey;
    role.read_only = false;
    // Written before the role exists, so that a retry recognises the role as its own.
    ctx.Transaction().SetData(json::Json{{kSnapshotRole, json::ToJson(role)}});
    place.Create(client, role);
    id = role.reference.id;
    SetOutputName(ctx, role.reference.name);
    ctx.AddNewResource(id, role.reference.name);
  }
  AssignSpecRights(ctx, spec, place, id);
  PublishRole(ctx, spec, place, id);
}

}  // namespace zandrel::elements::role
