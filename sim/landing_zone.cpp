// The solutions organization (the landing zone): an organization prepared for add-ons with data
// centres, networks, storage and compute policies and catalogs, described by an entity of the
// provider's type "solutions_organization" (vendor "quorix").
//
// POST /__sim/landing-zone makes it in one call: the organization, its data centres, networks
// and catalogs as records of the landing-zone areas (so the network and catalog APIs serve
// them), the entity type when the server lacks it, and the entity, resolved. A second call
// replaces the entity. DELETE /__sim/landing-zone[?typeVersion=V] removes the entity (the
// records stay).
#include "landing.hpp"
#include "modules.hpp"
#include "rde.hpp"
#include "rights.hpp"

namespace zandrel::sim {
namespace {

// These three identify the organization's type. Vendor and nss go into the type's URN, its fields,
// its rights and the entity's id, so a change here moves all of them together.
constexpr const char* kVendor = "quorix";
constexpr const char* kNss = "solutions_organization";
constexpr const char* kTypeName = "Solutions Organization";

// Version "1.0.0" gives "urn:tarvex:type:quorix:solutions_organization:1.0.0". Seeding and
// deleting both build the id here, so they address the same type for the same version. The leading
// std::string is needed because two character pointers cannot be added.
std::string TypeId(const std::string& version) {
  return std::string("urn:tarvex:type:") + kVendor + ":" + kNss + ":" + version;
}

// The schema the provider's type holds for the landing-zone record.
Json OrganizationSchema() {
  // A data centre must satisfy both parts of the allOf, so it inherits the required id and name
  // from Resource. Resource has to stay open to additional properties: each part sees the whole
  // data centre, and a closed Resource would refuse "networks" and the policy lists.
  return Json::parse(R"({
    "$schema": "http://json-schema.org/draft-07/schema#",
    "type": "object",
    "properties": {
      "id": {"type": "string", "minLength": 1},
      "name": {"type": "string", "minLength": 1},
      "vdcs": {"type": "array", "items": {"$ref": "#/$defs/DataCenter"}},
      "catalogs": {"type": "array", "items": {"$ref": "#/$defs/Resource"}}
    },
    "required": ["id", "name"],
    "additionalProperties": true,
    "$defs": {
      "Resource": {
        "type": "object",
        "properties": {
          "id": {"type": "string", "minLength": 1},
          "name": {"type": "string"},
          "capabilities": {"type": "array", "items": {"type": "string"}},
          "isDefault": {"type": "boolean"}
        },
        "required": ["id", "name"],
        "additionalProperties": true
      },
      "DataCenter": {
        "allOf": [
          {"$ref": "#/$defs/Resource"},
          {
            "type": "object",
            "properties": {
              "networks": {"type": "array", "items": {"$ref": "#/$defs/Resource"}},
              "storagePolicies": {"type": "array", "items": {"$ref": "#/$defs/Resource"}},
              "computePolicies": {"type": "array", "items": {"$ref": "#/$defs/Resource"}},
              "networkManagerId": {"type": "string"}
            }
          }
        ]
      }
    }
  })");
}

// The payloads the network manager takes: a traffic policy and a network service. The entities
// name the manager they are meant for.
Json NetworkPolicySchema() {
  // Closed at both levels, unlike the organization's schema: a member not listed here makes the
  // payload invalid. Only networkManagerId is required, and it must not be empty.
  return Json::parse(R"({
    "$schema": "http://json-schema.org/draft-07/schema#",
    "type": "object",
    "properties": {
      "networkManagerId": {"type": "string", "minLength": 1},
      "type": {"type": "string"},
      "sources": {"type": "array", "items": {"type": "string"}},
      "destinations": {"type": "array", "items": {"type": "string"}},
      "services": {"type": "array", "items": {
        "type": "object",
        "properties": {
          "type": {"type": "string"},
          "protocol": {"type": "string"},
          "sourcePort": {"type": "integer", "minimum": 0, "maximum": 65535},
          "targetPort": {"type": "integer", "minimum": 0, "maximum": 65535}
        },
        "additionalProperties": false
      }}
    },
    "required": ["networkManagerId"],
    "additionalProperties": false
  })");
}
Json ServiceSchema() {
  // Closed like the policy schema, but each binding must also give its port. The bounds are
  // inclusive, so 0 and 65535 both pass.
  return Json::parse(R"({
    "$schema": "http://json-schema.org/draft-07/schema#",
    "type": "object",
    "properties": {
      "networkManagerId": {"type": "string", "minLength": 1},
      "privateIp": {"type": "string"},
      "firewallStrategy": {"type": "string"},
      "bindings": {"type": "array", "items": {
        "type": "object",
        "properties": {
          "port": {"type": "integer", "minimum": 0, "maximum": 65535},
          "targetPort": {"type": "integer", "minimum": 0, "maximum": 65535},
          "protocol": {"type": "string"},
          "type": {"type": "string"}
        },
        "required": ["port"],
        "additionalProperties": false
      }}
    },
    "required": ["networkManagerId"],
    "additionalProperties": false
  })");
}

// Makes the network manager's entity type `nss` of that version when missing.
void SeedNetworkManagerType(State& st, const std::string& nss, const std::string& name,
                            const std::string& version, Json schema) {
  // The id repeats the vendor, nss and version of the separate fields, so all four must be built
  // from the same values. The schema is moved in, which leaves the parameter unusable afterwards.
  SeedEntityType(st,
                 Json{{"id", std::string("urn:tarvex:type:") + kVendor + ":" + nss + ":" + version},
                      {"name", name},
                      {"description", name + "."},
                      {"nss", nss},
                      {"vendor", kVendor},
                      {"version", version},
                      {"inheritedVersion", nullptr},
                      {"externalId", nullptr},
                      {"schema", std::move(schema)},
                      {"interfaces", Json::array()},
                      {"hooks", nullptr},
                      {"readonly", false}});
  // The rights are asked for by vendor, nss and name without the version, so seeding a second
  // version makes this call again with the same arguments.
  CreateEntityTypeRights(st, kVendor, nss, name);
}

// The resource fields of a landing-zone record: {"id", "name", "capabilities", "isDefault"}.
Json ResourceFields(const std::string& id, const Json& spec) {
  // A missing list becomes an empty one. An explicit null is returned as it is and fails the array
  // check, so it answers 400. The spec must already be known to be an object, which the callers
  // ensure through RequireName.
  Json capabilities = spec.value("capabilities", Json::array());
  if (!capabilities.is_array()) Fail(400, "capabilities must be a list of texts");
  for (const auto& c : capabilities) {
    if (!c.is_string()) Fail(400, "capabilities must be a list of texts");
  }
  return Json{{"id", id},
              {"name", Text(spec, "name")},
              {"capabilities", capabilities},
              {"isDefault", spec.value("isDefault", false)}};
}

// The object check comes first so that Text is asked for a member only of an object. The text in
// `what` starts the error, as in "a network needs a name", so callers pass it with its article.
const Json& RequireName(const Json& spec, const char* what) {
  if (!spec.is_object() || Text(spec, "name").empty())
    Fail(400, std::string(what) + " needs a name");
  return spec;
}

// The fallback serves only an absent key: an explicit [] stays empty, and an explicit null fails
// with 400. The list is returned by value, so a range-for directly over the call keeps it alive
// for the whole loop.
Json List(const Json& body, const char* key, Json fallback) {
  Json list = body.contains(key) ? body[key] : std::move(fallback);
  if (!list.is_array()) Fail(400, std::string(key) + " must be a list");
  return list;
}

// What a body without "vdcs" or "catalogs" gets: one of each, flagged default, with one
// network, one storage policy and one compute policy.
Json DefaultVdcs() {
  // Without a "networkManager" member, this data centre also gets a network manager in MakeVdc.
  return Json::parse(R"([{"name": "solutions-vdc", "isDefault": true,
    "networks": [{"name": "solutions-network", "isDefault": true}],
    "storagePolicies": [{"name": "solutions-storage", "isDefault": true}],
    "computePolicies": [{"name": "solutions-compute", "isDefault": true}]}])");
}
Json DefaultCatalogs() {
  return Json::parse(R"([{"name": "solutions-catalog", "isDefault": true}])");
}

// Stores the network's record under its bare UUID and returns the resource fields for the entity,
// where the same UUID carries a URN prefix. The addresses live only in the record.
Json MakeNetwork(State& st, const Json& spec, const std::string& org, const std::string& vdc) {
  RequireName(spec, "a network");
  auto& area = Landing(st);
  NetworkRecord n;
  n.id = NewUuid();
  n.name = Text(spec, "name");
  n.org = org;
  n.vdc = vdc;
  // Each network gets a subnet of its own unless one is given.
  int subnet = 100 + static_cast<int>(area.networks.size() % 100);
  std::string base = "192.168." + std::to_string(subnet) + ".";
  n.gateway = base + "1";
  n.prefix_length = 24;
  n.ranges.emplace_back(base + "10", base + "100");
  // A subnet of another size, or no address pool.
  if (spec.contains("prefixLength")) {
    const Json& length = spec["prefixLength"];
    // The type is tested before the value is read as an int; 24.0 is a floating-point number in
    // JSON terms and is refused. A given length replaces only the 24 set above, while the gateway
    // and the default pool stay as they are.
    if (!length.is_number_integer() || length.get<int>() < 0 || length.get<int>() > 32) {
      Fail(400, "a network's prefixLength is an integer from 0 to 32");
    }
    n.prefix_length = length.get<int>();
  }
  if (spec.contains("ranges")) {
    // Given ranges replace the default pool instead of adding to it, so "ranges": [] leaves a
    // network without a pool.
    n.ranges.clear();
    for (const auto& range : List(spec, "ranges", Json::array())) {
      n.ranges.emplace_back(Text(range, "start"), Text(range, "end"));
    }
  }
  area.networks[n.id] = n;
  return ResourceFields("urn:tarvex:network:" + n.id, spec);
}

// Makes only resource fields, each with a fresh UUID behind the prefix, and stores no record.
// MakeVdc notes the storage policies' UUIDs in its data centre; compute policies appear in the
// entity alone.
Json MakePolicies(const Json& specs, const char* what, const std::string& urn_prefix) {
  Json out = Json::array();
  for (const auto& spec : specs) {
    RequireName(spec, what);
    out.push_back(ResourceFields(urn_prefix + NewUuid(), spec));
  }
  return out;
}

Json MakeVdc(State& st, const Json& spec, const std::string& org) {
  RequireName(spec, "a data centre");
  VdcRecord v{NewUuid(), Text(spec, "name"), org, {}};
  // The map holds a copy of v. Whatever is added later, such as the storage policies below, must
  // go to the record in the map, because a change to v would be lost.
  Landing(st).vdcs[v.id] = v;
  Json dc = ResourceFields("urn:tarvex:vdc:" + v.id, spec);
  Json networks = Json::array();
  for (const auto& n : List(spec, "networks", Json::array())) {
    networks.push_back(MakeNetwork(st, n, org, v.id));
  }
  dc["networks"] = networks;
  dc["storagePolicies"] = MakePolicies(List(spec, "storagePolicies", Json::array()),
                                       "a storage policy", "urn:tarvex:vdcstoragePolicy:");
  // The entity keeps full URNs while the record lists bare UUIDs, so UuidOf cuts each id to its
  // last 36 characters.
  for (const auto& policy : dc["storagePolicies"]) {
    Landing(st).vdcs[v.id].storage_policies.push_back(UuidOf(Text(policy, "id")));
  }
  dc["computePolicies"] = MakePolicies(List(spec, "computePolicies", Json::array()),
                                       "a compute policy", "urn:tarvex:vdcComputePolicy:");
  std::string manager;
  // A data centre gets a manager unless the spec says "networkManager": false. Then the id stays
  // an empty text, which the schema accepts because networkManagerId has no minimum length there.
  if (spec.value("networkManager", true)) {
    manager = "urn:tarvex:networkManager:" + NewUuid();
    Landing(st).network_managers[manager] = Text(dc, "id");
  }
  dc["networkManagerId"] = manager;
  return dc;
}

// Stores an empty catalog at version 1. The description goes to the record only, since
// ResourceFields does not copy it to the entity.
Json MakeCatalog(State& st, const Json& spec, const std::string& org) {
  RequireName(spec, "a catalog");
  CatalogRecord c;
  c.id = NewUuid();
  c.name = Text(spec, "name");
  c.org = org;
  c.description = Text(spec, "description");
  Landing(st).catalogs[c.id] = c;
  return ResourceFields("urn:tarvex:catalog:" + c.id, spec);
}

// {"org" = "solutions", "typeVersion" = "1.0.0", "vdcs": [...], "catalogs": [...]}; see the
// README for the members of data centres and resources.
void SeedLandingZone(Call& call) {
  // Records come first, since their new ids fill the entity's content; then the types and their
  // rights, and last the entity that names its type.
  Json body = call.ControlBody();
  if (!body.is_object()) Fail(400, "the body must be a JSON object");
  State& st = call.state;
  Organization& org = st.EnsureOrg(Text(body, "org", "solutions"));
  std::string version = Text(body, "typeVersion", "1.0.0");

  Json record = {{"id", org.Urn()}, {"name", org.name}};
  Json vdcs = Json::array();
  // The defaults apply to each key separately: a body with only "catalogs" still gets the default
  // data centre, while "vdcs": [] makes an organization without one.
  for (const auto& spec : List(body, "vdcs", DefaultVdcs())) {
    vdcs.push_back(MakeVdc(st, spec, org.name));
  }
  Json catalogs = Json::array();
  for (const auto& spec : List(body, "catalogs", DefaultCatalogs())) {
    catalogs.push_back(MakeCatalog(st, spec, org.name));
  }
  record["vdcs"] = vdcs;
  record["catalogs"] = catalogs;

  SeedEntityType(st, Json{{"id", TypeId(version)},
                          {"name", kTypeName},
                          {"description", "Solutions Organization."},
                          {"nss", kNss},
                          {"vendor", kVendor},
                          {"version", version},
                          {"inheritedVersion", nullptr},
                          {"externalId", nullptr},
                          {"schema", OrganizationSchema()},
                          {"interfaces", Json::array()},
                          {"hooks", nullptr},
                          {"readonly", false}});
  CreateEntityTypeRights(st, kVendor, kNss, kTypeName);
  // Both network manager types take the version of the organization's type, so one typeVersion in
  // the body selects all three.
  SeedNetworkManagerType(st, "network_policy", "Network Policy", version, NetworkPolicySchema());
  SeedNetworkManagerType(st, "service", "Network Service", version, ServiceSchema());
  // Has to run before SeedEntity, or the new entity would be removed with the old ones. Only this
  // version's type id is passed: seeding "1.1.0" does not ask for the removal of an entity of
  // "1.0.0".
  RemoveEntitiesOfType(st, TypeId(version));
  Json seeded = SeedEntity(st, Json{{"id", "urn:tarvex:entity:" + std::string(kVendor) + ":" +
                                               kNss + ":" + version + ":" + NewUuid()},
                                    {"entityType", TypeId(version)},
                                    {"name", org.name},
                                    {"entity", record},
                                    {"state", "RESOLVED"}});
  // Added after seeding, to a local value, so "organization" shows up in the reply but not in the
  // stored entity.
  seeded["organization"] = record;
  call.Reply(201, seeded);
}

}  // namespace

void RegisterLandingZoneRoutes(Router& r) {
  const RouteOptions control = kControlRoute;
  r.Post("/__sim/landing-zone", SeedLandingZone, control);
  r.Delete(
      "/__sim/landing-zone",
      [](Call& call) {
        // The same default as in SeedLandingZone, so a POST and a DELETE that both omit the
        // version meet on one type. The two network manager types are not touched here.
        std::string version = call.HasQuery("typeVersion") ? call.Query("typeVersion") : "1.0.0";
        RemoveEntitiesOfType(call.state, TypeId(version));
        call.ReplyEmpty(204);
      },
      control);
}

}  // namespace zandrel::sim
