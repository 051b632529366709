#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osn/client_test_fixture.hpp"
#include "osn/rde/entity.hpp"
#include "osn/rde/filter.hpp"
#include "osn/rde/types.hpp"

namespace zandrel::osn::rde {
namespace {

using osn::testing::ErrorOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using tests::support::SimJson;

constexpr const char* kVendor = "acme";
constexpr const char* kNss = "widget";

json::Json WidgetSchema() {
  return json::Json::parse(R"({
    "type": "object",
    "properties": {"label": {"type": "string", "minLength": 1}, "count": {"type": "integer"}},
    "required": ["label"],
    "additionalProperties": true
  })");
}

class RdeTest : public osn::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    Control().Delete("/__sim/rde");
    progress::SetSilent(true);
    client_ = Connect();
  }

  // A type of the widget namespace at `version`, with `interfaces`.
  AnyEntityType MakeType(const std::string& version, std::vector<std::string> interfaces = {}) {
    AnyEntityType t;
    t.id = GetTypeIdentifier(kVendor, kNss, version);
    t.name = "Widget";
    t.description = "A widget.";
    t.nss = kNss;
    t.vendor = kVendor;
    t.version = version;
    t.schema = WidgetSchema();
    t.interfaces = std::move(interfaces);
    t.readonly = true;
    CreateType(*client_, t);
    return t;
  }

  Entity<json::Json> MakeEntity(const std::string& type_id, const std::string& name,
                                json::Json payload) {
    Entity<json::Json> e;
    e.name = name;
    e.entity_type = type_id;
    e.entity = std::move(payload);
    CreateEntity(*client_, e);
    return e;
  }

  // Adds a rule that scripts the task of the next operation of that kind.
  void ScriptTask(const SimJson& rule) { Control().Post("/__sim/rde/task-rules", rule); }

  SimJson Last(const std::string& method, const std::string& path_regex) {
    auto all = Requests(method, path_regex);
    return all.empty() ? SimJson() : all.back();
  }

  ClientPtr client_;
};

TEST_F(RdeTest, UrnBuildersAndVersionOrder) {
  EXPECT_EQ(GetTypeIdentifier("quorix", "solutions_add_on", "1.0.0"),
            "urn:tarvex:type:quorix:solutions_add_on:1.0.0");
  EXPECT_EQ(GetTypeNamespace("quorix", "solutions_add_on"),
            "urn:tarvex:type:quorix:solutions_add_on");
  EXPECT_EQ(GetInterfaceIdentifier("quorix", "solutions_add_on", "1.0.0"),
            "urn:tarvex:interface:quorix:solutions_add_on:1.0.0");
  EXPECT_EQ(GetInterfaceBehaviorIdentifier("createInstance", "quorix", "solutions_add_on", "1.0.0"),
            "urn:tarvex:behavior-interface:createInstance:quorix:solutions_add_on:1.0.0");

  auto versions = [](AnyEntityTypeCollection c) {
    std::vector<std::string> out;
    for (const auto& t : c) out.push_back(t.version);
    return out;
  };
  AnyEntityTypeCollection types(5);
  const char* texts[] = {"1.0.0", "not-a-version", "1.10.0", "2.0.0-beta", "1.2.0"};
  for (int i = 0; i < 5; ++i) types[i].version = texts[i];
  types.SortVersions(true);
  EXPECT_THAT(versions(types),
              ElementsAre("2.0.0-beta", "1.10.0", "1.2.0", "1.0.0", "not-a-version"));
  types.SortVersions(false);
  EXPECT_THAT(versions(types),
              ElementsAre("not-a-version", "1.0.0", "1.2.0", "1.10.0", "2.0.0-beta"));
}

TEST_F(RdeTest, TypesInterfacesAndTheirRequests) {
  EXPECT_FALSE(FindTypeById(*client_, GetTypeIdentifier(kVendor, kNss, "1.0.0")).has_value());
  auto find = Last("GET", "/cloudapi/1.0.0/entityTypes");
  EXPECT_EQ(find["query"], "filter=id%3D%3Durn%3Atarvex%3Atype%3Aacme%3Awidget%3A1.0.0");

  Interface iface{
      GetInterfaceIdentifier(kVendor, kNss, "1.0.0"), "Widget", "1.0.0", kVendor, kNss, true};
  CreateInterface(*client_, iface);
  ASSERT_TRUE(FindInterfaceById(*client_, iface.id).has_value());

  AnyEntityType created = MakeType("1.0.0", {iface.id});
  EXPECT_EQ(created.id, "urn:tarvex:type:acme:widget:1.0.0");
  auto post = Last("POST", "/cloudapi/1.0.0/entityTypes");
  SimJson body = SimJson::parse(post["body"].get<std::string>());
  EXPECT_TRUE(body["hooks"].is_null());
  EXPECT_TRUE(body["inheritedVersion"].is_null());
  EXPECT_FALSE(body.contains("maxImplicitRight"));
  EXPECT_EQ(body["readonly"], true);

  // Ids with colons go into paths as one segment and route to their object.
  AnyEntityType read = GetType(*client_, created.id);
  EXPECT_EQ(json::SortedKeys(read.schema), json::SortedKeys(WidgetSchema()));
  EXPECT_EQ(Last("GET", "/cloudapi/1.0.0/entityTypes/.*")["path"],
            "/cloudapi/1.0.0/entityTypes/urn:tarvex:type:acme:widget:1.0.0");
  MakeType("1.1.0");
  EXPECT_EQ(FindTypesByVendorAndNss(*client_, kVendor, kNss).size(), 2u);
  EXPECT_EQ(Last("GET", "/cloudapi/1.0.0/entityTypes")["query"],
            "filter=vendor%3D%3Dacme%3Bnss%3D%3Dwidget&page=1&pageSize=100");
  // A namespace cannot widen the filter.
  EXPECT_TRUE(FindTypesByVendorAndNss(*client_, kVendor, "widget,vendor==acme").empty());
  EXPECT_TRUE(FindTypesByVendorAndNss(*client_, kVendor, "*").empty());

  // The interface is in use until its type is gone.
  EXPECT_THAT(ErrorOf([&] { DeleteInterface(*client_, iface.id); }), HasSubstr("is used by"));
  // The type's rights live in its namespace and its administrator namespace.
  auto rights = [&] {
    return GetAllPages<json::Json>(*client_, "", "/cloudapi/1.0.0/rights",
                                   {{"filter",
                                     "serviceNamespace==urn:tarvex:type:acme:widget,"
                                     "serviceNamespace==urn:tarvex:type:acme:widget:admin"}})
        .values.size();
  };
  EXPECT_EQ(rights(), 5u);
  DeleteType(*client_, created.id);
  EXPECT_EQ(rights(), 5u);  // version 1.1.0 still has them
  DeleteType(*client_, GetTypeIdentifier(kVendor, kNss, "1.1.0"));
  EXPECT_EQ(rights(), 0u);
  DeleteInterface(*client_, iface.id);
  EXPECT_FALSE(FindInterfaceById(*client_, iface.id).has_value());
  EXPECT_THAT(ErrorOf([&] { GetType(*client_, created.id); }), HasSubstr("does not exist"));
}

TEST_F(RdeTest, RealizingBehavioursAndAccessControls) {
  Interface iface{
      GetInterfaceIdentifier(kVendor, kNss, "1.0.0"), "Widget", "1.0.0", kVendor, kNss, true};
  CreateInterface(*client_, iface);
  auto behavior = [&](const std::string& name, const std::string& activity) {
    InterfaceBehavior b;
    b.id = GetInterfaceBehaviorIdentifier(name, kVendor, kNss, "1.0.0");
    b.ref = b.id;
    b.name = name;
    b.execution.type = "Activity";
    b.execution.id = activity;
    return b;
  };
  CreateInterfaceBehavior(*client_, iface.id, behavior("start", "RealizeActivity"));
  Control().ClearJournal();

  // "start" exists (whatever its execution); "stop" is new and wanted twice: posted twice.
  RealizeInterfaceBehaviors(
      *client_, iface.id,
      {behavior("start", "OtherActivity"), behavior("stop", "A"), behavior("stop", "B")});
  auto posts = Requests("POST", ".*/behaviors");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_THAT(posts[0]["body"].get<std::string>(), HasSubstr("\"name\":\"stop\""));
  auto behaviors = GetInterfaceBehaviors(*client_, iface.id);
  ASSERT_EQ(behaviors.size(), 2u);
  EXPECT_EQ(behaviors[0].execution.id, "RealizeActivity");

  AnyEntityType type = MakeType("1.0.0", {iface.id});
  std::string start = GetInterfaceBehaviorIdentifier("start", kVendor, kNss, "1.0.0");
  std::string stop = GetInterfaceBehaviorIdentifier("stop", kVendor, kNss, "1.0.0");
  CreateTypeBehaviorAccessControl(*client_, type.id, {start, "urn:tarvex:accessLevel:ReadOnly"});
  CreateTypeBehaviorAccessControl(*client_, type.id, {stop, kFullControlAccessLevel});
  Control().ClearJournal();

  // "start" has another level: posted; "stop" matches: not posted.
  RealizeTypeBehaviorAccessControls(
      *client_, type.id, {{start, kFullControlAccessLevel}, {stop, kFullControlAccessLevel}});
  auto control_posts = Requests("POST", ".*/behaviorAccessControls");
  ASSERT_EQ(control_posts.size(), 1u);
  EXPECT_THAT(control_posts[0]["body"].get<std::string>(), HasSubstr(start));
  for (const auto& c : GetTypeBehaviorAccessControls(*client_, type.id)) {
    EXPECT_EQ(c.access_level_id, kFullControlAccessLevel) << c.behavior_id;
  }
}

// For an interface or type this run has just made nothing is read first; a creation the server
// refuses (another run added the item meanwhile) reads once and counts as done only when the
// item is there.
TEST_F(RdeTest, RealizingOnAFreshObjectReadsOnlyAfterARefusal) {
  Interface iface{
      GetInterfaceIdentifier(kVendor, kNss, "1.0.0"), "Widget", "1.0.0", kVendor, kNss, true};
  CreateInterface(*client_, iface);
  InterfaceBehavior start;
  start.id = GetInterfaceBehaviorIdentifier("start", kVendor, kNss, "1.0.0");
  start.ref = start.id;
  start.name = "start";
  start.execution = {"Activity", "RealizeActivity", {}};
  InterfaceBehavior stop = start;
  stop.id = stop.ref = GetInterfaceBehaviorIdentifier("stop", kVendor, kNss, "1.0.0");
  stop.name = "stop";

  Control().ClearJournal();
  RealizeInterfaceBehaviors(*client_, iface.id, {start}, /*created_now=*/true);
  EXPECT_EQ(Count("GET", ".*/behaviors"), 0u);
  EXPECT_EQ(Count("POST", ".*/behaviors"), 1u);

  // "start" is there now (as another run would have made it) and its creation is refused: read,
  // found, and "stop" still made.
  Control().AddFault({{"method", "POST"},
                      {"path", ".*/behaviors"},
                      {"request_body", ".*\"name\":\"start\".*"},
                      {"count", 1},
                      {"status", 400}});
  Control().ClearJournal();
  RealizeInterfaceBehaviors(*client_, iface.id, {start, stop}, /*created_now=*/true);
  EXPECT_EQ(Count("GET", ".*/behaviors"), 1u);
  EXPECT_EQ(GetInterfaceBehaviors(*client_, iface.id).size(), 2u);

  // A refusal of an item that is not there stands.
  Control().ClearFaults();
  AnyEntityType type = MakeType("1.0.0", {iface.id});
  Control().AddFault(
      {{"method", "POST"}, {"path", ".*/behaviorAccessControls"}, {"count", 1}, {"status", 400}});
  Control().ClearJournal();
  EXPECT_NE(ErrorOf([&] {
              RealizeTypeBehaviorAccessControls(
                  *client_, type.id, {{start.id, kFullControlAccessLevel}}, /*created_now=*/true);
            }),
            "");
  EXPECT_EQ(Count("GET", ".*/behaviorAccessControls"), 1u);
  EXPECT_TRUE(GetTypeBehaviorAccessControls(*client_, type.id).empty());
  Control().ClearFaults();
}

// The versions of several namespaces are listed in one request, and each namespace's look-ups
// answer from it; a namespace the filter does not name stays unknown.
TEST_F(RdeTest, TypesOfSeveralNamespacesInOneRequest) {
  MakeType("1.0.0");
  MakeType("1.1.0");
  ClientPtr run = Connect();  // a new run: it knows no type yet
  Control().ClearJournal();
  FindTypesOfNamespaces(*run, kVendor, {kNss, "gadget"});
  auto lists = Requests("GET", "/cloudapi/1.0.0/entityTypes");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(
      lists[0]["query"],
      "filter=vendor%3D%3Dacme%3B%28nss%3D%3Dwidget%2Cnss%3D%3Dgadget%29&page=1&pageSize=100");
  EXPECT_EQ(FindTypesByVendorAndNss(*run, kVendor, kNss).size(), 2u);
  EXPECT_TRUE(FindTypesByVendorAndNss(*run, kVendor, "gadget").empty());
  EXPECT_TRUE(FindTypeById(*run, GetTypeIdentifier(kVendor, kNss, "1.1.0")).has_value());
  FindTypesOfNamespaces(*run, kVendor, {kNss});
  EXPECT_EQ(Count("GET", "/cloudapi/1.0.0/entityTypes"), 1u);
  FindTypesByVendorAndNss(*run, kVendor, "other");
  EXPECT_EQ(Count("GET", "/cloudapi/1.0.0/entityTypes"), 2u);
}

TEST_F(RdeTest, EntitiesAreCreatedReadAndFound) {
  AnyEntityType v1 = MakeType("1.0.0");
  AnyEntityType v2 = MakeType("2.0.0");
  Control().ClearJournal();
  Entity<json::Json> e = MakeEntity(v1.id, "w-1", {{"label", "one"}, {"count", 1}});
  EXPECT_THAT(e.id, HasSubstr("urn:tarvex:entity:"));
  EXPECT_FALSE(e.GetEntityTag().empty());
  auto post = Last("POST", ".*");
  EXPECT_EQ(post["path"], "/cloudapi/1.0.0/entityTypes/" + v1.id);
  EXPECT_EQ(post["headers"]["content-type"], "application/json");
  EXPECT_EQ(post["headers"]["accept"], "application/json;version=38.1");
  SimJson sent = SimJson::parse(post["body"].get<std::string>());
  EXPECT_FALSE(sent.contains("id"));
  EXPECT_FALSE(sent.contains("state"));
  EXPECT_EQ(sent["entityType"], v1.id);

  MakeEntity(v2.id, "w-2", {{"label", "two"}});
  MakeEntity(v2.id, "other", {{"label", "three"}});

  Entity<json::Json> read = GetEntity<json::Json>(*client_, e.id);
  EXPECT_EQ(read.state, kStatePreCreated);
  EXPECT_EQ(read.entity["count"], 1);
  EXPECT_EQ(read.GetEntityTag(), e.GetEntityTag());
  EXPECT_TRUE(read.owner.has_value());
  EXPECT_EQ(read.owner->name, "admin");

  Control().ClearJournal();
  EXPECT_EQ(FindEntities<json::Json>(*client_, kVendor, kNss, "", "").size(), 3u);
  auto all = Last("GET", ".*");
  EXPECT_EQ(all["path"], "/cloudapi/1.0.0/entities/types/acme/widget");
  EXPECT_EQ(all["query"], "page=1&pageSize=100");  // no filter parameter
  auto found = FindEntities<json::Json>(*client_, kVendor, kNss, "2.0.0", "name==w-*");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "w-2");
  EXPECT_TRUE(found[0].GetEntityTag().empty());
  EXPECT_EQ(Last("GET", ".*")["path"], "/cloudapi/1.0.0/entities/types/acme/widget/2.0.0");
  EXPECT_EQ(FindEntities<json::Json>(*client_, kVendor, kNss, "", "entity.label==t*").size(), 2u);

  // A name holding the filter's separators is one value.
  MakeEntity(v1.id, "odd;name,x", {{"label", "odd"}});
  auto odd = FindEntities<json::Json>(*client_, kVendor, kNss, "",
                                      "name==" + EscapeFilterValue("odd;name,x", true));
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].entity["label"], "odd");
  EXPECT_TRUE(
      FindEntities<json::Json>(*client_, kVendor, kNss, "", "name==" + EscapeFilterValue("w-*"))
          .empty());

  // 202 answers a read like 200.
  Control().AddFault({{"method", "GET"},
                      {"path", "/cloudapi/1.0.0/entities/.*"},
                      {"status", 202},
                      {"body", {{"name", "w-1"}, {"id", e.id}, {"entity", {{"label", "x"}}}}}});
  EXPECT_EQ(GetEntity<json::Json>(*client_, e.id).entity["label"], "x");
  EXPECT_THAT(ErrorOf([&] { GetEntity<json::Json>(*client_, "urn:tarvex:entity:nope"); }),
              HasSubstr("does not exist"));
}

TEST_F(RdeTest, UpdatesAndDeletionsUnderTheEntityTag) {
  AnyEntityType type = MakeType("1.0.0");
  Entity<json::Json> e = MakeEntity(type.id, "w", {{"label", "one"}});

  // A record without a tag (from a list) is written under the tag read just before (the server
  // insists on If-Match); the answer's tag is taken.
  Entity<json::Json> found = FindEntities<json::Json>(*client_, kVendor, kNss, "", "")[0];
  found.entity["label"] = "two";
  std::string current = e.GetEntityTag();
  EXPECT_FALSE(UpdateEntity(*client_, found).has_value());
  auto put = Last("PUT", ".*");
  EXPECT_EQ(put["headers"]["if-match"], current);
  EXPECT_EQ(Last("GET", "/cloudapi/1.0.0/entities/.*")["seq"].get<int64_t>() + 1,
            put["seq"].get<int64_t>());
  EXPECT_FALSE(found.GetEntityTag().empty());

  // The creator's tag is stale now.
  e.entity["label"] = "three";
  std::string stale = e.GetEntityTag();
  EXPECT_EQ(ErrorOf([&] { UpdateEntity(*client_, e); }),
            "entity was modified by another process: " + e.id);
  EXPECT_EQ(Last("PUT", ".*")["headers"]["if-match"], stale);
  EXPECT_EQ(e.GetEntityTag(), stale);
  EXPECT_EQ(ErrorOf([&] { UpdateEntity(*client_, found); }), "");

  // An answer without "etag" leaves an empty tag.
  Control().AddFault({{"method", "PUT"}, {"status", 200}, {"body", json::ToJson(found)}});
  UpdateEntity(*client_, found);
  EXPECT_TRUE(found.GetEntityTag().empty());

  // Other failures are the pipeline's; a dropped answer never reads as a conflict.
  Control().AddFault({{"method", "PUT"}, {"status", 404}});
  EXPECT_THAT(ErrorOf([&] { UpdateEntity(*client_, found); }), Not(HasSubstr("modified")));
  Control().AddFault({{"method", "PUT"}, {"drop", true}});
  EXPECT_THAT(ErrorOf([&] { UpdateEntity(*client_, found); }), Not(HasSubstr("modified")));
  Control().ClearFaults();

  // The located task of an update is read once and handed back.
  ScriptTask({{"operation", "update"}, {"script", {"running"}}});
  auto task = UpdateEntity(*client_, found);
  ASSERT_TRUE(task.has_value());
  EXPECT_TRUE(task->IsRunning());
  // A task reporting an error fails the operation with exactly its message.
  ScriptTask(
      {{"operation", "update"}, {"script", {{{"status", "error"}, {"error", "hook broke"}}}}});
  EXPECT_EQ(ErrorOf([&] { UpdateEntity(*client_, found); }), "hook broke");

  // Deletion: a stale tag is refused with the same message; hooks are asked for by a query.
  EXPECT_EQ(ResolveEntity(*client_, e.id).state, kStateResolved);
  // The first refusal is of this process's own last tag; the tag read just before is refused too.
  Control().AddFault({{"method", "DELETE"}, {"status", 412}, {"count", 2}});
  EXPECT_EQ(ErrorOf([&] { DeleteEntity(*client_, e.id, false); }),
            "entity was modified by another process: " + e.id);
  EXPECT_FALSE(DeleteEntity(*client_, e.id, true).has_value());
  EXPECT_EQ(Last("DELETE", ".*")["query"], "invokeHooks=true");
  // A deletion is unconditional: it goes under the tag read just before.
  EXPECT_FALSE(Last("DELETE", ".*")["headers"].value("if-match", "").empty());
  EXPECT_THAT(ErrorOf([&] { GetEntity<json::Json>(*client_, e.id); }), HasSubstr("does not exist"));
}

TEST_F(RdeTest, ResolveAccessControlAndCreationTask) {
  AnyEntityType type = MakeType("1.0.0");
  Entity<json::Json> bad = MakeEntity(type.id, "bad", {{"label", ""}, {"count", "many"}});
  EntityResolveResult r = ResolveEntity(*client_, bad.id);
  EXPECT_EQ(r.state, kStateResolutionError);
  EXPECT_THAT(r.message, HasSubstr("/label: text shorter than 1"));
  EXPECT_THAT(r.message, HasSubstr("/count: expected integer, got string"));
  // A server refuses to delete an entity it has not resolved yet.
  Entity<json::Json> fresh = MakeEntity(type.id, "fresh", {{"label", "ok"}});
  EXPECT_THAT(ErrorOf([&] { DeleteEntity(*client_, fresh.id, false); }), HasSubstr("not resolved"));

  // The member must be a user (or role) the server knows.
  std::string member = Control().State()["users"][0]["id"];
  CreateEntityAccessControl(*client_, fresh.id,
                            {"MembershipAccessControlGrant", kFullControlAccessLevel, member});
  auto stored = Control().Get("/__sim/rde/entities/" + fresh.id);
  ASSERT_EQ(stored["access_controls"].size(), 1u);
  EXPECT_EQ(stored["access_controls"][0]["grantType"], "MembershipAccessControlGrant");

  // The creation task's error is the operation's; the record gets no id.
  ScriptTask({{"operation", "create"}, {"script", {{{"status", "error"}, {"error", "no quota"}}}}});
  Entity<json::Json> refused;
  refused.name = "refused";
  refused.entity_type = type.id;
  refused.entity = {{"label", "x"}};
  EXPECT_EQ(ErrorOf([&] { CreateEntity(*client_, refused); }), "no quota");
  EXPECT_TRUE(refused.id.empty());
  // An answer without a location leaves the new entity's id unknown.
  Control().AddFault({{"method", "POST"},
                      {"path", "/cloudapi/1.0.0/entityTypes/.*"},
                      {"status", 202},
                      {"body", SimJson::object()}});
  EXPECT_THAT(ErrorOf([&] { CreateEntity(*client_, refused); }), HasSubstr("without a task"));
}

TEST_F(RdeTest, BehaviourInvocationsAndLogs) {
  Interface iface{
      GetInterfaceIdentifier(kVendor, kNss, "1.0.0"), "Widget", "1.0.0", kVendor, kNss, true};
  CreateInterface(*client_, iface);
  InterfaceBehavior b;
  b.name = "run";
  b.execution.type = "Activity";
  b.execution.id = "RealizeActivity";
  CreateInterfaceBehavior(*client_, iface.id, b);
  AnyEntityType type = MakeType("1.0.0", {iface.id});
  Entity<json::Json> e = MakeEntity(type.id, "w", {{"label", "one"}});
  std::string run = GetInterfaceBehaviorIdentifier("run", kVendor, kNss, "1.0.0");

  // Without an access control the behaviour may not be invoked.
  EXPECT_THAT(ErrorOf([&] { InvokeEntityBehavior(*client_, e.id, run, {}, std::nullopt); }),
              HasSubstr("no access"));
  CreateTypeBehaviorAccessControl(*client_, type.id, {run, kFullControlAccessLevel});

  struct Case {
    Arguments arguments;
    std::optional<Arguments> manifest;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, "{}"},
      {{{"name", "x"}}, std::nullopt, R"({"arguments":{"name":"x"}})"},
      {{},
       Arguments{{"vendor", "acme"}},
       R"({"metadata":{"invocation":{"manifest":{"vendor":"acme"}}}})"},
  };
  for (const auto& c : cases) {
    auto task = InvokeEntityBehavior(*client_, e.id, run, c.arguments, c.manifest);
    ASSERT_TRUE(task.has_value());
    EXPECT_TRUE(task->HasSucceeded());
    auto post = Last("POST", ".*/invocations");
    EXPECT_EQ(post["path"],
              "/cloudapi/1.0.0/entities/" + e.id + "/behaviors/" + run + "/invocations");
    EXPECT_EQ(post["body"], c.body);
  }

  ScriptTask({{"operation", "invoke"},
              {"behavior", "run"},
              {"invocation_id", "inv-1"},
              {"script", {"running", "success"}},
              {"log", "{\"level\":\"info\",\"msg\":\"started\"}\n"}});
  auto task = InvokeEntityBehavior(*client_, e.id, run, {{"n", 1}}, std::nullopt);
  ASSERT_TRUE(task.has_value());
  EXPECT_TRUE(task->IsRunning());
  EXPECT_EQ(task->owner.id, e.id);
  EXPECT_EQ(GetEntityBehaviorInvocationLogs(*client_, e.id, run, "inv-1"),
            "{\"level\":\"info\",\"msg\":\"started\"}\n");
  EXPECT_EQ(Last("GET", ".*/log")["headers"]["accept"], "text/plain;version=38.1");
  // An invocation without a log answers an empty text.
  Control().Post("/__sim/rde/invocations",
                 {{"entity", e.id}, {"behavior", run}, {"invocation_id", "inv-2"}, {"log", ""}});
  EXPECT_EQ(GetEntityBehaviorInvocationLogs(*client_, e.id, run, "inv-2"), "");
  EXPECT_THAT(ErrorOf([&] { GetEntityBehaviorInvocationLogs(*client_, e.id, run, "inv-9"); }),
              HasSubstr("does not exist"));

  // A behaviour the type does not declare is refused.
  EXPECT_THAT(ErrorOf([&] {
                InvokeEntityBehavior(*client_, e.id,
                                     GetInterfaceBehaviorIdentifier("fly", kVendor, kNss, "1.0.0"),
                                     {}, std::nullopt);
              }),
              HasSubstr("is not defined"));
  // An answer without a location hands back no task.
  Control().AddFault({{"method", "POST"},
                      {"path", ".*/invocations"},
                      {"status", 202},
                      {"body", SimJson::object()}});
  EXPECT_FALSE(InvokeEntityBehavior(*client_, e.id, run, {}, std::nullopt).has_value());
}

}  // namespace
}  // namespace zandrel::osn::rde
