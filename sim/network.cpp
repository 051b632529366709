// Data centres and their organization networks: the legacy network record
// ("/api/network/<uuid>") and the cloud API record ("/cloudapi/1.0.0/orgVdcNetworks/<urn>").
// Both are seeded through /__sim/vdcs and /__sim/networks.
#include "landing.hpp"
#include "modules.hpp"

namespace zandrel::sim {
namespace {

// Checks length and alphabet only: 36 characters, each a hex digit or a dash, wherever the dashes
// stand. The parentheses make the id Param(1) of the route. Whether such an id exists is left to
// the handler's lookup, which answers 404.
constexpr const char* kUuid = "([0-9a-fA-F-]{36})";

// Turns a prefix length into a dotted mask, highest byte first. For 20, 1 << 12 is 4096, less 1 is
// 0xfff, inverted 0xfffff000, which prints as 255.255.240.0.
std::string Netmask(int prefix) {
  uint32_t mask = prefix <= 0 ? 0 : (prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1));
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 255) + "." +
         std::to_string((mask >> 8) & 255) + "." + std::to_string(mask & 255);
}

// An organization that is not found still gives an object with the name, but without the other
// members ToJson would add, so a network's reply does not fail over it.
Json OrgReference(State& st, const std::string& org_name) {
  Organization* org = st.FindOrg(org_name);
  return org == nullptr ? Json{{"name", org_name}} : org->ToJson();
}

// Only the identity, the addressing and the fence mode come from the record; the other members are
// constants that fill out the legacy shape. The prefix length goes out twice, as a dotted netmask
// and as a number, so both must keep coming from n.prefix_length.
Json LegacyNetworkJson(State& st, const NetworkRecord& n) {
  // Starts as an array and not as a null value, so a network seeded with an empty list of ranges
  // answers [].
  Json ranges = Json::array();
  for (const auto& [start, end] : n.ranges) {
    ranges.push_back(Json{{"startAddress", start}, {"endAddress", end}});
  }
  // The JSON library reads a braced list of key and value pairs as an object. Json::array
  // therefore states outright that "ipScope" is a list, here of exactly one scope.
  return Json{{"id", "urn:tarvex:network:" + n.id},
              {"href", st.base_url + "/api/network/" + n.id},
              {"name", n.name},
              {"type", "application/vnd.quorix.tarvex.orgVdcNetwork+json"},
              {"status", 1},
              {"description", ""},
              {"configuration",
               {{"ipScopes",
                 {{"ipScope", Json::array({Json{{"isInherited", false},
                                                {"gateway", n.gateway},
                                                {"netmask", Netmask(n.prefix_length)},
                                                {"subnetPrefixLength", n.prefix_length},
                                                {"dns1", n.dns1},
                                                {"dns2", n.dns2},
                                                {"dnsSuffix", n.dns_suffix},
                                                {"isEnabled", true},
                                                {"ipRanges", {{"ipRange", ranges}}}}})}}},
                {"parentNetwork", nullptr},
                {"fenceMode", n.fence_mode},
                {"retainNetInfoAcrossDeployments", false},
                {"features", nullptr},
                {"syslogServerSettings", nullptr},
                {"routerInfo", nullptr},
                {"subInterface", false},
                {"distributedInterface", false},
                {"serviceInterface", false},
                {"guestVlanAllowed", false},
                {"connected", true},
                {"dualStackNetwork", false}}},
              {"isShared", false}};
}

// The same record in the cloud API's shape: ranges sit under "values" instead of "ipRange", the
// prefix length is given without a netmask, and the data centre and organization are added as
// references. A field added to the record usually has to be placed in both builders.
Json CloudNetworkJson(State& st, const NetworkRecord& n) {
  Json ranges = Json::array();
  for (const auto& [start, end] : n.ranges) {
    ranges.push_back(Json{{"startAddress", start}, {"endAddress", end}});
  }
  auto& area = Landing(st);
  // Stays null when the network was seeded without a data centre or its id is not in the map;
  // "orgVdc" and "ownerRef" then both answer null.
  Json vdc = nullptr;
  auto it = area.vdcs.find(n.vdc);
  if (it != area.vdcs.end()) {
    vdc = Json{{"id", "urn:tarvex:vdc:" + it->second.id}, {"name", it->second.name}};
  }
  // Some values are derived. A network id starting "1b2c3d4e-" gets the backing id
  // "dvportgroup-1b2c3d4e". The fence mode "isolated", in exactly this spelling, becomes ISOLATED,
  // and any other text becomes NAT_ROUTED. The address counts are fixed at 0 and do not follow the
  // ranges.
  return Json{{"id", "urn:tarvex:network:" + n.id},
              {"name", n.name},
              {"description", ""},
              {"subnets",
               {{"values", Json::array({Json{{"gateway", n.gateway},
                                             {"prefixLength", n.prefix_length},
                                             {"dnsSuffix", n.dns_suffix},
                                             {"dnsServer1", n.dns1},
                                             {"dnsServer2", n.dns2},
                                             {"ipRanges", {{"values", ranges}}},
                                             {"enabled", true},
                                             {"totalIpCount", 0},
                                             {"usedIpCount", 0}}})}}},
              {"backingNetworkId", "dvportgroup-" + n.id.substr(0, 8)},
              {"backingNetworkType", "DV_PORTGROUP"},
              {"parentNetworkId", nullptr},
              {"networkType", n.fence_mode == "isolated" ? "ISOLATED" : "NAT_ROUTED"},
              {"orgVdc", vdc},
              {"ownerRef", vdc},
              {"orgVdcIsJuskTBacked", false},
              {"orgRef", OrgReference(st, n.org)},
              {"connection", nullptr},
              {"isDefaultNetwork", false},
              {"shared", false},
              {"enableDualSubnetNetwork", false},
              {"status", "REALIZED"},
              {"lastTaskFailureMessage", nullptr},
              {"guestVlanTaggingAllowed", false},
              {"retainNicResources", false},
              {"crossVdcNetworkId", nullptr},
              {"crossVdcNetworkLocationId", nullptr},
              {"overlayId", nullptr},
              {"totalIpCount", 0},
              {"usedIpCount", 0},
              {"routeAdvertised", false},
              {"securityGroups", nullptr},
              {"segmentProfileTemplateRef", nullptr}};
}

}  // namespace

void RegisterNetworkRoutes(Router& r) {
  r.Get(
      std::string("/api/network/") + kUuid,
      [](Call& call) {
        NetworkRecord& n = FindOr404(Landing(call.state).networks, UuidOf(call.Param(1)),
                                     "no network " + call.Param(1));
        // Comes after the lookup because the organization to check is read from the record found.
        RequireOrgAccess(call, n.org);
        call.Reply(200, LegacyNetworkJson(call.state, n));
      },
      Accepts(Media::kLegacy));
  r.Get(
      "/cloudapi/1\\.0\\.0/orgVdcNetworks/([^/]+)",
      [](Call& call) {
        std::string urn = call.Param(1);
        // rfind with position 0 tests the start of the text only. A bare UUID is thus refused with
        // 400, while a well-formed URN of an unknown network goes on to the 404 below.
        if (urn.rfind("urn:tarvex:network:", 0) != 0) Fail(400, "not a network URN: " + urn);
        NetworkRecord& n =
            FindOr404(Landing(call.state).networks, UuidOf(urn), "no network " + urn);
        RequireOrgAccess(call, n.org);
        call.Reply(200, CloudNetworkJson(call.state, n));
      },
      Accepts(Media::kCloud));

  // --- Control ---
  const RouteOptions control = kControlRoute;
  r.Post(
      "/__sim/vdcs",
      [](Call& call) {
        Json body = call.ControlBody();
        std::string name = Text(body, "name");
        // Checked before EnsureOrg is called, so a refused request does not touch the
        // organizations.
        if (name.empty()) Fail(400, "a data centre needs a name");
        Organization& org = call.state.EnsureOrg(Text(body, "org", "System"));
        // Takes org.name and not the text of the request, so the record carries the name as the
        // organization itself has it.
        VdcRecord v{NewUuid(), name, org.name, {}};
        // The key is the bare UUID; the URN prefix is added only in replies. CloudNetworkJson and
        // the network route below look data centres up by this key. Names are not compared, so
        // posting one name twice makes two data centres.
        Landing(call.state).vdcs[v.id] = v;
        call.Reply(201, Json{{"id", "urn:tarvex:vdc:" + v.id},
                             {"name", v.name},
                             {"href", call.state.base_url + "/api/vdc/" + v.id},
                             {"org", org.ToJson()}});
      },
      control);
  r.Post(
      "/__sim/networks",
      [](Call& call) {
        Json body = call.ControlBody();
        // The record is filled locally and stored in the last step, so a failed check on the way
        // leaves no partial network behind.
        NetworkRecord n;
        n.id = NewUuid();
        n.name = Text(body, "name");
        if (n.name.empty()) Fail(400, "a network needs a name");
        n.org = call.state.EnsureOrg(Text(body, "org", "System")).name;
        std::string vdc = Text(body, "vdc");
        if (!vdc.empty()) {
          // The caller may pass the URN that /__sim/vdcs answered, since UuidOf reduces it to the
          // map's key. Without "vdc" the record's field stays empty.
          if (Landing(call.state).vdcs.count(UuidOf(vdc)) == 0) Fail(404, "no data centre " + vdc);
          n.vdc = UuidOf(vdc);
        }
        n.gateway = Text(body, "gateway", "192.168.100.1");
        n.prefix_length = body.value("prefix_length", 24);
        n.dns1 = Text(body, "dns1");
        n.dns2 = Text(body, "dns2");
        n.dns_suffix = Text(body, "dns_suffix");
        n.fence_mode = Text(body, "fence_mode", "natRouted");
        if (body.contains("ranges")) {
          for (const auto& range : body["ranges"]) {
            n.ranges.emplace_back(Text(range, "start"), Text(range, "end"));
          }
        } else {
          n.ranges.emplace_back("192.168.100.10", "192.168.100.100");
        }
        Landing(call.state).networks[n.id] = n;
        call.Reply(201, Json{{"id", "urn:tarvex:network:" + n.id},
                             {"name", n.name},
                             {"href", call.state.base_url + "/api/network/" + n.id}});
      },
      control);
}

}  // namespace zandrel::sim
