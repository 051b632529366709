// The "service" element kind: a network service (port bindings on a private address with a
// firewall strategy), asked of the network manager of a landing-zone data centre through one
// entity.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "elements/element/type.hpp"
#include "json/binding.hpp"

namespace zandrel::elements::service {

struct Binding {
  int port = 0;
  int target_port = 0;
  std::string protocol;
  std::string type;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("port", &Binding::port),
                           json::F("targetPort", &Binding::target_port, json::kOmitEmpty),
                           json::F("protocol", &Binding::protocol, json::kOmitEmpty),
                           json::F("type", &Binding::type, json::kOmitEmpty));
  }
};

struct SpecService {
  std::string vdc;
  std::string private_ip;
  std::string firewall_strategy;
  std::vector<Binding> bindings;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("vdc", &SpecService::vdc),
                           json::F("privateIp", &SpecService::private_ip),
                           json::F("firewallStrategy", &SpecService::firewall_strategy),
                           json::F("bindings", &SpecService::bindings));
  }
};

// The entity payload; optional keys are left out when empty.
struct ServiceEntity {
  std::string network_manager_id;
  std::string private_ip;
  std::string firewall_strategy;
  std::vector<Binding> bindings;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("networkManagerId", &ServiceEntity::network_manager_id),
        json::F("privateIp", &ServiceEntity::private_ip, json::kOmitEmpty),
        json::F("firewallStrategy", &ServiceEntity::firewall_strategy, json::kOmitEmpty),
        json::F("bindings", &ServiceEntity::bindings, json::kOmitEmpty));
  }
};

// The handlers (context prefixed with the element's name, spec resolved); upgrades use
// network's.
void Create(element::Context& ctx, SpecService& spec);
void Remove(element::Context& ctx, SpecService& spec);

}  // namespace zandrel::elements::service
