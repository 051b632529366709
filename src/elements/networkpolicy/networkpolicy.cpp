#include "elements/networkpolicy/networkpolicy.hpp"

#include "elements/network/network.hpp"

namespace zandrel::elements::networkpolicy {
namespace {

constexpr network::Kind kKind{"network_policy", "network manager policy {} already exist",
                              "Creating network policy", "Deleting network policy"};

void Create(element::Context& ctx, SpecNetworkPolicy& spec) {
  network::Create(ctx, kKind, spec.vdc, [&](const std::string& manager_id) {
    return json::ToJson(
        networkPolicyEntity{manager_id, spec.type, spec.sources, spec.destinations, spec.services});
  });
}

void Remove(element::Context& ctx, SpecNetworkPolicy&) { network::Remove(ctx, kKind); }

}  // namespace

void Register(const element::TypeRegistration& registration) {
  element::Handlers<SpecNetworkPolicy> handlers;
  handlers.create = Create;
  handlers.remove = Remove;
  handlers.clean = Remove;
  handlers.upgrade = [](element::Context& ctx, SpecNetworkPolicy&) { network::Upgrade(ctx); };
  handlers.commit_upgrade = [](element::Context& ctx, SpecNetworkPolicy&) {
    network::CommitUpgrade(ctx);
  };
  handlers.rollback_upgrade = [](element::Context& ctx, SpecNetworkPolicy&) {
    network::RollbackUpgrade(ctx);
  };
  registration.Register<SpecNetworkPolicy>(std::move(handlers));
}

}  // namespace zandrel::elements::networkpolicy
