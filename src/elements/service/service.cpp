#include "elements/service/service.hpp"

#include "elements/network/network.hpp"

namespace zandrel::elements::service {
namespace {

constexpr network::Kind kKind{"service", "network manager service {} already exist",
                              "Creating service", "Deleting service"};

void Create(element::Context& ctx, SpecService& spec) {
  network::Create(ctx, kKind, spec.vdc, [&](const std::string& manager_id) {
    return json::ToJson(
        serviceEntity{manager_id, spec.private_ip, spec.firewall_strategy, spec.bindings});
  });
}

void Remove(element::Context& ctx, SpecService&) { network::Remove(ctx, kKind); }

}  // namespace

void Register(const element::TypeRegistration& registration) {
  element::Handlers<SpecService> handlers;
  handlers.create = Create;
  handlers.remove = Remove;
  handlers.clean = Remove;
  handlers.upgrade = [](element::Context& ctx, SpecService&) { network::Upgrade(ctx); };
  handlers.commit_upgrade = [](element::Context& ctx, SpecService&) {
    network::CommitUpgrade(ctx);
  };
  handlers.rollback_upgrade = [](element::Context& ctx, SpecService&) {
    network::RollbackUpgrade(ctx);
  };
  registration.Register<SpecService>(std::move(handlers));
}

}  // namespace zandrel::elements::service
