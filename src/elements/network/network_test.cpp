// The network-policy and service kinds against the simulator, through the element dispatch over
// a real instance entity and transaction-log entry. Both kinds run the same cases.
#include "elements/network/network.hpp"
#include "elements/elements.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elements/networkpolicy/networkpolicy.hpp"
#include "elements/service/service.hpp"
#include "osn/rde/entity.hpp"
#include "solution/org/entity_spec.hpp"
#include "tests/support/element_kind_fixture.hpp"

namespace zandrel::elements::network {
namespace {

using json::Json;
using osn::testing::ErrorOf;
using ::testing::HasSubstr;
using ::testing::Not;
using tests::support::SimJson;

// One row of the table that the tests loop over. Specs leave out "vdc" and payloads leave out
// "networkManagerId" because both values are known only once the landing zone is seeded.
struct KindCase {
  const char* type;      // manifest type
  const char* nss;       // entity namespace
  const char* noun;      // in the "already exist" message
  Json full_spec;        // without "vdc"
  Json full_payload;     // without "networkManagerId"
  Json minimal_spec;     // without "vdc"
  Json minimal_payload;  // without "networkManagerId"
  // Goes into an entity directly, next to the manager id, without passing through the kind's own
  // spec handling.
  Json bad_spec;         // a payload the manager's schema refuses
};

// The full policy spec sets "sourcePort" to 0 and its expected payload lacks that key, which
// checks that a zero port is left out. The second service binding sets only "port", and its
// payload must hold only "port" as well.
const std::vector<KindCase>& Cases() {
  static const std::vector<KindCase> cases = {
      {"network-policy", "network_policy", "policy",
       Json{{"type", "allow"},
            {"sources", {"10.0.0.0/24"}},
            {"destinations", {"app"}},
            {"services",
             {{{"type", "tcp"}, {"protocol", "TCP"}, {"sourcePort", 0}, {"targetPort", 443}}}}},
       Json{{"type", "allow"},
            {"sources", {"10.0.0.0/24"}},
            {"destinations", {"app"}},
            {"services", {{{"type", "tcp"}, {"protocol", "TCP"}, {"targetPort", 443}}}}},
       Json{{"type", "deny"}}, Json{{"type", "deny"}},
       Json{{"type", "allow"}, {"services", {{{"targetPort", 70000}}}}}},
      {"service", "service", "service",
       Json{{"privateIp", "10.0.0.5"},
            {"firewallStrategy", "strict"},
            {"bindings",
             {{{"port", 8443}, {"targetPort", 443}, {"protocol", "TCP"}, {"type", "https"}},
              {{"port", 22}}}}},
       Json{{"privateIp", "10.0.0.5"},
            {"firewallStrategy", "strict"},
            {"bindings",
             {{{"port", 8443}, {"targetPort", 443}, {"protocol", "TCP"}, {"type", "https"}},
              {{"port", 22}}}}},
       Json::object(), Json::object(), Json{{"bindings", {{{"port", -1}}}}}},
  };
  return cases;
}

// Seeds a landing zone in the simulator and runs element operations against it as a real run
// would, with an instance record and a transaction-log entry that the tests replace through
// `NewInstance` and `NewLogEntry`.
class NetworkKindTest : public tests::support::ElementKindTest {
 protected:
  void SetUp() override {
    ElementKindTest::SetUp();
    RegisterAll();
    // A data centre with a network manager and one without.
    SeedZone("1.0.0");
  }

  // Only the id and name are taken from the simulator's answer; the full organization is then read
  // back through the client, so the tests use the same entity and type version that the code under
  // test sees.
  void SeedZone(const std::string& version) {
    SimJson zone = Control().Post(
        "/__sim/landing-zone",
        SimJson{{"typeVersion", version},
                {"vdcs", {{{"name", "managed"}}, {{"name", "bare"}, {"networkManager", false}}}}});
    landing_zone_.id = zone["organization"]["id"];
    landing_zone_.name = zone["organization"]["name"];
    auto types = solution::org::EntitySpec().GetRemoteTypes(client_);
    for (auto& type : types) {
      // The client may list several versions of the type, and only the one just seeded holds the
      // wanted zone.
      if (type.VersionText() != version) continue;
      auto found = type.FindEntities("");
      ASSERT_EQ(found.size(), 1u);
      zone_entity_ = std::make_shared<element::OrganizationEntity>(std::move(found.front()));
      landing_zone_ = zone_entity_->Object();
    }
    ASSERT_TRUE(zone_entity_);
    // The indexes follow the order of "vdcs" in the request above: "managed" first, then "bare",
    // which has no network manager.
    managed_ = landing_zone_.data_centers.at(0);
    bare_ = landing_zone_.data_centers.at(1);
  }

  // Vendor, name and version give the prefix "acme.app-1.0.0" and the element is called "net";
  // `EntityName` below spells out the same parts and must change with them.
  std::shared_ptr<const solution::Manifest> ManifestWith(const KindCase& c, Json spec) {
    auto manifest = std::make_shared<solution::Manifest>();
    manifest->vendor = "acme";
    manifest->name = "app";
    manifest->version = "1.0.0";
    manifest->elements.push_back(solution::Element{"net", c.type, "", std::move(spec), {}});
    return manifest;
  }
  // Puts "vdc" first and copies the spec's keys after it, so an empty spec gives an object with
  // "vdc" alone.
  Json WithVdc(Json spec, const std::string& vdc) {
    Json out = {{"vdc", vdc}};
    for (auto& [k, v] : spec.items()) out[k] = v;
    return out;
  }

  // Goes through the registered handler of the manifest type rather than calling the kind's
  // functions, so the reading of the spec is tested too.
  void Run(element::Operation op, const KindCase& c, const Json& spec,
           bool with_landing_zone = true) {
    auto manifest = ManifestWith(c, spec);
    element::Context ctx = ContextFor("net", manifest, with_landing_zone);
    if (with_landing_zone) {
      // The two are set together because creation needs both: the organization for the data centre
      // and its manager id, the entity instance for the version in the entity type.
      ctx.organization = landing_zone_;
      ctx.organization_entity_instance = zone_entity_;
    }
    element::GetManifestType(c.type)->Run(op, ctx);
  }
  void Create(const KindCase& c, const Json& spec = Json::object()) {
    Run(element::Operation::kCreate, c, WithVdc(spec, managed_.id));
  }
  void Remove(const KindCase& c) { Run(element::Operation::kRemove, c, WithVdc({}, managed_.id)); }

  // Built by hand instead of calling the function under test, so a change of the naming scheme
  // shows up as a failure.
  std::string EntityName() const { return "acme.app-1.0.0-" + record_->name + "-net"; }
  // The stored entities of the kind's type, any version.
  std::vector<SimJson> Entities(const KindCase& c) {
    std::vector<SimJson> out;
    SimJson state = Control().State();
    for (const auto& e : state["rde"]["entities"]) {
      // The colons on both sides make the namespace match as a whole segment, as in ":service:",
      // and leave the version after it open.
      if (std::string(e["entityType"]).find(std::string(":") + c.nss + ":") != std::string::npos)
        out.push_back(e);
    }
    return out;
  }
  // With the default count of 1 only the next matching request fails, so a repeated operation gets
  // through.
  void AddFault(const std::string& method, const std::string& path, int status, int count = 1) {
    Control().AddFault({{"method", method}, {"path", path}, {"status", status}, {"count", count}});
  }

  std::shared_ptr<element::OrganizationEntity> zone_entity_;
  solution::org::DataCenter managed_;
  solution::org::DataCenter bare_;
};

TEST_F(NetworkKindTest, CreateSendsThePayloadWithOptionalKeysLeftOut) {
  for (const auto& c : Cases()) {
    for (bool full : {true, false}) {
      SCOPED_TRACE(std::string(c.type) + (full ? " full" : " minimal"));
      // A fresh instance has another name and therefore another entity name, which keeps the full
      // and the minimal round from colliding.
      NewInstance();
      NewLogEntry("create/element/net");
      Create(c, full ? c.full_spec : c.minimal_spec);

      Json expected = {{"networkManagerId", managed_.network_manager_id}};
      for (auto& [k, v] : (full ? c.full_payload : c.minimal_payload).items()) expected[k] = v;
      SimJson stored;
      // Entities of the earlier round are still stored, so the right one is picked by its name.
      for (const auto& e : Entities(c)) {
        if (e["name"] == EntityName()) stored = e;
      }
      ASSERT_TRUE(stored.is_object());
      EXPECT_EQ(stored["entityType"], std::string("urn:tarvex:type:quorix:") + c.nss + ":1.0.0");
      // Nothing extra, nothing missing.
      EXPECT_EQ(nlohmann::json::parse(stored["entity"].dump()),
                nlohmann::json::parse(expected.dump()));
      // The transaction log must hold the same payload under the entity's name, since a re-run
      // recognises its entity by that key. Parsing both sides again into the library's default
      // type makes the comparison independent of key order.
      EXPECT_EQ(nlohmann::json::parse(StoredLogData()[EntityName()].dump()),
                nlohmann::json::parse(expected.dump()));

      instance::Instance record = StoredInstance();
      ASSERT_EQ(record.resources.size(), 1u);
      EXPECT_EQ(record.resources[0]->ref, stored["id"]);
      EXPECT_EQ(record.resources[0]->name, EntityName());
      // Created by this element, so the record must not be marked as external.
      EXPECT_FALSE(record.resources[0]->external);

      // The network manager lists it, and its payload passes the manager's schema.
      bool listed = false;
      SimJson state = Control().State();
      // Checks the link from the manager's side as well: some manager has to list the stored id.
      for (const auto& m : state["networkManagers"]) {
        for (const auto& id : m["entities"]) listed = listed || id == stored["id"];
      }
      EXPECT_TRUE(listed);
      EXPECT_EQ(osn::rde::ResolveEntity(*client_, stored["id"]).state, osn::rde::kStateResolved);
    }
  }
}

// Covers the three ways in which no manager id can be found. In each of them creation has to stop
// before it notes or sends anything.
TEST_F(NetworkKindTest, CreateRefusesMissingDataCentresAndManagers) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.type);
    NewInstance();
    NewLogEntry("create/element/net");
    EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kCreate, c, WithVdc({}, "urn:none")); }),
              "VDC 'urn:none' does not exist");
    // Without a landing zone the message is the same as for an unknown data centre, because
    // creation checks for the organization before it asks for the type version.
    EXPECT_EQ(
        ErrorOf([&] { Run(element::Operation::kCreate, c, WithVdc({}, managed_.id), false); }),
        "VDC '" + managed_.id + "' does not exist");
    EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kCreate, c, WithVdc({}, bare_.id)); }),
              "VDC '" + bare_.id + "' does not have a network manager");
    // Both checks cover all three attempts together: no entity was sent and no record was left
    // behind.
    EXPECT_TRUE(Entities(c).empty());
    EXPECT_TRUE(StoredInstance().resources.empty());
  }
}

// The manifest stays at version "1.0.0" while the zone moves to "1.1.0", so the expected type can
// only have taken its version from the landing zone.
TEST_F(NetworkKindTest, TypeVersionFollowsTheLandingZone) {
  client_ = Connect();  // a new run: the former one saw the landing zone's first version only
  // Seeding again also replaces `managed_`, so the creations below name a data centre of the new
  // zone.
  SeedZone("1.1.0");
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.type);
    NewInstance();
    NewLogEntry("create/element/net");
    Create(c, c.minimal_spec);
    auto entities = Entities(c);
    ASSERT_EQ(entities.size(), 1u);
    EXPECT_EQ(entities[0]["entityType"], std::string("urn:tarvex:type:quorix:") + c.nss + ":1.1.0");
  }
}

// Walks through the ownership rules of creation: an entity that was sent but not recorded, a plain
// repeat, a foreign transaction and a second instance.
TEST_F(NetworkKindTest, ReRunsAdoptAndOtherOwnersAreRefused) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.type);
    // Faults are kept by the simulator across the loop, so one left from the former kind could hit
    // this round.
    Control().ClearFaults();
    NewInstance();
    NewLogEntry("create/element/net");
    // The instance save that records the entity is lost: the entity exists, unrecorded.
    AddFault("PUT", "/cloudapi/1.0.0/entities/" + entity_->Identifier(), 400);
    // The entity is sent first and the save of its record fails after that, so the error reaches
    // the caller while the entity already exists.
    EXPECT_THAT(ErrorOf([&] { Create(c, c.minimal_spec); }), HasSubstr("400"));
    ASSERT_EQ(Entities(c).size(), 1u);
    EXPECT_TRUE(StoredInstance().resources.empty());
    record_->resources.clear();  // as the next attempt loads it

    // The re-run of the same transaction adopts it and records it; a third run changes nothing.
    Control().ClearJournal();
    // With the records cleared, this run can prove ownership only by the name noted in the
    // transaction. The run after it also finds the record that this one has written.
    Create(c, c.minimal_spec);
    Create(c, c.minimal_spec);
    ASSERT_EQ(Entities(c).size(), 1u);
    instance::Instance record = StoredInstance();
    ASSERT_EQ(record.resources.size(), 1u);
    EXPECT_EQ(record.resources[0]->ref, Entities(c)[0]["id"]);
    // The journal was cleared after the first attempt, so a count of zero shows that neither
    // re-run sent a creation.
    EXPECT_EQ(Count("POST", "/cloudapi/1.0.0/entityTypes/.*"), 0u);
    // Only the exact name was asked for.
    auto finds = Requests("GET", "/cloudapi/1.0.0/entities/types/.*");
    ASSERT_FALSE(finds.empty());
    EXPECT_THAT(finds[0]["query"].dump(), HasSubstr(EntityName()));

    // Another transaction of the same instance finds a name that is not its own.
    std::string first = record_->name;
    // The new log entry has no note of the name and the cleared records no longer hold the id, so
    // both proofs of ownership are missing and creation must refuse.
    NewLogEntry("create/element/net-again");
    record_->resources.clear();
    EXPECT_EQ(ErrorOf([&] { Create(c, c.minimal_spec); }),
              std::string("network manager ") + c.noun + " " + EntityName() + " already exist");

    // A second instance gets entities of its own.
    NewInstance();
    NewLogEntry("create/element/net");
    Create(c, c.minimal_spec);
    // One entity for each instance: the adopted one and the new one, which has a different name
    // because the instance name is part of it.
    EXPECT_EQ(Entities(c).size(), 2u);
    EXPECT_NE(record_->name, first);
  }
}

// The steps build on each other: the entity has to survive the first two removals so that the
// third can delete it.
TEST_F(NetworkKindTest, RemoveDeletesResolvingFirstAndFallsBackToNoHooks) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.type);
    NewInstance();
    NewLogEntry("create/element/net");
    Create(c, c.minimal_spec);
    std::string id = StoredInstance().resources.at(0)->ref;
    EXPECT_EQ(Control().Get("/__sim/rde/entities/" + id)["record"]["state"], "PRE_CREATED");

    // A read refused with 403 ends Remove and keeps the record.
    AddFault("GET", "/cloudapi/1.0.0/entities/" + id, 403);
    // Only a 404 counts as an entity that is gone. Dropping the record on a 403 would leave the
    // entity behind with nothing pointing to it.
    EXPECT_THAT(ErrorOf([&] { Remove(c); }), HasSubstr("403"));
    EXPECT_EQ(StoredInstance().resources.size(), 1u);

    // Both deletions fail: Remove fails and keeps the record.
    Control().Post("/__sim/rde/task-rules",
                   {{"operation", "delete"},
                    {"entity", id},
                    {"count", 2},
                    {"script", {{{"status", "error"}, {"error", "hook failed"}}}}});
    // Cleared so that the count of resolve requests below covers just this removal.
    Control().ClearJournal();
    // The rule's count of 2 uses up both the hooked and the plain deletion, so the second error is
    // the one that comes out.
    EXPECT_THAT(ErrorOf([&] { Remove(c); }), HasSubstr("hook failed"));
    EXPECT_EQ(StoredInstance().resources.size(), 1u);
    // The entity left "PRE_CREATED" was resolved first.
    EXPECT_EQ(Count("POST", "/cloudapi/1.0.0/entities/" + id + "/resolve"), 1u);
    // The failed deletions do not undo the resolve, which is why the next removal has no reason to
    // send another.
    EXPECT_EQ(Control().Get("/__sim/rde/entities/" + id)["record"]["state"], "RESOLVED");

    // The hooked deletion fails, the plain one goes through; the entity was resolved first.
    Control().ClearJournal();
    // No count is given here, and only the hooked deletion is hit, which leaves the plain one to
    // succeed.
    Control().Post("/__sim/rde/task-rules",
                   {{"operation", "delete"},
                    {"entity", id},
                    {"script", {{{"status", "error"}, {"error", "hook failed"}}}}});
    Remove(c);
    EXPECT_TRUE(Entities(c).empty());
    EXPECT_TRUE(StoredInstance().resources.empty());
    auto calls = Requests("", "/cloudapi/1.0.0/entities/" + id + ".*");
    std::vector<std::string> seen;
    for (const auto& r : calls) {
      // Reads are skipped, so the list holds only requests that change something: the two
      // deletions, in the order sent.
      if (r["method"] == "GET") continue;
      seen.push_back(std::string(r["method"]) + " " + std::string(r["path"]) + " " +
                     r["query"].dump());
    }
    ASSERT_EQ(seen.size(), 2u) << ::testing::PrintToString(seen);
    EXPECT_THAT(seen[0], HasSubstr("invokeHooks=true"));
    EXPECT_THAT(seen[1], Not(HasSubstr("invokeHooks=true")));

    // An entity someone else deleted only drops its record.
    NewInstance();
    NewLogEntry("create/element/net");
    Create(c, c.minimal_spec);
    std::string gone = StoredInstance().resources.at(0)->ref;
    osn::rde::ResolveEntity(*client_, gone);
    // Deletes behind the instance's back. The record still names the id, and the removal that
    // follows gets a 404 when it reads the entity.
    osn::rde::DeleteEntity(*client_, gone, false);
    Remove(c);
    EXPECT_TRUE(StoredInstance().resources.empty());
  }
}

// The upgrade throws before it touches anything, so rollback and commit may do nothing and the
// record from the creation must still be there afterwards.
TEST_F(NetworkKindTest, UpgradeIsNotImplementedAndRollbackHasNothingToUndo) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.type);
    NewInstance();
    NewLogEntry("create/element/net");
    Create(c, c.minimal_spec);
    // The upgrade gets a log entry of its own, separate from that of the creation.
    NewLogEntry("upgrade/element/net");
    Json spec = WithVdc(c.minimal_spec, managed_.id);
    EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kUpgrade, c, spec); }), "not implemented");
    Run(element::Operation::kRollbackUpgrade, c, spec);
    Run(element::Operation::kCommitUpgrade, c, spec);
    EXPECT_EQ(StoredInstance().resources.size(), 1u);
    Remove(c);
  }
}

// The simulator's network manager: entities must name a manager of a landing-zone data centre,
// and payloads out of its schema fail at resolve.
TEST_F(NetworkKindTest, SimulatorKeepsTheManagersRules) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.type);
    osn::rde::Entity<Json> entity;
    entity.name = std::string("stray-") + c.nss;
    entity.entity_type = std::string("urn:tarvex:type:quorix:") + c.nss + ":1.0.0";
    entity.entity = Json{{"networkManagerId", "urn:tarvex:networkManager:nobody"}};
    // An unknown manager id is refused at creation, before anything is stored.
    EXPECT_THAT(ErrorOf([&] { osn::rde::CreateEntity(*client_, entity); }), HasSubstr("400"));

    // A real manager id now gets the entity past creation, so a failure can only come from the
    // payload: a target port of 70000, above the TCP limit of 65535, or a port of -1.
    Json bad = {{"networkManagerId", managed_.network_manager_id}};
    for (auto& [k, v] : c.bad_spec.items()) bad[k] = v;
    entity.entity = bad;
    osn::rde::CreateEntity(*client_, entity);
    // The bad payload is stored without complaint and shows only in the state after resolving;
    // that state is returned and not thrown as an error.
    EXPECT_EQ(osn::rde::ResolveEntity(*client_, entity.id).state, osn::rde::kStateResolutionError);
  }
}

}  // namespace
}  // namespace zandrel::elements::network
