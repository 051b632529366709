/*
 * Turns a network policy spec into a single entity and hands creation and removal to the shared
 * network handlers, with the same kKind in both directions.
 */
#include "elements/networkpolicy/networkpolicy.hpp"

#include "elements/network/network.hpp"

namespace zandrel::elements::networkpolicy {

namespace {

constexpr network::Kind kKind{"network_policy", "network manager policy {} already exist",
                              "Creating network policy", "Deleting network policy"};

}  // namespace

void Create(element::Context& ctx, SpecNetworkPolicy& spec) {
  // The payload is built in a callback because the manager id it needs is not part of the spec.
  network::Create(ctx, kKind, spec.vdc, [&](const std::string& manager_id) {
    return json::ToJson(
        NetworkPolicyEntity{manager_id, spec.type, spec.sources, spec.destinations, spec.services});
  });
}

void Remove(element::Context& ctx, SpecNetworkPolicy&) { network::Remove(ctx, kKind); }

}  // namespace zandrel::elements::networkpolicy
