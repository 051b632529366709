/*
 * Reads a network in either of its two record forms, each with a single GET that expects 200 and
 * is decoded into a fresh record.
 */
#include "osn/network/network.hpp"

namespace zandrel::osn::network {

bool Network::HasIpRange() const {
  // Stops at the first scope with a range: an empty first scope and a filled second give true, no
  // scopes at all give false.
  for (const auto& scope : configuration.ip_scopes.ip_scope) {
    if (!scope.ip_ranges.ip_range.empty()) return true;
  }
  return false;
}

Network GetNetwork(Client& client, const std::string& network_id,
                   const std::string& organization_id) {
  GetRequestParams params;
  params.organization_id = organization_id;
  params.url = "/api/network/" + LastUuid(network_id);
  params.accept = client.HeaderJSONPlusAccept();
  params.expected_status_codes = {200};
  Network network;
  client.GetEntity(params, network);
  return network;
}

OrgVdcNetwork GetOrgVdcNetwork(Client& client, const std::string& network_id) {
  GetRequestParams params;
  // The id goes into the path whole, not cut to its UUID.
  params.url = "/cloudapi/1.0.0/orgVdcNetworks/" + network_id;
  params.accept = client.HeaderJSONAccept();
  params.expected_status_codes = {200};
  OrgVdcNetwork network;
  client.GetEntity(params, network);
  return network;
}

}  // namespace zandrel::osn::network
