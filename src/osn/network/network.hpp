// Organization networks of the landing zone's data centres, in the two forms the server offers:
// the legacy record (its reference becomes the parent network of an Ivra's network section) and
// the cloud API record, whose subnets give gateway, prefix length and DNS servers. Only read.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "json/binding.hpp"
#include "osn/client.hpp"
#include "osn/references.hpp"

namespace zandrel::osn::network {

// The IP address allocation mode of a machine's network adapter.
using AllocationMode = std::string;
// AllocationMode is a plain string, so the compiler does not hold it to these three values; use
// the constants to avoid misspelling one.
inline constexpr const char* kAllocationModePool = "POOL";
inline constexpr const char* kAllocationModeDhcp = "DHCP";
inline constexpr const char* kAllocationModeNone = "NONE";

// First and last address of a range, kept as text. Nothing here parses them or checks their order.
struct NetworkIpRange {
  std::string start_address;
  std::string end_address;

  // Pairs each JSON key with its member, as in the records below. A member added to a struct
  // without an entry here is not bound to the JSON, and the keys must keep the server's spelling.
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("startAddress", &NetworkIpRange::start_address),
                           json::F("endAddress", &NetworkIpRange::end_address));
  }
};

// A wrapper with a single list, there because the server nests the list in an object of its own:
// "ipRanges" holds "ipRange".
struct NetworkIpRanges {
  std::vector<NetworkIpRange> ip_range;

  static constexpr auto JsonFields() {
    // The flag concerns an empty list, which is written as null and not as an empty array.
    return std::make_tuple(json::F("ipRange", &NetworkIpRanges::ip_range, json::kNullIfEmpty));
  }
};

struct NetworkIpScope {
  bool is_inherited = false;
  std::string gateway;
  std::string netmask;
  int subnet_prefix_length = 0;
  std::string dns1;
  // Raw JSON, unlike dns1, so a null or a value of another type can be held as it came. Check its
  // type before using it as text.
  json::Json dns2;
  std::string dns_suffix;
  bool is_enabled = false;
  NetworkIpRanges ip_ranges;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("isInherited", &NetworkIpScope::is_inherited),
        json::F("gateway", &NetworkIpScope::gateway), json::F("netmask", &NetworkIpScope::netmask),
        json::F("subnetPrefixLength", &NetworkIpScope::subnet_prefix_length),
        json::F("dns1", &NetworkIpScope::dns1), json::F("dns2", &NetworkIpScope::dns2),
        json::F("dnsSuffix", &NetworkIpScope::dns_suffix),
        json::F("isEnabled", &NetworkIpScope::is_enabled),
        json::F("ipRanges", &NetworkIpScope::ip_ranges));
  }
};

// The middle level of the path that HasIpRange walks: configuration, "ipScopes", "ipScope", then
// "ipRanges" and "ipRange" within each scope.
struct NetworkIpScopes {
  std::vector<NetworkIpScope> ip_scope;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("ipScope", &NetworkIpScopes::ip_scope, json::kNullIfEmpty));
  }
};

// The settings of a legacy network. Of these, only ip_scopes is looked into by HasIpRange. Members
// of type json::Json are kept undecoded, so their inner shape is not checked and a reader has to
// test for null first.
struct NetworkConfiguration {
  json::Json backward_compatibility_mode;
  NetworkIpScopes ip_scopes;
  json::Json parent_network;
  std::string fence_mode;
  bool retain_net_info_across_deployments = false;
  json::Json features;
  json::Json syslog_server_settings;
  json::Json router_info;
  bool sub_interface = false;
  bool distributed_interface = false;
  bool service_interface = false;
  bool guest_vlan_allowed = false;
  bool connected = false;
  bool dual_stack_network = false;

  static constexpr auto JsonFields() {
    using C = NetworkConfiguration;
    return std::make_tuple(
        json::F("backwardCompatibilityMode", &C::backward_compatibility_mode),
        json::F("ipScopes", &C::ip_scopes), json::F("parentNetwork", &C::parent_network),
        json::F("fenceMode", &C::fence_mode),
        json::F("retainNetInfoAcrossDeployments", &C::retain_net_info_across_deployments),
        json::F("features", &C::features),
        json::F("syslogServerSettings", &C::syslog_server_settings),
        json::F("routerInfo", &C::router_info), json::F("subInterface", &C::sub_interface),
        json::F("distributedInterface", &C::distributed_interface),
        json::F("serviceInterface", &C::service_interface),
        json::F("guestVlanAllowed", &C::guest_vlan_allowed), json::F("connected", &C::connected),
        json::F("dualStackNetwork", &C::dual_stack_network));
  }
};

// The legacy representation of a network.
struct Network {
  // Bound inline: its fields stand at the top level of the network's JSON, beside "status" and
  // "configuration", and not under a key of their own. That is why its entry below has an empty
  // key.
  ReferenceType reference;
  int status = 0;
  NetworkConfiguration configuration;

  // Gives the short form of the reference, for places that point to this network without needing
  // its configuration.
  EntityReference ToReference() const { return reference.ToReference(); }
  // True when some IP scope of the configuration lists at least one IP range.
  bool HasIpRange() const;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("", &Network::reference, json::kInline),
                           json::F("status", &Network::status),
                           json::F("configuration", &Network::configuration));
  }
};

// Has the same two keys as NetworkIpRange, but belongs to the cloud API record. The two types are
// separate, so ranges cannot be assigned from one form to the other without copying the fields.
struct OrgVdcNetworkIpRange {
  std::string start_address;
  std::string end_address;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("startAddress", &OrgVdcNetworkIpRange::start_address),
                           json::F("endAddress", &OrgVdcNetworkIpRange::end_address));
  }
};

// The cloud API names its lists "values", where the legacy record uses "ipRange" and "ipScope".
struct OrgVdcNetworkIpRanges {
  std::vector<OrgVdcNetworkIpRange> values;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("values", &OrgVdcNetworkIpRanges::values, json::kNullIfEmpty));
  }
};

struct OrgVdcNetworkSubnet {
  std::string gateway;
  int prefix_length = 0;
  // Raw JSON here, while the legacy scope holds its suffix as a string, so the two cannot be
  // treated alike.
  json::Json dns_suffix;
  std::string dns_server1;
  std::string dns_server2;
  OrgVdcNetworkIpRanges ip_ranges;
  bool enabled = false;
  // Counts for this subnet alone; OrgVdcNetwork has a pair of the same name at its own level.
  int total_ip_count = 0;
  int used_ip_count = 0;

  static constexpr auto JsonFields() {
    using S = OrgVdcNetworkSubnet;
    return std::make_tuple(
        json::F("gateway", &S::gateway), json::F("prefixLength", &S::prefix_length),
        json::F("dnsSuffix", &S::dns_suffix), json::F("dnsServer1", &S::dns_server1),
        json::F("dnsServer2", &S::dns_server2), json::F("ipRanges", &S::ip_ranges),
        json::F("enabled", &S::enabled), json::F("totalIpCount", &S::total_ip_count),
        json::F("usedIpCount", &S::used_ip_count));
  }
};

// A list, so a network can have several subnets or none. Check that it is not empty before taking
// the first one for gateway or DNS.
struct OrgVdcNetworkSubnets {
  std::vector<OrgVdcNetworkSubnet> values;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("values", &OrgVdcNetworkSubnets::values, json::kNullIfEmpty));
  }
};

// The cloud API record of an organization data-centre network.
struct OrgVdcNetwork {
  std::string id;  // a URN
  std::string name;
  OrgVdcNetworkSubnets subnets;
  std::string backing_network_id;
  std::string backing_network_type;
  // Undecoded, like the other json::Json members of this record: null and an object both fit, and
  // the caller has to tell them apart.
  json::Json parent_network_id;
  std::string network_type;
  EntityReference org_vdc;
  EntityReference owner_ref;
  // The odd spelling also appears in the JSON key below. Renaming the member is harmless to the
  // binding, while changing the key would break the match.
  bool org_vdc_is_jusk_t_backed = false;
  EntityReference org_ref;
  json::Json connection;
  json::Json is_default_network;
  bool shared = false;
  bool enable_dual_subnet_network = false;
  std::string status;
  json::Json last_task_failure_message;
  bool guest_vlan_tagging_allowed = false;
  bool retain_nic_resources = false;
  json::Json cross_vdc_network_id;
  json::Json cross_vdc_network_location_id;
  json::Json overlay_id;
  int total_ip_count = 0;
  int used_ip_count = 0;
  bool route_advertised = false;
  json::Json security_groups;
  json::Json segment_profile_template_ref;

  static constexpr auto JsonFields() {
    using N = OrgVdcNetwork;
    // The three references carry no key of their own: the server's keys ("orgVdc", "ownerRef",
    // "orgRef") reach them through the letter-case-blind match.
    return std::make_tuple(
        json::F("id", &N::id), json::F("name", &N::name), json::F("subnets", &N::subnets),
        json::F("backingNetworkId", &N::backing_network_id),
        json::F("backingNetworkType", &N::backing_network_type),
        json::F("parentNetworkId", &N::parent_network_id), json::F("networkType", &N::network_type),
        json::F("OrgVdc", &N::org_vdc), json::F("OwnerRef", &N::owner_ref),
        json::F("orgVdcIsJuskTBacked", &N::org_vdc_is_jusk_t_backed),
        json::F("OrgRef", &N::org_ref), json::F("connection", &N::connection),
        json::F("isDefaultNetwork", &N::is_default_network), json::F("shared", &N::shared),
        json::F("enableDualSubnetNetwork", &N::enable_dual_subnet_network),
        json::F("status", &N::status),
        json::F("lastTaskFailureMessage", &N::last_task_failure_message),
        json::F("guestVlanTaggingAllowed", &N::guest_vlan_tagging_allowed),
        json::F("retainNicResources", &N::retain_nic_resources),
        json::F("crossVdcNetworkId", &N::cross_vdc_network_id),
        json::F("crossVdcNetworkLocationId", &N::cross_vdc_network_location_id),
        json::F("overlayId", &N::overlay_id), json::F("totalIpCount", &N::total_ip_count),
        json::F("usedIpCount", &N::used_ip_count), json::F("routeAdvertised", &N::route_advertised),
        json::F("securityGroups", &N::security_groups),
        json::F("segmentProfileTemplateRef", &N::segment_profile_template_ref));
  }
};

// GET "/api/network/<id>" (the id cut to its last 36 characters) in the organization's tenant
// context; expects 200.
Network GetNetwork(Client& client, const std::string& network_id,
                   const std::string& organization_id);
// GET "/cloudapi/1.0.0/orgVdcNetworks/<urn>" without organization; expects 200.
OrgVdcNetwork GetOrgVdcNetwork(Client& client, const std::string& network_id);

}  // namespace zandrel::osn::network
