// The "network-policy" element kind: a traffic rule from sources to destinations over a list of
// services, asked of the network manager of a landing-zone data centre through one entity.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "elements/element/type.hpp"
#include "json/binding.hpp"

namespace zandrel::elements::networkpolicy {

struct Service {
  std::string type;
  std::string protocol;
  int source_port = 0;
  int target_port = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("type", &Service::type, json::kOmitEmpty),
                           json::F("protocol", &Service::protocol, json::kOmitEmpty),
                           json::F("sourcePort", &Service::source_port, json::kOmitEmpty),
                           json::F("targetPort", &Service::target_port, json::kOmitEmpty));
  }
};

struct SpecNetworkPolicy {
  std::string vdc;
  std::string type;
  std::vector<std::string> sources;
  std::vector<std::string> destinations;
  std::vector<Service> services;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("vdc", &SpecNetworkPolicy::vdc),
                           json::F("type", &SpecNetworkPolicy::type),
                           json::F("sources", &SpecNetworkPolicy::sources),
                           json::F("destinations", &SpecNetworkPolicy::destinations),
                           json::F("services", &SpecNetworkPolicy::services));
  }
};

// The entity payload; optional keys are left out when empty.
struct NetworkPolicyEntity {
  std::string network_manager_id;
  std::string type;
  std::vector<std::string> sources;
  std::vector<std::string> destinations;
  std::vector<Service> services;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("networkManagerId", &NetworkPolicyEntity::network_manager_id),
        json::F("type", &NetworkPolicyEntity::type),
        json::F("sources", &NetworkPolicyEntity::sources, json::kOmitEmpty),
        json::F("destinations", &NetworkPolicyEntity::destinations, json::kOmitEmpty),
        json::F("services", &NetworkPolicyEntity::services, json::kOmitEmpty));
  }
};

// The handlers (context prefixed with the element's name, spec resolved); upgrades use
// network's.
void Create(element::Context& ctx, SpecNetworkPolicy& spec);
void Remove(element::Context& ctx, SpecNetworkPolicy& spec);

}  // namespace zandrel::elements::networkpolicy
