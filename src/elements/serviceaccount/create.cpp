#include "elements/serviceaccount/common.hpp"
#include "errors/errors.hpp"
#include "utils/random.hpp"
#include "utils/text.hpp"

namespace zandrel::elements::serviceaccount {
namespace {

constexpr const char* kRoleScopePrefix = "urn:tarvex:role:";

// Step 1: the account, registered now or found as this transaction's own.
ServiceAccount EnsureAccount(element::Context& ctx, const SpecServiceAccount& spec) {
  const std::string name = Lower(spec.name);
  // Read before anything changes on the server: a snapshot that does not decode stops here.
  std::optional<osn::oauth::Client> snapshot =
      ctx.Transaction().GetAs<osn::oauth::Client>(kClientSnapshotKey);

  if (auto existing = osn::serviceaccount::FindByName(*ctx.client, name, "")) {
    if (!snapshot && !ctx.IsOwnResource(existing->id)) {
      throw errors::Newf("service account {} already exist", name);
    }
    // An earlier attempt may have ended between the registration and the records.
    ctx.properties->Set(kClientIdOutput, ClientId(*existing));
    ctx.AddResource(existing->id, existing->name, false);
    return *existing;
  }

  osn::role::Role role = FindRole(ctx, spec);
  osn::oauth::Client registration;
  registration.client_name = spec.name;
  registration.software_id = spec.software_id.empty() ? utils::NewUuid() : spec.software_id;
  registration.software_version = ctx.manifest->version;
  registration.scope = kRoleScopePrefix + utils::UrlEncoded(role.reference.name);
  ctx.Transaction().SetData(json::Json{{kClientSnapshotKey, json::ToJson(registration)}});

  osn::oauth::RegisterClient(*ctx.client, registration);
  ctx.properties->Set(kClientIdOutput, registration.client_id);

  auto account = osn::serviceaccount::FindByName(*ctx.client, name, "");
  if (!account) throw errors::Newf("unable to create service account '{}'", spec.name);
  ctx.AddNewResource(account->id, account->name);
  return *account;
}

}  // namespace

void Create(element::Context& ctx, SpecServiceAccount& spec) {
  ServiceAccount account = EnsureAccount(ctx, spec);
  GrantAndExchange(ctx, account);
}

}  // namespace zandrel::elements::serviceaccount
