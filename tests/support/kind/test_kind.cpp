/*
 * Registers a small element kind that creates, adopts and removes a rights bundle on the server.
 * Create leaves two traces, a snapshot in the transaction data and then a resource record, and a
 * later attempt uses them to tell its own bundle from a foreign one. Remove works from the
 * resource records alone.
 */
#include "tests/support/kind/test_kind.hpp"

#include <fmt/format.h>

#include <mutex>

#include "elements/element/type.hpp"
#include "elements/elements.hpp"
#include "errors/errors.hpp"
#include "osn/right/right.hpp"

namespace zandrel::tests::support {

namespace {

namespace element = elements::element;

struct Snapshot {
  std::string name;
  std::string description;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &Snapshot::name),
                           json::F("description", &Snapshot::description));
  }
};

void Create(element::Context& ctx, SpecTestBundle& spec) {
  if (spec.name.empty()) throw errors::New("rights bundle name is empty");
  osn::Client& client = *ctx.client;
  if (auto found = osn::right::FindBundleByName(client, spec.name)) {
    bool own = ctx.Transaction().GetValue(kTestKindSnapshotKey).has_value() ||
               ctx.IsOwnResource(found->reference.id);
    if (!own) throw errors::Newf("rights bundle {} already exist", spec.name);
    // Recorded again on adoption, since an earlier attempt may have stopped between creating the
    // bundle and recording it.
    ctx.AddNewResource(found->reference.id, found->reference.name);
    ctx.properties->Set(kTestKindOutput, found->reference.id);
    return;
  }
  // Must come before CreateBundle: if the run stops right after creation, only this snapshot lets
  // the retry adopt the bundle instead of failing on its name.
  ctx.Transaction().SetData(
      {{kTestKindSnapshotKey, json::ToJson(Snapshot{spec.name, spec.description})}});
  osn::right::Bundle bundle;
  bundle.reference.name = spec.name;
  bundle.description = spec.description;
  osn::right::CreateBundle(client, bundle);
  ctx.AddNewResource(bundle.reference.id, bundle.reference.name);
  ctx.properties->Set(kTestKindOutput, bundle.reference.id);
}

// Removes the element's bundles newest first, each record dropped right after its bundle.
void Remove(element::Context& ctx, SpecTestBundle& /*spec*/) {
  auto own = ctx.GetResources();
  for (auto it = own.rbegin(); it != own.rend(); ++it) {
    const std::string ref = (*it)->ref;
    // A bundle already gone is skipped but its record still dropped, so an interrupted removal can
    // be repeated.
    if (osn::right::FindBundleById(*ctx.client, ref)) osn::right::DeleteBundle(*ctx.client, ref);
    ctx.RemoveResource(ref);
  }
  ctx.properties->Set(kTestKindOutput, nullptr);
}

}  // namespace

void RegisterTestKind() {
  static std::once_flag once;
  std::call_once(once, [] {
    elements::RegisterAll();
    element::Register<SpecTestBundle>({
        .name = kTestKindType,
        .friendly_name = kTestKindFriendlyName,
        .create = Create,
        .remove = Remove,
        .clean = Remove,
    });
  });
}

}  // namespace zandrel::tests::support
