/*
 * Creates and removes a service through network's shared functions, passing kKind for the texts;
 * creation also passes a callback that builds the payload from the spec once the manager id is
 * known.
 */
#include "elements/service/service.hpp"

#include "elements/network/network.hpp"

namespace zandrel::elements::service {

namespace {

constexpr network::Kind kKind{"service", "network manager service {} already exist",
                              "Creating service", "Deleting service"};

}  // namespace

void Create(element::Context& ctx, SpecService& spec) {
  network::Create(ctx, kKind, spec.vdc, [&](const std::string& manager_id) {
    return json::ToJson(
        ServiceEntity{manager_id, spec.private_ip, spec.firewall_strategy, spec.bindings});
  });
}

void Remove(element::Context& ctx, SpecService&) { network::Remove(ctx, kKind); }

}  // namespace zandrel::elements::service
