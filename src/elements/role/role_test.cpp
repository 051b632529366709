// The role kind against the simulator: every operation runs through the element dispatch, on a
// context over a real instance entity and a real transaction-log entry.
#include "elements/role/role.hpp"
#include "elements/elements.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "elements/element/transaction_log.hpp"
#include "elements/element/type.hpp"
#include "entity/entity.hpp"
#include "instance/instance.hpp"
#include "instance/records_test_fixture.hpp"
#include "instance/resource_store.hpp"
#include "instance/saga/saga.hpp"
#include "logging/logging.hpp"
#include "osn/request.hpp"
#include "osn/right/right.hpp"
#include "osn/role/role.hpp"

namespace zandrel::elements::role {
namespace {

using json::Json;
using osn::testing::ErrorOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using tests::support::SimJson;
using InstanceEntity = entity::Entity<instance::Instance>;

enum class Where { kGlobal, kSystem, kTenant };

std::string WhereName(Where w) {
  switch (w) {
    case Where::kGlobal:
      return "global";
    case Where::kSystem:
      return "system";
    case Where::kTenant:
      return "tenant";
  }
  return "";
}

// What the instance engine gives one element operation.
struct Operation {
  // The context's instance pointer refers to this same object, so a test may change the record
  // (its scope, for instance) after the context was built and the operation still sees it.
  std::shared_ptr<instance::Instance> record;
  std::shared_ptr<InstanceEntity> entity;
  instance::saga::TransactionPtr transaction;
  instance::saga::LogPtr log;
  element::Context ctx;
};

// Tests drive the handlers through Run and then compare three views: the simulator's state, its
// journal of requests, and the instance record and transaction data as stored on the server.
class RoleKindTest : public instance::testing::RecordSimTest {
 protected:
  static void SetUpTestSuite() {
    RecordSimTest::SetUpTestSuite();
    // The flag outlives the suite's set-up, so running the suite again in one process does not
    // register the element kinds twice. The two organizations are the tenants that the publication
    // cases name.
    static std::once_flag once;
    std::call_once(once, [] { RegisterAll(); });
    Control().Post("/__sim/orgs", {{"name", "t1"}});
    Control().Post("/__sim/orgs", {{"name", "t2"}});
  }

  void SetUp() override {
    RecordSimTest::SetUp();
    logging::Configuration config;
    // Both log streams end in log_, which lets the tests check warnings by their text.
    config.out = &log_;
    config.err = &log_;
    logging::Configure(config);
    Realize(instance::saga::EntitySpec(), client_);
    instance_type_ = instance::EntitySpec().GetLocalType(client_);
    instance_type_->Realize();
    auto lz = Control().Post("/__sim/landing-zone", {{"org", "solutions"}});
    // The landing zone passes through text, from the simulator's JSON to the program's own type.
    json::FromJson(Json::parse(lz["record"]["entity"].dump()), landing_zone_);
    // The counter is static, so names differ between tests of one process and a role left behind
    // by one test is not found by name in another.
    name_ = "Add-on Role " + std::to_string(++counter_);
  }
  void TearDown() override {
    // The configuration set up above points at the member log_, so logging must be turned away
    // from it before the fixture is destroyed.
    logging::Configure(logging::Configuration{});
    RecordSimTest::TearDown();
  }

  // A resolved instance entity of its own, with a transaction holding one running entry.
  Operation NewOperation(const std::string& entry = "/create/element/r1") {
    Operation op;
    instance::Instance record;
    record.name = "inst" + std::to_string(++counter_);
    record.solution_name = "app";
    record.solution_vendor = "acme";
    record.solution_version = "1.0.0";
    record.status = instance::kStatusInProgress;
    record.prototype = "urn:tarvex:entity:quorix:solutions_add_on:1.0.0:0b1c9d1e";
    record.runtime = instance::NewRuntime(*client_);
    const std::string entity_name = "acme.app-1.0.0-" + record.name;
    InstanceEntity created = instance_type_->CreateEntity(entity_name, std::move(record));
    created.Resolve();
    op.entity = std::make_shared<InstanceEntity>(std::move(created));
    // A separate copy of the entity's object: changes to it reach the server when something writes
    // it back, as the create test does with Update.
    op.record = std::make_shared<instance::Instance>(op.entity->Object());
    // Vendor, solution and instance name identify the transaction; the upgrade test loads it a
    // second time by the same three values to read the server's copy.
    op.transaction = instance::saga::LoadTransaction(client_, "acme", "app", op.record->name);
    op.log = op.transaction->NewLog(entry);
    op.ctx = ContextOver(op);
    return op;
  }

  // Resource store and property bag are both built over op.record, so what a handler records ends
  // up in that object. The organization is a copy, and a test can reset it to act out a missing
  // landing zone without losing landing_zone_.
  element::Context ContextOver(const Operation& op) {
    element::Context ctx;
    ctx.client = client_;
    ctx.element_name = "r1";
    ctx.instance = op.record;
    ctx.entity_instance = op.entity;
    ctx.properties = op.record->NewPropertyBag();
    ctx.resources = instance::NewResourceStore(op.record, {});
    ctx.organization = landing_zone_;
    ctx.runtime = op.record->runtime;
    ctx.transaction_log = element::NewTransactionLog(op.log);
    return ctx;
  }

  // A new entry of the same transaction becomes the operation's.
  void NextEntry(Operation& op, const std::string& entry) {
    // The old entry is completed before the next is opened. Just the log changes hands: records
    // and properties stay in the context, while snapshots written to the old entry are no longer
    // in the current one.
    op.log->Complete();
    op.log = op.transaction->NewLog(entry);
    op.ctx.transaction_log = element::NewTransactionLog(op.log);
  }

  // One of the two rights does not exist on the simulator, so a create with this spec also
  // exercises the warning for unknown rights. A tenant role is the case where neither flag is set.
  static Json Spec(Where where, const std::string& name) {
    Json spec = {{"name", name},
                 {"description", "role of the add-on"},
                 {"rights", {"Catalog: Publish", "No Such Right"}}};
    if (where == Where::kGlobal) spec["global"] = true;
    if (where == Where::kSystem) spec["systemScope"] = true;
    return spec;
  }

  // Runs `operation` of the role kind on the element r1 with `spec`, through the dispatch.
  void Run(element::Context& ctx, element::Operation operation, const Json& spec) {
    auto manifest = std::make_shared<solution::Manifest>();
    solution::Element element;
    element.name = "r1";
    element.type = "role";
    element.spec = spec;
    manifest->elements.push_back(element);
    ctx.manifest = manifest;
    // The aliasing constructor makes the pointer share ownership of the manifest while pointing at
    // its element, so the element lives as long as the context holds either. The address is taken
    // after the push_back, since adding an element could move the vector's storage.
    ctx.element = std::shared_ptr<const solution::Element>(manifest, &manifest->elements.front());
    element::GetManifestType("role")->Run(operation, ctx);
  }

  // The simulator's roles of that name.
  std::vector<SimJson> Roles(const std::string& name) {
    // The result is a copy of the state at the time of the call, so a test has to call again after
    // an operation to see its effect. Names must match exactly: "X" does not find "X v2".
    std::vector<SimJson> out;
    SimJson state = Control().State();
    for (const auto& r : state["roles"]) {
      if (r["name"] == name) out.push_back(r);
    }
    return out;
  }
  // The names of the rights a role holds on the simulator.
  std::vector<std::string> RightNames(const SimJson& role) {
    // Ids are translated through the simulator's list of rights, and an id without an entry there
    // is dropped. The names are sorted so that two results can be compared directly, whatever
    // order the server keeps.
    std::vector<std::string> names;
    auto state = Control().State();
    for (const auto& id : role["rights"]) {
      for (const auto& r : state["rights"]) {
        if (r["id"] == id) names.push_back(r["name"]);
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The instance record as the server stores it.
  instance::Instance StoredRecord(const Operation& op) {
    // Reads the server's copy and not op.record, so an expectation on it proves that the change
    // was saved and not merely made in memory.
    instance::Instance out;
    json::FromJson(Json::parse(Stored(op.entity->Identifier())["entity"].dump()), out);
    return out;
  }
  Json StoredData(const Operation& op) {
    // Follows op.log, so after NextEntry it shows the data of the new entry.
    return Json::parse(Stored(op.log->EntityId())["entity"]["data"].dump());
  }
  std::string Tenant(Where where) const { return where == Where::kTenant ? "solutions" : ""; }

  std::ostringstream log_;
  std::optional<entity::Type<instance::Instance>> instance_type_;
  solution::org::Organization landing_zone_;
  std::string name_;
  static inline int counter_ = 0;
};

// The records and outputs an operation leaves, as the server stores them.
void ExpectRecorded(const instance::Instance& stored, const std::string& id,
                    const std::string& name) {
  // The two ASSERT checks guard the accesses that follow them. A failing ASSERT leaves this helper
  // but not the test that called it.
  ASSERT_EQ(stored.resources.size(), 1u);
  EXPECT_EQ(stored.resources[0]->ref, id);
  EXPECT_EQ(stored.resources[0]->name, name);
  EXPECT_EQ(stored.resources[0]->owner, "r1");
  EXPECT_FALSE(stored.resources[0]->external);
  ASSERT_TRUE(stored.properties->contains("r1.name"));
  EXPECT_EQ(stored.properties->at("r1.name"), Json(name));
}

// Each pass takes one role through four stages: a fresh create, a clash with another instance, a
// retry after a lost record, and a create in a later entry of the same transaction.
TEST_F(RoleKindTest, CreateInEachPlace) {
  for (Where where : {Where::kGlobal, Where::kSystem, Where::kTenant}) {
    SCOPED_TRACE(WhereName(where));
    const std::string name = name_ + " " + WhereName(where);
    Operation op = NewOperation();
    log_.str("");
    // Cleared after NewOperation, whose own requests would otherwise mix with those of the create.
    Control().ClearJournal();
    Run(op.ctx, element::Operation::kCreate, Spec(where, name));

    auto roles = Roles(name);
    ASSERT_EQ(roles.size(), 1u);
    const auto& role = roles[0];
    EXPECT_EQ(role["global"], where == Where::kGlobal);
    if (where == Where::kTenant) {
      EXPECT_EQ(role["org"], "solutions");
    }
    if (where == Where::kSystem) {
      EXPECT_EQ(role["org"], "System");
    }
    EXPECT_EQ(role["bundleKey"], kUndefinedBundleKey);
    EXPECT_EQ(role["description"], "role of the add-on");
    // The spec lists two rights and the role ends with one, because the unknown name is filtered
    // out before the assignment.
    EXPECT_THAT(RightNames(role), ElementsAre("Catalog: Publish"));
    // A right the server lacks is a warning, not a failure.
    EXPECT_THAT(log_.str(),
                HasSubstr("one or more rights cannot be found in this version of Ostrane: "
                          "No Such Right"));
    ExpectRecorded(StoredRecord(op), role["id"], name);
    Json snapshot = StoredData(op)[kSnapshotRole];
    EXPECT_EQ(snapshot["name"], name);
    EXPECT_EQ(snapshot["bundleKey"], kUndefinedBundleKey);
    EXPECT_FALSE(snapshot.contains("id"));  // written before the role existed

    // The calls of the place: global roles, or roles in the tenant context of the landing zone
    // (the system organization's without any context).
    const std::string path = where == Where::kGlobal ? "globalRoles" : "roles";
    // One creation and one write of the rights show that the role is not created or filled twice.
    // The loop below also covers the lookup of the rights, which must use the same organization
    // context as the role.
    EXPECT_EQ(Count("POST", "/cloudapi/1\\.0\\.0/" + path), 1u);
    EXPECT_EQ(Count("PUT", "/cloudapi/1\\.0\\.0/" + path + "/.*/rights"), 1u);
    for (const auto& r : Requests("", "/cloudapi/1\\.0\\.0/(globalRoles|roles|rights).*")) {
      if (where == Where::kTenant) {
        // The header is expected to carry the bare uuid taken from the landing zone's id, not the
        // full id.
        EXPECT_EQ(r["headers"]["x-quorix-tarvex-tenant-context"], osn::LastUuid(landing_zone_.id))
            << r["path"];
      } else {
        EXPECT_FALSE(r["headers"].contains("x-quorix-tarvex-tenant-context")) << r["path"];
      }
    }

    // Another instance's transaction meets the role as someone else's.
    Operation other = NewOperation();
    // The second instance has neither a record of the role nor a "role" snapshot in its entry, the
    // two signs by which Create accepts an existing role as its own.
    EXPECT_EQ(ErrorOf([&] { Run(other.ctx, element::Operation::kCreate, Spec(where, name)); }),
              "role " + name + " already exist");
    // Create throws before it records anything, so the refused instance must not hold someone
    // else's role, which a later removal would delete.
    EXPECT_TRUE(StoredRecord(other).resources.empty());

    // The run stopped between the creation and the record: the same entry, holding "role",
    // adopts the role, records it and sets the output before anything else.
    op.record->resources.clear();
    // Resources and properties are emptied and saved, while the log entry is left as it was: its
    // "role" snapshot is now the one sign that the role belongs to this instance.
    op.record->properties->clear();
    op.entity->Update(*op.record);
    Control().ClearJournal();
    // Refusing the rights ends the run just after the adoption, which makes the order visible:
    // record and output must already be stored by then. The fault is not cleared before the create
    // further down, so the test counts on it being used up here.
    Control().AddFault({{"method", "PUT"}, {"path", ".*/rights"}, {"status", 400}});
    EXPECT_THAT(ErrorOf([&] { Run(op.ctx, element::Operation::kCreate, Spec(where, name)); }),
                HasSubstr("400"));
    // No creation request was sent, so the role was adopted and not made a second time.
    EXPECT_EQ(Count("POST", "/cloudapi/1\\.0\\.0/" + path), 0u);
    ExpectRecorded(StoredRecord(op), role["id"], name);
    // A new entry of the transaction finds it recorded for the element: still its own.
    NextEntry(op, "/create/element/r1/again");
    Run(op.ctx, element::Operation::kCreate, Spec(where, name));
    EXPECT_EQ(Roles(name).size(), 1u);
    ExpectRecorded(StoredRecord(op), role["id"], name);
  }
}

TEST_F(RoleKindTest, Descriptors) {
  TypePtr kind = element::GetManifestType("role");
  EXPECT_EQ(kind->Name(), "role");
  EXPECT_EQ(kind->FriendlyName(), "Role");
  EXPECT_TRUE(kind->HasScope());  // the "publish" section
  // The kind as a whole does not ask for the landing zone, because global and system roles work
  // without one; a tenant role is checked when its place is chosen.
  EXPECT_FALSE(kind->RequiresSLZ());
  EXPECT_FALSE(kind->HasDeliverables());
}

TEST_F(RoleKindTest, GlobalBeatsSystemScopeAndATenantRoleNeedsTheLandingZone) {
  Operation op = NewOperation();
  Json spec = Spec(Where::kSystem, name_);
  // Both flags are set now, and the role has to come out global.
  spec["global"] = true;
  Control().ClearJournal();
  Run(op.ctx, element::Operation::kCreate, spec);
  ASSERT_EQ(Roles(name_).size(), 1u);
  EXPECT_EQ(Roles(name_)[0]["global"], true);

  Operation lost = NewOperation();
  lost.ctx.organization.reset();
  Control().ClearJournal();
  EXPECT_EQ(ErrorOf([&] {
              Run(lost.ctx, element::Operation::kCreate, Spec(Where::kTenant, name_ + " t"));
            }),
            kLandingZoneRequired);
  // Create chooses the place as its first step, so the missing landing zone is reported before a
  // request about roles or rights goes out.
  EXPECT_EQ(Count("", "/cloudapi/1\\.0\\.0/(globalRoles|roles|rights).*"), 0u);
}

// Each case runs twice under one role name: as a create that publishes, and as a separate publish
// operation on the role that the create left. Both must send the same requests and give the same
// error.
TEST_F(RoleKindTest, Publication) {
  struct Case {
    std::string label;
    Json publish;
    std::optional<instance::Scope> scope;
    bool global;
    // Expected: the tenants PUT (in order), or publishAll, or nothing at all.
    std::optional<std::vector<std::string>> tenants;
    // With publish_all false, tenants tells two outcomes apart: an empty list expects one PUT that
    // carries no tenants, while no value expects no PUT at all.
    bool publish_all;
    std::string error;
  };
  // The tenants stand as t2, t1 on purpose: a result of solutions, t2, t1 keeps the scope's order,
  // and a sorted one would fail.
  instance::Scope two{true, true, {"t2", "t1"}, false};
  instance::Scope all{true, true, {"t1"}, true};
  // Here t1 exists and "ghost" does not. The case expects the error and no PUT, so one unknown
  // tenant stops the publication for t1 as well.
  instance::Scope ghost{true, true, {"t1", "ghost"}, false};
  const std::vector<Case> cases = {
      {"landing zone and tenants in scope order",
       {{"solutionLandingZone", true}, {"tenants", true}},
       two,
       true,
       std::vector<std::string>{"solutions", "t2", "t1"},
       false,
       ""},
      {"landing zone only",
       {{"solutionLandingZone", true}},
       two,
       true,
       std::vector<std::string>{"solutions"},
       false,
       ""},
      {"all tenants wins over the landing zone",
       {{"solutionLandingZone", true}, {"tenants", true}},
       all,
       true,
       std::nullopt,
       true,
       ""},
      {"all tenants without asking for tenants",
       {{"solutionLandingZone", true}},
       all,
       true,
       std::vector<std::string>{"solutions"},
       false,
       ""},
      {"no scope: an empty list withdraws",
       {{"tenants", true}},
       std::nullopt,
       true,
       std::vector<std::string>{},
       false,
       ""},
      {"unknown tenant",
       {{"tenants", true}},
       ghost,
       true,
       std::nullopt,
       false,
       "Organization 'ghost' not found"},
      {"system role never published",
       {{"solutionLandingZone", true}, {"tenants", true}},
       two,
       false,
       std::nullopt,
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = name_ + " " + std::to_string(++counter_);
    Json spec = Spec(c.global ? Where::kGlobal : Where::kSystem, name);
    spec["publish"] = c.publish;
    // The second operation gets an instance of its own without a record of the role, and finds it
    // by name. In the unknown-tenant case the create fails after the role was made, so the second
    // run still finds a role and fails the same way.
    for (element::Operation operation :
         {element::Operation::kCreate, element::Operation::kPublishToTenants}) {
      Operation op = NewOperation();
      op.record->scope = c.scope;
      if (operation == element::Operation::kPublishToTenants) {
        // Publishing again starts from nothing published.
        for (const auto& r : Roles(name)) {
          // Publishing to an empty list withdraws the role from the tenants the create gave it, so
          // the tenants seen afterwards come from the second operation. A system role is skipped,
          // as it is not published.
          if (r["global"] == true) osn::role::GlobalPublish(*client_, r["id"], {});
        }
      }
      // The withdrawal above is itself a request and must not be counted.
      Control().ClearJournal();
      std::string error = ErrorOf([&] { Run(op.ctx, operation, spec); });
      EXPECT_EQ(error, c.error);
      auto puts = Requests("PUT", ".*/tenants");
      EXPECT_EQ(Count("POST", ".*/tenants/publishAll"), c.publish_all ? 1u : 0u);
      if (!c.tenants) {
        EXPECT_TRUE(puts.empty());
      } else {
        ASSERT_EQ(puts.size(), 1u);
        std::vector<std::string> names;
        // The journal keeps the request body as a string, hence the second parse.
        Json body = Json::parse(puts[0]["body"].get<std::string>());
        for (const auto& ref : body["values"]) {
          // A tenant has to be sent with its id, so a reference holding just the name from the
          // scope fails here.
          EXPECT_FALSE(ref["id"].get<std::string>().empty());
          names.push_back(ref["name"]);
        }
        EXPECT_EQ(names, *c.tenants);
        ASSERT_EQ(Roles(name).size(), 1u);
        EXPECT_EQ(Roles(name)[0]["tenants"].size(), c.tenants->size());
      }
      if (!c.global) {
        EXPECT_EQ(Count("", ".*tenants.*"), 0u);
      }
    }
  }

  // A tenant role is not published either, and publishing asks nothing of the server.
  Operation op = NewOperation();
  // Scope and "publish" section are both present, so the role's place is the one thing that keeps
  // it from being published.
  op.record->scope = two;
  Json spec = Spec(Where::kTenant, name_ + " tenant");
  spec["publish"] = {{"tenants", true}};
  Control().ClearJournal();
  Run(op.ctx, element::Operation::kCreate, spec);
  EXPECT_EQ(Count("", ".*tenants.*"), 0u);
  Control().ClearJournal();
  Run(op.ctx, element::Operation::kPublishToTenants, spec);
  // The handler returns before it chooses a place or looks for the role, so the journal stays
  // empty.
  EXPECT_EQ(Count("", ".*"), 0u);

  // Publishing a global role that is not there, and to a landing zone that is not there.
  Json missing = Spec(Where::kGlobal, name_ + " missing");
  missing["publish"] = {{"tenants", true}};
  EXPECT_EQ(ErrorOf([&] { Run(op.ctx, element::Operation::kPublishToTenants, missing); }),
            "global role '" + name_ + " missing' does not exist");
  Json lz = Spec(Where::kGlobal, name_ + " lz");
  lz["publish"] = {{"solutionLandingZone", true}};
  // A global role gets its place without a landing zone, so this create gets past that check. The
  // error comes from the publication step, which is given the same message to use.
  Operation lost = NewOperation();
  lost.ctx.organization.reset();
  EXPECT_EQ(ErrorOf([&] { Run(lost.ctx, element::Operation::kCreate, lz); }), kLandingZoneRequired);
}

TEST_F(RoleKindTest, Remove) {
  enum class Server { kPresent, kGone, kFailing, kNoLandingZone };
  struct Case {
    Where where;
    Server server;
    element::Operation operation;
  };
  // Remove and clean are mixed over the cases because both operations are bound to the same
  // handler.
  const std::vector<Case> cases = {
      {Where::kGlobal, Server::kPresent, element::Operation::kRemove},
      {Where::kSystem, Server::kPresent, element::Operation::kClean},
      {Where::kTenant, Server::kPresent, element::Operation::kRemove},
      {Where::kGlobal, Server::kGone, element::Operation::kRemove},
      {Where::kTenant, Server::kGone, element::Operation::kClean},
      {Where::kGlobal, Server::kFailing, element::Operation::kRemove},
      {Where::kTenant, Server::kFailing, element::Operation::kRemove},
      {Where::kTenant, Server::kNoLandingZone, element::Operation::kRemove},
  };
  for (const auto& c : cases) {
    const std::string name = name_ + " " + std::to_string(++counter_);
    SCOPED_TRACE(WhereName(c.where) + " " + std::to_string(static_cast<int>(c.server)));
    Operation op = NewOperation();
    Json spec = Spec(c.where, name);
    Run(op.ctx, element::Operation::kCreate, spec);
    ASSERT_EQ(Roles(name).size(), 1u);
    const std::string id = Roles(name)[0]["id"];
    const std::string path = c.where == Where::kGlobal ? "globalRoles" : "roles";
    std::string org = c.where == Where::kTenant ? landing_zone_.id : "";
    // The role is deleted behind the element's back, so the element still holds a record that
    // points at nothing.
    if (c.server == Server::kGone) {
      if (c.where == Where::kGlobal) {
        osn::role::DeleteGlobal(*client_, id);
      } else {
        osn::role::Delete(*client_, id, org);
      }
    }
    if (c.server == Server::kFailing) {
      // The count keeps the fault in force should the client send the deletion more than once.
      Control().AddFault({{"method", "DELETE"},
                          {"path", "/cloudapi/1\\.0\\.0/" + path + "/[^/]+"},
                          {"status", 500},
                          {"count", 20}});
    }
    // Reset after the create, which needed the landing zone to make the tenant role.
    if (c.server == Server::kNoLandingZone) op.ctx.organization.reset();
    log_.str("");
    Control().ClearJournal();
    std::string error = ErrorOf([&] { Run(op.ctx, c.operation, spec); });
    // Uses of the fault may be left over, and they would hit the next case.
    Control().ClearFaults();

    switch (c.server) {
      case Server::kPresent:
      case Server::kGone:
        EXPECT_EQ(error, "");
        EXPECT_TRUE(Roles(name).empty());
        EXPECT_TRUE(StoredRecord(op).resources.empty());
        // The deletion alone tells whether the role was there: it is not read first.
        EXPECT_EQ(Count("DELETE", ".*"), 1u);
        EXPECT_EQ(Count("GET", "/cloudapi/1\\.0\\.0/(globalRoles|roles)/[^/]+"), 0u);
        break;
      case Server::kFailing:
        // Not known to be gone: the role stays recorded for a later removal.
        EXPECT_THAT(error, HasSubstr("500"));
        EXPECT_EQ(Roles(name).size(), 1u);
        EXPECT_EQ(StoredRecord(op).resources.size(), 1u);
        break;
      case Server::kNoLandingZone:
        EXPECT_EQ(error, "");
        EXPECT_EQ(Roles(name).size(), 1u);  // out of reach, left behind
        EXPECT_TRUE(StoredRecord(op).resources.empty());
        // Without a place no role request is sent. The record goes all the same, so the logged
        // name and id are what is left to find the role by.
        EXPECT_EQ(Count("", ".*/(globalRoles|roles)(/.*)?"), 0u);
        EXPECT_THAT(log_.str(), HasSubstr(name));
        EXPECT_THAT(log_.str(), HasSubstr(id));
        break;
    }
  }
}

// The role is created as v1, half upgraded to v2, upgraded by a retry to v3 and rolled back. The
// rollback must return to v1, although the role was already called v2 when the retry began.
TEST_F(RoleKindTest, UpgradeKeepsItsFirstSnapshotsAndRollbackRestoresThem) {
  for (Where where : {Where::kGlobal, Where::kTenant}) {
    SCOPED_TRACE(WhereName(where));
    const std::string name = name_ + " " + WhereName(where);
    Operation op = NewOperation();
    Json v1 = Spec(where, name);
    v1["rights"] = {"Catalog: Publish"};
    Run(op.ctx, element::Operation::kCreate, v1);
    const auto before = Roles(name);
    ASSERT_EQ(before.size(), 1u);
    const std::string id = before[0]["id"];
    const auto rights_before = RightNames(before[0]);

    // The first attempt renames the role, then fails writing its rights.
    NextEntry(op, "/upgrade/element/r1");
    Json v2 = Spec(where, name + " v2");
    v2["description"] = "second";
    v2["rights"] = {"Disk: View"};
    Control().AddFault({{"method", "PUT"}, {"path", ".*/rights"}, {"status", 400}});
    EXPECT_THAT(ErrorOf([&] { Run(op.ctx, element::Operation::kUpgrade, v2); }), HasSubstr("400"));
    // The rename reached the server before the rights failed, so the failed attempt leaves a
    // half-changed role.
    ASSERT_EQ(Roles(name + " v2").size(), 1u);

    // The retry starts from the renamed role but keeps the snapshots of the first attempt.
    Json v3 = v2;
    // Another name gives the retry a change of its own to make, and lets the checks tell first
    // attempt, retry and original apart.
    v3["name"] = name + " v3";
    Run(op.ctx, element::Operation::kUpgrade, v3);
    auto upgraded = Roles(name + " v3");
    ASSERT_EQ(upgraded.size(), 1u);
    // The same id shows that the role was changed in place and not replaced.
    EXPECT_EQ(upgraded[0]["id"], id);
    EXPECT_EQ(upgraded[0]["description"], "second");
    EXPECT_THAT(RightNames(upgraded[0]), ElementsAre("Disk: View"));
    ExpectRecorded(StoredRecord(op), id, name + " v3");
    Json data = StoredData(op);
    // The snapshot must hold the original name. Finding "v2" here would mean the retry had
    // overwritten the first attempt's snapshot with the half-changed role.
    EXPECT_EQ(data[kSnapshotRole]["name"], name);
    EXPECT_EQ(data[kSnapshotRole]["id"], id);
    EXPECT_EQ(data[kSnapshotRole]["description"], "role of the add-on");
    std::vector<std::string> snapped;
    for (const auto& r : data[kSnapshotRights]) snapped.push_back(r["name"]);
    std::sort(snapped.begin(), snapped.end());
    EXPECT_EQ(snapped, rights_before);

    Run(op.ctx, element::Operation::kCommitUpgrade, v3);  // changes nothing
    EXPECT_EQ(Roles(name + " v3").size(), 1u);

    // The rollback reads the snapshots from the server's copy of the entry.
    op.log = instance::saga::LoadTransaction(client_, "acme", "app", op.record->name)
                 ->GetLog("/upgrade/element/r1");
    op.ctx.transaction_log = element::NewTransactionLog(op.log);
    // The spec still asks for v3, so the old name, description and rights can come from the
    // snapshots alone.
    Run(op.ctx, element::Operation::kRollbackUpgrade, v3);
    auto restored = Roles(name);
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0]["id"], id);
    EXPECT_EQ(restored[0]["description"], "role of the add-on");
    EXPECT_EQ(RightNames(restored[0]), rights_before);
    ExpectRecorded(StoredRecord(op), id, name);

    // The role gone: there is nothing to roll back (the rollback then succeeds, see
    // elements/recorded_objects_test.cpp), but nothing to upgrade either.
    if (where == Where::kGlobal) {
      osn::role::DeleteGlobal(*client_, id);
    } else {
      osn::role::Delete(*client_, id, landing_zone_.id);
    }
    // The call is not wrapped in ErrorOf, so an exception from this second rollback would fail the
    // test.
    Run(op.ctx, element::Operation::kRollbackUpgrade, v3);
    // The upgrade starts in an entry without snapshots and has to read the role. Its error names
    // the role by the restored name, not by the v3 of the spec.
    NextEntry(op, "/upgrade/element/r1/again");
    EXPECT_THAT(ErrorOf([&] { Run(op.ctx, element::Operation::kUpgrade, v3); }),
                HasSubstr("role '" + name + "' does not exist"));
  }
}

// An upgrade that found no record of the element created the role: there is no earlier state,
// so its rollback removes what the upgrade made, with the record, and runs again harmlessly.
TEST_F(RoleKindTest, RollbackRemovesTheRoleTheUpgradeCreated) {
  // The states differ in what is left behind: role and record, role without record, record without
  // role, or neither of them.
  enum class Left { kRecorded, kUnrecorded, kGone, kNeverMade };
  struct Case {
    const char* what;
    Where where;
    Left left;
  };
  const std::vector<Case> cases = {
      {"recorded global role", Where::kGlobal, Left::kRecorded},
      {"recorded tenant role", Where::kTenant, Left::kRecorded},
      {"run stopped between the creation and the record", Where::kSystem, Left::kUnrecorded},
      {"deleted by someone meanwhile", Where::kTenant, Left::kGone},
      {"creation refused", Where::kGlobal, Left::kNeverMade},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = name_ + " " + std::to_string(++counter_);
    const std::string org = c.where == Where::kTenant ? landing_zone_.id : "";
    // The transaction begins with the upgrade, so the element has no record when it runs.
    Operation op = NewOperation("/upgrade/element/r1");
    Json spec = Spec(c.where, name);
    if (c.left == Left::kNeverMade) {
      // The creation is refused, but a snapshot is written before that request. The rollback
      // therefore has something to act on and logs that the role no longer exists.
      Control().AddFault({{"method", "POST"},
                          {"path", "/cloudapi/1\\.0\\.0/(globalRoles|roles)"},
                          {"status", 400}});
      EXPECT_THAT(ErrorOf([&] { Run(op.ctx, element::Operation::kUpgrade, spec); }),
                  HasSubstr("400"));
      Control().ClearFaults();
      ASSERT_TRUE(Roles(name).empty());
    } else {
      Run(op.ctx, element::Operation::kUpgrade, spec);
      ASSERT_EQ(Roles(name).size(), 1u);
      const std::string id = Roles(name)[0]["id"];
      ExpectRecorded(StoredRecord(op), id, name);
      // Drops just the record. The role stays on the server and the snapshot stays in the entry,
      // so the rollback has to find the role by name.
      if (c.left == Left::kUnrecorded) op.ctx.RemoveResource(id);
      if (c.left == Left::kGone) {
        if (c.where == Where::kGlobal) {
          osn::role::DeleteGlobal(*client_, id);
        } else {
          osn::role::Delete(*client_, id, org);
        }
      }
    }
    // A role of another name in the same place is not the element's.
    osn::role::Role other;
    // The name starts with the element's role name, so a lookup that matched by prefix would
    // wrongly remove this role too.
    other.reference.name = name + " of someone else";
    if (c.where == Where::kGlobal) {
      osn::role::CreateGlobal(*client_, other);
    } else {
      osn::role::Create(*client_, other, org);
    }

    log_.str("");
    // Cleared here because creating the other role sent a POST, and the rollback must not send
    // one.
    Control().ClearJournal();
    Run(op.ctx, element::Operation::kRollbackUpgrade, spec);
    EXPECT_TRUE(Roles(name).empty());
    EXPECT_EQ(Roles(other.reference.name).size(), 1u);
    EXPECT_TRUE(StoredRecord(op).resources.empty());
    EXPECT_EQ(Count("POST", ".*"), 0u);
    EXPECT_EQ(Count("PUT", "/cloudapi/1\\.0\\.0/(globalRoles|roles)/.*"), 0u);
    const bool present = c.left == Left::kRecorded || c.left == Left::kUnrecorded;
    // A role deleted meanwhile still costs one DELETE, since its record leads the rollback to it
    // and the server answers that it is gone. With neither record nor role there is nothing to
    // delete.
    EXPECT_EQ(Count("DELETE", ".*"), c.left == Left::kNeverMade ? 0u : 1u);
    if (present) {
      EXPECT_THAT(log_.str(), HasSubstr("Removing role created by the upgrade"));
    }
    if (c.left == Left::kNeverMade) {
      EXPECT_THAT(log_.str(), HasSubstr("Role created by the upgrade no longer exists"));
    }

    // Run again (a rollback stopped after this step): nothing is left to remove.
    Control().ClearJournal();
    Run(op.ctx, element::Operation::kRollbackUpgrade, spec);
    // The first rollback dropped role and record, and the snapshot that remains must not lead the
    // second one to another role.
    EXPECT_EQ(Count("DELETE", ".*"), 0u);
    EXPECT_EQ(Roles(other.reference.name).size(), 1u);
  }

  // Nothing to roll back without a snapshot.
  Operation fresh = NewOperation("/rollback/element/r1");
  Control().ClearJournal();
  // The entry holds no snapshot, so the rollback must stop before it sends a request to the
  // server.
  Run(fresh.ctx, element::Operation::kRollbackUpgrade, Spec(Where::kGlobal, name_));
  EXPECT_EQ(Count("", "/cloudapi/.*"), 0u);
}

}  // namespace
}  // namespace zandrel::elements::role
