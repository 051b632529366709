// The defined-entity kind against the simulator, through the element dispatch over a real
// instance entity and transaction-log entry, with artifact folders written at test time.
#include "elements/rde/rde.hpp"
#include "elements/elements.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include "logging/logging.hpp"
#include "osn/rde/entity.hpp"
#include "osn/rde/types.hpp"
#include "osn/role/role.hpp"
#include "solution/folder.hpp"
#include "tests/support/element_kind_fixture.hpp"
#include "utils/test_temp_dir.hpp"

namespace zandrel::elements::rde {
namespace {

using json::Json;
using osn::testing::ErrorOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tests::support::SimJson;

// Run calls this for each operation, so RegisterAll has to bear being called many times in one
// process.
const Type& Kind() {
  RegisterAll();
  return *element::GetManifestType("defined-entity");
}

// The refs under which the model's documents are found and recorded: vendor, nss and version after
// the urn prefix. They must stay in step with what WriteModel and TypeDocument write.
constexpr const char* kOwnInterface = "urn:tarvex:interface:acme:model:1.0.0";
constexpr const char* kForeignInterface = "urn:tarvex:interface:acme:shared:1.0.0";
constexpr const char* kType = "urn:tarvex:type:acme:model:1.0.0";

// Gives each test a temporary add-on folder as working directory, a manifest with the one element
// "Model", and helpers to write its documents, run an operation and read back records and
// requests. The simulator outlives a single test, so helpers look for leftovers before creating,
// and tests with several cases call Wipe between them.
class RdeKindTest : public tests::support::ElementKindTest {
 protected:
  void SetUp() override {
    ElementKindTest::SetUp();
    // The old directory has to be noted before the change, since TearDown goes back to it.
    previous_ = std::filesystem::current_path();
    dir_.Write("manifest.yaml", "name: app\n");
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    // The solution folder is cached across calls; without the reset here and in TearDown, a test
    // could work with the folder of an earlier one.
    solution::detail::ResetFolderCache();
    manifest_ = std::make_shared<solution::Manifest>();
    manifest_->vendor = "acme";
    manifest_->name = "app";
    manifest_->version = "1.0.0";
    manifest_->elements.push_back(solution::Element{"Model", "defined-entity", "", nullptr, {}});
  }
  void TearDown() override {
    // Leaving the folder comes first, because dir_ is destroyed only after TearDown and should not
    // be the process's working directory by then.
    EXPECT_EQ(chdir(previous_.c_str()), 0);
    solution::detail::ResetFolderCache();
    ElementKindTest::TearDown();
  }

  // The add-on's documents: a foreign interface it uses, its own interface with a behaviour, a
  // type with hooks and an access control, and an entity granted to a global role.
  void WriteModel() {
    // The name a.json puts the shared interface ahead of b.json in reading order; the look-up
    // failure at the end of the commit test relies on that.
    dir_.Write("model/interfaces/a.json",
               Json{{"name", "Shared"}, {"vendor", "acme"}, {"nss", "shared"}, {"version", "1.0.0"}}
                   .dump());
    dir_.Write("model/interfaces/b.json",
               Json{{"name", "Model"},
                    {"vendor", "acme"},
                    {"nss", "model"},
                    {"version", "1.0.0"},
                    {"behaviors",
                     {{{"name", "setup"}, {"execution", {{"type", "noop"}, {"id", "setup"}}}}}}}
                   .dump());
    // The upper-case extension must still be read and the text file beside it must not, so every
    // test that uses this model also exercises the extension match.
    dir_.Write("model/types/t.JSON", TypeDocument("1.0.0").dump());
    dir_.Write("model/types/readme.txt", "not a document");
    // The vendor here is wrong on purpose: entityType is set, so the type must be found from that
    // alone.
    dir_.Write("model/instances/e.json", Json{{"name", "main"},
                                              {"entityType", kType},
                                              {"vendor", "ignored"},
                                              {"entity", {{"size", 3}}},
                                              {"accessControlRole", "Model Operator"}}
                                             .dump());
  }
  // The schema asks for an integer size, which the entity of WriteModel meets with 3. The version
  // makes a second type for upgrades, and hooks switches PostCreate or PreDelete on; by default
  // there are none.
  static Json TypeDocument(const std::string& version, Json hooks = Json::object()) {
    return Json{{"name", "Model"},
                {"vendor", "acme"},
                {"nss", "model"},
                {"version", version},
                {"schema", {{"type", "object"}, {"properties", {{"size", {{"type", "integer"}}}}}}},
                {"interfaces", {kOwnInterface}},
                {"hooks", std::move(hooks)}};
  }

  // `siblings`: other instances of the add-on, as the engine loads them.
  void Run(element::Operation op, std::vector<entity::Entity<instance::Instance>> siblings = {}) {
    element::Context ctx = ContextFor("Model", manifest_);
    // Siblings replace the context's resource store before the operation runs, so a removal can
    // see what other instances hold. Without siblings the store from ContextFor stays.
    if (!siblings.empty()) ctx.resources = instance::NewResourceStore(record_, std::move(siblings));
    Kind().Run(op, ctx);
  }

  // The global role the entity document grants (shared by the tests of the one simulator).
  osn::role::Role OperatorRole() {
    // The role outlives the test that created it, so it is looked up first and created only once.
    if (auto found = osn::role::FindGlobalByName(*client_, "Model Operator")) return *found;
    osn::role::Role role;
    role.reference.name = "Model Operator";
    osn::role::CreateGlobal(*client_, role);
    return role;
  }

  // ref -> external, of the element's records.
  std::map<std::string, bool> Records() {
    // Keyed by ref, so two records for one ref would count once; sizes checked against this map
    // are numbers of distinct objects.
    std::map<std::string, bool> out;
    for (const auto& r : StoredInstance().resources) out[r->ref] = r->external;
    return out;
  }

  // Takes away what a case left of the add-on's model on the server (the shared interface stays).
  void Wipe() {
    // The scripted task rules go first, or they could fail the deletions below. Then the order
    // follows use: entities, then the types they belong to, then the interface those types name.
    Control().Delete("/__sim/rde/task-rules");
    for (auto& e : osn::rde::FindEntities<Json>(*client_, "acme", "model", "", "")) {
      // An unresolved entity is resolved before its deletion, the same order the removal itself is
      // expected to take.
      if (e.state != "RESOLVED") osn::rde::ResolveEntity(*client_, e.id);
      osn::rde::DeleteEntity(*client_, e.id, false);
    }
    for (const char* version : {"1.0.0", "1.1.0"}) {
      std::string type = std::string("urn:tarvex:type:acme:model:") + version;
      if (osn::rde::FindTypeById(*client_, type)) osn::rde::DeleteType(*client_, type);
    }
    if (osn::rde::FindInterfaceById(*client_, kOwnInterface)) {
      osn::rde::DeleteInterface(*client_, kOwnInterface);
    }
  }
  // The entity's requests of the journal, as "METHOD[?query]" in order.
  std::vector<std::string> EntityCalls(const std::string& id) {
    // Turns the journal into short strings that a table can compare: resolving gives "POST
    // resolve", a delete with hooks "DELETE?invokeHooks=true", a plain one "DELETE". Reads are
    // left out, so the expected lists do not depend on how often the entity is looked at.
    std::vector<std::string> out;
    for (const auto& r : Control().Journal(0, "/cloudapi/1\\.0\\.0/entities/" + id + ".*")) {
      std::string path = r["path"];
      std::string call = std::string(r["method"]) + (path.ends_with("/resolve") ? " resolve" : "");
      if (!std::string(r["query"]).empty()) call += "?" + std::string(r["query"]);
      if (r["method"] != "GET") out.push_back(call);
    }
    return out;
  }

  std::string previous_;
  utils::testing::TempDir dir_;
  std::shared_ptr<solution::Manifest> manifest_;
};

TEST_F(RdeKindTest, ReadingOrderExtensionsAndMissingFolders) {
  dir_.Write("docs/c.json", "{}");
  dir_.Write("docs/b/x.json", "{}");
  dir_.Write("docs/a.json", "{}");
  dir_.Write("docs/A.JSON", "{}");
  dir_.Write("docs/readme.txt", "x");
  std::vector<std::string> names;
  for (const auto& path : ListDocumentFiles(dir_ / "docs", ".json")) {
    // Cuts off the temporary path and "/docs/", which is 6 characters, leaving names such as
    // "b/x.json".
    names.push_back(path.substr(dir_.path().size() + 6));
  }
  // Byte order puts 'A' (65) before 'a' (97), and the folder b is walked at its own place between
  // a.json and c.json.
  EXPECT_THAT(names, ElementsAre("A.JSON", "a.json", "b/x.json", "c.json"));
  EXPECT_TRUE(ListDocumentFiles(dir_ / "none", ".json").empty());

  // No sub-folders at all: nothing is created and nothing fails.
  NewInstance();
  NewLogEntry("create-1");
  Control().ClearJournal();
  Run(element::Operation::kCreate);
  EXPECT_EQ(Control().Journal(0, "", "POST").size(), 0u);
}

TEST_F(RdeKindTest, ABrokenDocumentFailsBeforeAnyRequest) {
  // The valid a.json sorts before the broken b.json, so the absence of POST requests shows that
  // the whole folder is decoded before the first type is sent. The interfaces folder does not
  // exist, so that pass sends nothing either.
  dir_.Write("model/types/a.json", TypeDocument("1.0.0").dump());
  dir_.Write("model/types/b.json", "{ broken");
  NewInstance();
  NewLogEntry("create-1");
  Control().ClearJournal();
  std::string err = ErrorOf([&] { Run(element::Operation::kCreate); });
  EXPECT_THAT(err, HasSubstr("model/types/b.json"));
  EXPECT_EQ(Control().Journal(0, "/cloudapi/.*", "POST").size(), 0u);
}

TEST_F(RdeKindTest, CreateAdoptsRerunsAndRemoves) {
  WriteModel();
  // Created outside the element's activity, so the run finds it with neither a record nor a
  // snapshot and must record it as external.
  osn::rde::Interface shared{"", "Shared", "1.0.0", "acme", "shared", false};
  osn::rde::CreateInterface(*client_, shared);
  osn::role::Role role = OperatorRole();

  NewInstance();
  NewLogEntry("create-1");
  Control().ClearJournal();
  Run(element::Operation::kCreate);
  // A second run of the same activity: nothing new, the grant is not posted again (the server
  // refuses a duplicate).
  Run(element::Operation::kCreate);

  auto records = Records();
  // Two interfaces, one type and one entity. Of these, only the shared interface existed before
  // the run.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_TRUE(records.at(kForeignInterface));
  EXPECT_FALSE(records.at(kOwnInterface));
  EXPECT_FALSE(records.at(kType));
  auto entities = osn::rde::FindEntities<Json>(*client_, "acme", "model", "1.0.0", "");
  ASSERT_EQ(entities.size(), 1u);
  EXPECT_EQ(entities[0].state, "RESOLVED");
  EXPECT_FALSE(records.at(entities[0].id));
  auto grants = osn::rde::GetEntityAccessControls(*client_, entities[0].id);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].member_id, role.reference.id);
  EXPECT_EQ(osn::rde::GetInterfaceBehaviors(*client_, kOwnInterface).size(), 1u);
  int type_posts = 0;
  for (const auto& r : Control().Journal(0, "/cloudapi/1\\.0\\.0/entityTypes", "POST")) {
    // The pattern can also match longer paths below entityTypes, so the exact path is compared to
    // count type creations alone. Two runs must give one.
    if (r["path"] == "/cloudapi/1.0.0/entityTypes") ++type_posts;
  }
  EXPECT_EQ(type_posts, 1);

  // Removal takes the element's own objects off the server and clears all records, but the
  // external interface must survive.
  Run(element::Operation::kRemove);
  EXPECT_TRUE(Records().empty());
  EXPECT_FALSE(osn::rde::FindTypeById(*client_, kType));
  EXPECT_FALSE(osn::rde::FindInterfaceById(*client_, kOwnInterface));
  EXPECT_TRUE(osn::rde::FindInterfaceById(*client_, kForeignInterface));
}

TEST_F(RdeKindTest, AnEntityThatCannotBeReadForAnotherReasonKeepsItsRecord) {
  WriteModel();
  std::filesystem::remove(dir_ / "model/instances/e.json");
  // Written again without accessControlRole, so this test needs no global role.
  dir_.Write("model/instances/e.json",
             Json{{"name", "main"}, {"entityType", kType}, {"entity", {{"size", 3}}}}.dump());
  NewInstance();
  NewLogEntry("create-1");
  Run(element::Operation::kCreate);
  std::string entity_id =
      osn::rde::FindEntities<Json>(*client_, "acme", "model", "1.0.0", "")[0].id;
  // A 403 does not say that the entity is gone. The removal must fail and keep the record, because
  // dropping it would leave the entity on the server with nothing pointing to it.
  Control().AddFault({{"method", "GET"}, {"path", "/cloudapi/1.0.0/entities/.*"}, {"status", 403}});
  EXPECT_NE(ErrorOf([&] { Run(element::Operation::kRemove); }), "");
  Control().ClearFaults();
  EXPECT_EQ(Records().count(entity_id), 1u);
  // With the fault cleared, the same removal finds its record again and completes.
  Run(element::Operation::kRemove);
  EXPECT_TRUE(Records().empty());
}

TEST_F(RdeKindTest, UpgradeKeepsOwnershipAndRollbackRemovesOnlyWhatItCreated) {
  WriteModel();
  osn::rde::Interface shared{"", "Shared", "1.0.0", "acme", "shared", false};
  osn::rde::CreateInterface(*client_, shared);
  osn::role::Role role = OperatorRole();
  NewInstance();
  NewLogEntry("create-1");
  Run(element::Operation::kCreate);

  // The new document stands beside t.JSON, so the upgraded version declares both 1.0.0 and 1.1.0.
  dir_.Write("model/types/u.json", TypeDocument("1.1.0").dump());
  // A new log entry starts a new activity, which has not created the old objects itself. Their
  // flags can then stay false only because the existing records are consulted first.
  NewLogEntry("upgrade-1");
  Run(element::Operation::kUpgrade);
  auto records = Records();
  EXPECT_FALSE(records.at(kType));
  EXPECT_FALSE(records.at(kOwnInterface));
  EXPECT_TRUE(records.at(kForeignInterface));
  EXPECT_FALSE(records.at("urn:tarvex:type:acme:model:1.1.0"));

  // Only type 1.1.0 was created by this activity, so it goes from the server and the records,
  // while type 1.0.0 and its interface stay as they were.
  Run(element::Operation::kRollbackUpgrade);
  EXPECT_FALSE(osn::rde::FindTypeById(*client_, "urn:tarvex:type:acme:model:1.1.0"));
  EXPECT_TRUE(osn::rde::FindTypeById(*client_, kType));
  EXPECT_TRUE(osn::rde::FindInterfaceById(*client_, kOwnInterface));
  records = Records();
  EXPECT_EQ(records.count("urn:tarvex:type:acme:model:1.1.0"), 0u);
  EXPECT_FALSE(records.at(kType));
}

// The behavior that b.json declares under the own interface; tests use it both as a hook and in
// access controls.
constexpr const char* kSetupBehavior = "urn:tarvex:behavior-interface:setup:acme:model:1.0.0";

TEST_F(RdeKindTest, CreatingEntityWaitsOnlyForANewEntityWithPostCreate) {
  osn::rde::Interface shared{"", "Shared", "1.0.0", "acme", "shared", false};
  osn::rde::CreateInterface(*client_, shared);
  OperatorRole();
  // One row for each way through the wait: a new entity with the hook, a new one without it, and a
  // found one for which the hook must not be awaited again.
  struct Case {
    const char* name;
    Json hooks;
    bool exists_before;  // the entity is found (a re-run of the activity)
    size_t task_reads;   // of the creation task, after the one the creation makes
  };
  const std::vector<Case> cases = {
      {"a new entity of a type with PostCreate", {{"PostCreate", kSetupBehavior}}, false, 1},
      {"a new entity of a type without it", Json::object(), false, 0},
      {"a found entity of a type with PostCreate", {{"PostCreate", kSetupBehavior}}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteModel();
    dir_.Write("model/types/t.JSON", TypeDocument("1.0.0", c.hooks).dump());
    NewInstance();
    NewLogEntry("create-1");
    // This first run creates the entity, so the measured run below finds it. Its requests are
    // dropped by clearing the journal afterwards.
    if (c.exists_before) Run(element::Operation::kCreate);
    Control().ClearJournal();
    Run(element::Operation::kCreate);
    size_t reads = Control().Journal(0, "/api/task/.*", "GET").size();
    // A new entity with PostCreate gives 1 + 1 = 2 task reads and one without it 1 + 0 = 1. A
    // found entity creates no task, so the count is 0.
    EXPECT_EQ(reads, c.exists_before ? 0 : 1 + c.task_reads);
    auto entities = osn::rde::FindEntities<Json>(*client_, "acme", "model", "1.0.0", "");
    ASSERT_EQ(entities.size(), 1u);
    EXPECT_EQ(entities[0].state, "RESOLVED");
    Wipe();
  }

  // A failing PostCreate hook fails the creation; the entity and its record stay for a re-run.
  WriteModel();
  dir_.Write("model/types/t.JSON", TypeDocument("1.0.0", {{"PostCreate", kSetupBehavior}}).dump());
  NewInstance();
  NewLogEntry("create-1");
  // The creation task first reports running and then an error, so the failure is met while waiting
  // and not in the answer to the create request.
  Control().Post("/__sim/rde/task-rules",
                 {{"operation", "create"},
                  {"script", {"running", {{"status", "error"}, {"error", "setup failed"}}}}});
  EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kCreate); }), "'Create entity main':'error'");
  // All four records are there because the entity's record is added before the wait begins.
  EXPECT_EQ(Records().size(), 4u);
  // The rerun finds the entity by name, so it does not wait for a task and must not create a
  // second one.
  Run(element::Operation::kCreate);
  EXPECT_EQ(osn::rde::FindEntities<Json>(*client_, "acme", "model", "1.0.0", "").size(), 1u);
}

TEST_F(RdeKindTest, AnEntityOutOfItsSchemaIsInvalidWithTheServersMessage) {
  WriteModel();
  // The size is a string where the schema wants an integer. Creation accepts the entity, and the
  // error comes from resolving it, with the server's text after the fixed prefix.
  dir_.Write("model/instances/e.json",
             Json{{"name", "main"}, {"entityType", kType}, {"entity", {{"size", "three"}}}}.dump());
  osn::rde::Interface shared{"", "Shared", "1.0.0", "acme", "shared", false};
  osn::rde::CreateInterface(*client_, shared);
  NewInstance();
  NewLogEntry("create-1");
  EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kCreate); }),
            "entity instance is invalid: /size: expected integer, got string");
}

TEST_F(RdeKindTest, RemovalTable) {
  // Made once for all cases: each case adopts it as external, and neither the removal nor Wipe may
  // take it away.
  osn::rde::Interface shared{"", "Shared", "1.0.0", "acme", "shared", false};
  osn::rde::CreateInterface(*client_, shared);
  OperatorRole();
  // Each row creates the model, changes something behind the element's back, removes the element
  // and compares what is left. The behind callback may be null; an empty error means the removal
  // has to succeed.
  struct Case {
    const char* name;
    Json hooks;
    bool sibling;  // another instance of the add-on holds the type and the own interface
    std::function<void(const std::string& entity_id)> behind;  // before the removal
    std::string error;                                         // "": the removal succeeds
    size_t records_left;                                       // of the four
    bool type_left;                                            // on the server
    std::vector<std::string> entity_calls;  // the entity's non-read requests of the removal
  };
  // Deletes without invoking hooks. It captures the fixture by reference and uses the client that
  // is current when the case runs.
  auto delete_on_server = [&](const std::string& id) {
    osn::rde::DeleteEntity(*client_, id, false);
  };
  const std::string hooked = "invokeHooks=true";
  const std::vector<Case> cases = {
      {"a sibling holds the type and the interface",
       Json::object(),
       true,
       nullptr,
       "",
       0,
       true,
       {"DELETE"}},
      {"the entity is already gone", Json::object(), false, delete_on_server, "", 0, false, {}},
      {"the type is already gone",
       Json::object(),
       false,
       [&](const std::string& id) {
         // The entity goes before its type, as in Wipe, so the type is not deleted while an entity
         // of it exists.
         delete_on_server(id);
         osn::rde::DeleteType(*client_, kType);
       },
       "",
       0,
       false,
       {}},
      {"a PRE_CREATED entity is resolved first",
       Json::object(),
       false,
       [&](const std::string& id) {
         // Puts the entity back to its state before resolving; the removal then has to send a
         // resolve before the delete.
         Control().Post("/__sim/rde/entities/" + id, {{"patch", {{"state", "PRE_CREATED"}}}});
       },
       "",
       0,
       false,
       {"POST resolve", "DELETE"}},
      {"a failing PreDelete hook, then a plain delete",
       {{"PreDelete", kSetupBehavior}},
       false,
       [&](const std::string&) {
         // The delete with hooks fails through the scripted task. The removal is expected to try
         // again without hooks and to end without an error.
         Control().Post("/__sim/rde/task-rules",
                        {{"operation", "delete"},
                         {"script", {{{"status", "error"}, {"error", "hook failed"}}}}});
       },
       "",
       0,
       false,
       {"DELETE?" + hooked, "DELETE"}},
      {"a failing delete without a hook is reported",
       Json::object(),
       false,
       [&](const std::string&) {
         // No hook is involved, so there is no second attempt: one DELETE, the error reaches the
         // caller, and all four records stay for a later removal.
         Control().Post("/__sim/rde/task-rules",
                        {{"operation", "delete"},
                         {"script", {{{"status", "error"}, {"error", "delete refused"}}}}});
       },
       "delete refused",
       4,
       true,
       {"DELETE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteModel();
    dir_.Write("model/types/t.JSON", TypeDocument("1.0.0", c.hooks).dump());
    NewInstance();
    NewLogEntry("create-1");
    Run(element::Operation::kCreate);
    std::string entity_id =
        osn::rde::FindEntities<Json>(*client_, "acme", "model", "1.0.0", "")[0].id;
    std::vector<entity::Entity<instance::Instance>> siblings;
    if (c.sibling) {
      // The sibling starts as a copy of the instance under test. Its resource list is emptied
      // first, since the copied pointers would share record objects with the original.
      instance::Instance other = *record_;
      other.name = "sibling";
      other.resources.clear();
      for (const char* ref : {kOwnInterface, kType}) {
        // Not external, so the sibling counts as an owner. It holds the interface and the type but
        // not the entity, which is why the entity alone is deleted from the server in that case.
        other.resources.push_back(std::make_shared<instance::Resource>(
            instance::Resource{"", ref, "Model", false, "admin", ""}));
      }
      siblings.push_back(instance_type_->CreateEntity("acme.app-1.0.0-sibling", other));
    }
    if (c.behind) c.behind(entity_id);
    client_ = Connect();  // the removal is a run of its own
    // Cleared after the behind callback, so the deletions made there do not count among the
    // removal's requests.
    Control().ClearJournal();
    std::string error = ErrorOf([&] { Run(element::Operation::kRemove, siblings); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_THAT(error, HasSubstr(c.error));
    }
    EXPECT_EQ(Records().size(), c.records_left);
    EXPECT_EQ(EntityCalls(entity_id), c.entity_calls);
    EXPECT_EQ(osn::rde::FindTypeById(*client_, kType).has_value(), c.type_left);
    // The own interface outlives the removal whenever the type that names it does, or a sibling
    // still holds it.
    EXPECT_EQ(osn::rde::FindInterfaceById(*client_, kOwnInterface).has_value(),
              c.type_left || c.sibling);
    EXPECT_TRUE(osn::rde::FindInterfaceById(*client_, kForeignInterface));
    if (c.records_left == 0 && !c.sibling) {
      EXPECT_TRUE(osn::rde::FindEntities<Json>(*client_, "acme", "model", "", "").empty());
    }
    Wipe();
  }
}

TEST_F(RdeKindTest, FoundAndNewObjectsGetTheRoleRightsAndOnlyMissingBehavioursAndControls) {
  osn::rde::Interface shared{"", "Shared", "1.0.0", "acme", "shared", false};
  osn::rde::CreateInterface(*client_, shared);
  OperatorRole();
  // The caller's role holds the rights of the type's namespace.
  auto role_holds_type_rights = [&] {
    // Gathers the ids of the rights in the type's namespace and strikes out those held by the
    // System Administrator role of the System organization. Only an empty remainder means that the
    // role holds them all.
    SimJson state = Control().State();
    std::set<std::string> wanted;
    for (const auto& r : state["rights"]) {
      if (r["serviceNamespace"] == "urn:tarvex:type:acme:model") wanted.insert(r["id"]);
    }
    // Without this count, a missing set of rights would leave nothing wanted and the check would
    // pass for the wrong reason.
    EXPECT_EQ(wanted.size(), 3u);
    for (const auto& role : state["roles"]) {
      if (role["name"] != "System Administrator" || role["org"] != "System") continue;
      for (const auto& id : role["rights"]) wanted.erase(id.get<std::string>());
    }
    return wanted.empty();
  };
  // The outer braces make an array of one object, the shape the accessControls key needs.
  Json controls = {
      {{"behaviorId", kSetupBehavior}, {"accessLevelId", "urn:tarvex:accessLevel:FullControl"}}};
  struct Case {
    const char* name;
    bool found;  // the interface (with its behaviour) and the type (with its control) exist
  };
  for (const Case& c : {Case{"new objects", false}, Case{"found objects", true}}) {
    SCOPED_TRACE(c.name);
    WriteModel();
    Json type = TypeDocument("1.0.0");
    type["accessControls"] = controls;
    dir_.Write("model/types/t.JSON", type.dump());
    if (c.found) {
      // Left by an earlier installation: the type's rights exist but no role holds them.
      Control().Post(
          "/__sim/rde/interfaces",
          {{"name", "Model"}, {"vendor", "acme"}, {"nss", "model"}, {"version", "1.0.0"}});
      osn::rde::InterfaceBehavior original;
      original.name = "setup";
      // Differs from the "noop" in b.json, so the test can tell a behavior that was kept from one
      // that was overwritten.
      original.execution.type = "original";
      original.execution.id = "setup";
      osn::rde::RealizeInterfaceBehaviors(*client_, kOwnInterface, {original});
      // The access control is not part of the type record, so it is taken out of the seed and
      // created by a call of its own below.
      SimJson seeded = SimJson::parse(type.dump());
      seeded.erase("accessControls");
      Control().Post("/__sim/rde/types", seeded);
      Control().Post("/__sim/entityTypeRights",
                     {{"vendor", "acme"}, {"nss", "model"}, {"name", "Model"}});
      osn::rde::CreateTypeBehaviorAccessControl(
          *client_, kType, {kSetupBehavior, "urn:tarvex:accessLevel:FullControl"});
      // Makes sure the seeding granted nothing; otherwise the same check after the run would prove
      // nothing about the found case.
      ASSERT_FALSE(role_holds_type_rights());
    }
    client_ = Connect();  // a new run: the former one removed what the earlier installation left
    NewInstance();
    NewLogEntry("create-1");
    Control().ClearJournal();
    Run(element::Operation::kCreate);
    EXPECT_TRUE(role_holds_type_rights());
    // New objects need one behavior and one access control. Found objects have both already, so
    // nothing may be posted for them.
    size_t posted = c.found ? 0 : 1;
    EXPECT_EQ(Control().Journal(0, ".*/behaviors", "POST").size(), posted);
    EXPECT_EQ(Control().Journal(0, ".*/behaviorAccessControls", "POST").size(), posted);
    auto behaviors = osn::rde::GetInterfaceBehaviors(*client_, kOwnInterface);
    ASSERT_EQ(behaviors.size(), 1u);
    EXPECT_EQ(behaviors[0].execution.type, c.found ? "original" : "noop");
    auto records = Records();
    // A found object has neither a record in the new instance nor a snapshot in this activity, so
    // it is external; a new one is not.
    EXPECT_EQ(records.at(kOwnInterface), c.found);
    EXPECT_EQ(records.at(kType), c.found);
    Wipe();
  }
}

TEST_F(RdeKindTest, CommitAfterUpgradeTable) {
  osn::rde::Interface shared{"", "Shared", "1.0.0", "acme", "shared", false};
  osn::rde::CreateInterface(*client_, shared);
  OperatorRole();
  const std::string next = "urn:tarvex:type:acme:model:1.1.0";
  // The rows differ in whether t.JSON still exists at the upgrade, which decides if commit drops
  // type 1.0.0 or leaves it.
  struct Case {
    const char* name;
    bool keeps_old_type;  // the new version still declares type 1.0.0
  };
  for (const Case& c : {Case{"the new version drops type 1.0.0", false},
                        Case{"the new version keeps type 1.0.0", true}}) {
    SCOPED_TRACE(c.name);
    WriteModel();
    NewInstance();
    NewLogEntry("create-1");
    Run(element::Operation::kCreate);
    std::string entity_id =
        osn::rde::FindEntities<Json>(*client_, "acme", "model", "1.0.0", "")[0].id;

    // The removed document stands for a new version that no longer declares the old type;
    // WriteModel writes it again for the next row.
    if (!c.keeps_old_type) std::filesystem::remove(dir_ / "model/types/t.JSON");
    dir_.Write("model/types/u.json", TypeDocument("1.1.0").dump());
    NewLogEntry("upgrade-1");
    Run(element::Operation::kUpgrade);
    // Runs under the same log entry as the upgrade, so both belong to one activity.
    Run(element::Operation::kCommitUpgrade);

    auto records = Records();
    EXPECT_EQ(records.count(entity_id), 0u);  // entity records go either way
    EXPECT_FALSE(records.at(next));
    // A type still declared keeps its record; a dropped one loses it along with the object on the
    // server.
    EXPECT_EQ(records.count(kType), c.keeps_old_type ? 1u : 0u);
    // A dropped type goes with its entities; otherwise the entity stays on the server.
    EXPECT_EQ(osn::rde::FindTypeById(*client_, kType).has_value(), c.keeps_old_type);
    EXPECT_EQ(osn::rde::FindEntities<Json>(*client_, "acme", "model", "1.0.0", "").size(),
              c.keeps_old_type ? 1u : 0u);
    // WriteModel does not overwrite u.json, so left in place it would bring type 1.1.0 into the
    // first creation of the next row.
    std::filesystem::remove(dir_ / "model/types/u.json");
    Wipe();
  }

  // An upgrade whose interface look-up fails still succeeds: the interfaces after it are
  // skipped, the type pass runs.
  WriteModel();
  NewInstance();
  NewLogEntry("create-1");
  Run(element::Operation::kCreate);
  dir_.Write("model/types/u.json", TypeDocument("1.1.0").dump());
  client_ = Connect();  // the upgrade is a run of its own: it looks the interfaces up
  NewLogEntry("upgrade-1");
  // The look-up is a filtered list of the interfaces; the first document's fails.
  Control().AddFault(
      {{"method", "GET"}, {"path", "/cloudapi/1\\.0\\.0/interfaces"}, {"status", 400}});
  Control().ClearJournal();
  // Log output goes to a local stream so that the warning can be read. The default configuration
  // has to be back before the stream goes out of scope, since the logger is given its address.
  std::ostringstream out;
  logging::Configuration config;
  config.out = &out;
  config.err = &out;
  logging::Configure(config);
  Run(element::Operation::kUpgrade);
  logging::Configure(logging::Configuration{});
  Control().ClearFaults();
  SimJson lookups = Control().Journal(0, "/cloudapi/1\\.0\\.0/interfaces", "GET");
  // One look-up only: the failure on a.json ends the interface pass, so b.json is never asked for.
  // The upgrade itself still returns normally.
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0]["fault"], "status");
  EXPECT_TRUE(osn::rde::FindTypeById(*client_, next));
  // Not silently: the skipped interfaces are said.
  EXPECT_THAT(out.str(), HasSubstr("Looking up defined entity interface failed; it and the "
                                   "interfaces after it are skipped"));
  // The warning carries the id of the interface that failed, which is the shared one because
  // a.json is read first.
  EXPECT_THAT(out.str(), HasSubstr(kForeignInterface));
}

}  // namespace
}  // namespace zandrel::elements::rde
