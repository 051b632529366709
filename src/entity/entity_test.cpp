#include "entity/entity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "osn/client_test_fixture.hpp"

namespace zandrel::entity {
namespace {

using osn::testing::ErrorOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using tests::support::SimJson;

// The record of the test entities.
struct Widget {
  std::string label;
  int count = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("label", &Widget::label), json::F("count", &Widget::count));
  }
};

inline json::Json WidgetSchema() {
  return json::Json::parse(R"({
    "$schema": "http://json-schema.org/draft-07/schema#",
    "type": "object",
    "properties": {"label": {"type": "string", "minLength": 1}, "count": {"type": "integer"}},
    "required": ["label", "count"],
    "additionalProperties": true
  })");
}

// A type with two behaviours, and one without behaviours.
inline const TypeSpec<Widget>& WidgetSpec() {
  static const auto* spec = new TypeSpec<Widget>(NewTypeSpec<Widget>(
      "Widget", "A widget.", "widget", "acme", "1.0.0", WidgetSchema(),
      {RealizeActivityBehavior("start", 3600), RealizeActivityBehavior("stop", 18000)}));
  return *spec;
}
inline const TypeSpec<Widget>& PlainSpec() {
  static const auto* spec = new TypeSpec<Widget>(
      NewTypeSpec<Widget>("Plain", "A plain widget.", "plain", "acme", "1.0.0", WidgetSchema()));
  return *spec;
}

// A type whose schema keeps "count" to the server.
inline const TypeSpec<Widget>& SecretCountSpec() {
  static const auto* spec = new TypeSpec<Widget>(NewTypeSpec<Widget>(
      "Secret", "A widget with a hidden count.", "secret", "acme", "1.0.0", json::Json::parse(R"({
        "type": "object",
        "properties": {"label": {"type": "string"},
                       "count": {"type": "integer", "x-tarvex-restricted": ["secure"]}},
        "additionalProperties": true
      })")));
  return *spec;
}

class EntityTest : public osn::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    Control().Delete("/__sim/rde");
    progress::SetSilent(true);
    client_ = Connect();
  }

  // The realized local version of `spec`.
  Type<Widget> Realized(const TypeSpec<Widget>& spec = PlainSpec()) {
    Type<Widget> t = spec.GetLocalType(client_);
    t.Realize();
    return t;
  }

  // "METHOD path" of every request since the journal was cleared, the API prefix removed.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& r : Control().Journal()) {
      std::string path = r["path"];
      const std::string prefix = "/cloudapi/1.0.0";
      if (path.rfind(prefix, 0) == 0) path = path.substr(prefix.size());
      out.push_back(r["method"].get<std::string>() + " " + path);
    }
    return out;
  }

  osn::ClientPtr client_;
};

// --- Realization ---

TEST_F(EntityTest, RealizationSendsOnlyWhatTheServerLacks) {
  const std::string iface = "/interfaces/urn:tarvex:interface:acme:widget:1.0.0";
  const std::string type = "/entityTypes/urn:tarvex:type:acme:widget:1.0.0";
  const std::string start = "urn:tarvex:behavior-interface:start:acme:widget:1.0.0";
  const std::string stop = "urn:tarvex:behavior-interface:stop:acme:widget:1.0.0";
  auto interface_with = [&](std::vector<std::string> names) {
    osn::rde::Interface i{
        "urn:tarvex:interface:acme:widget:1.0.0", "Widget", "1.0.0", "acme", "widget", true};
    osn::rde::CreateInterface(*client_, i);
    for (const auto& name : names) {
      osn::rde::InterfaceBehavior b;
      b.name = name;
      b.execution.type = "Activity";
      b.execution.id = "RealizeActivity";
      osn::rde::CreateInterfaceBehavior(*client_, i.id, b);
    }
  };
  auto type_with = [&](std::vector<std::pair<std::string, std::string>> controls) {
    osn::rde::AnyEntityType t;
    t.name = "Widget";
    t.vendor = "acme";
    t.nss = "widget";
    t.version = "1.0.0";
    t.schema = WidgetSchema();
    t.interfaces = {"urn:tarvex:interface:acme:widget:1.0.0"};
    osn::rde::CreateType(*client_, t);
    for (const auto& [behavior, level] : controls) {
      osn::rde::CreateTypeBehaviorAccessControl(*client_, t.id, {behavior, level});
    }
  };
  struct Case {
    std::string starting_state;
    const TypeSpec<Widget>* spec;
    std::function<void()> seed;
    std::vector<std::string> requests;
  };
  const std::string full = osn::rde::kFullControlAccessLevel;
  const std::vector<Case> cases = {
      {"empty server",
       &WidgetSpec(),
       [] {},
       // What this run has just made has nothing yet: its behaviours and controls are not read.
       {"GET /interfaces", "POST /interfaces", "POST " + iface + "/behaviors",
        "POST " + iface + "/behaviors", "GET /entityTypes", "POST /entityTypes",
        "POST " + type + "/behaviorAccessControls", "POST " + type + "/behaviorAccessControls"}},
      {"interface with one behaviour",
       &WidgetSpec(),
       [&] { interface_with({"start"}); },
       {"GET /interfaces", "GET " + iface + "/behaviors", "POST " + iface + "/behaviors",
        "GET /entityTypes", "POST /entityTypes", "POST " + type + "/behaviorAccessControls",
        "POST " + type + "/behaviorAccessControls"}},
      {"type with a control of another level",
       &WidgetSpec(),
       [&] {
         interface_with({"start", "stop"});
         type_with({{start, "urn:tarvex:accessLevel:ReadOnly"}, {stop, full}});
       },
       {"GET /interfaces", "GET " + iface + "/behaviors", "GET /entityTypes",
        "GET " + type + "/behaviorAccessControls", "POST " + type + "/behaviorAccessControls"}},
      {"everything in place",
       &WidgetSpec(),
       [&] {
         interface_with({"start", "stop"});
         type_with({{start, full}, {stop, full}});
       },
       {"GET /interfaces", "GET " + iface + "/behaviors", "GET /entityTypes",
        "GET " + type + "/behaviorAccessControls"}},
      {"type without behaviours, empty server",
       &PlainSpec(),
       [] {},
       {"GET /entityTypes", "POST /entityTypes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starting_state);
    Control().Delete("/__sim/rde");
    c.seed();
    client_ = Connect();  // a new run: what the former one learnt of types does not hold
    Control().ClearJournal();
    Type<Widget> local = c.spec->GetLocalType(client_);
    EXPECT_FALSE(local.Realized());
    local.Realize();
    EXPECT_THAT(Sent(), ElementsAreArray(c.requests));
    EXPECT_TRUE(local.Realized());

    Control().ClearJournal();
    EXPECT_EQ(ErrorOf([&] { local.Realize(); }),
              "entity type " + c.spec->GetNss() + ":1.0.0 is already realized");
    EXPECT_TRUE(Sent().empty());
  }
}

// Another run creates the type between this run's look-up and its creation: the refused
// creation is looked up again and counts as done, and this run knows the type from then on.
TEST_F(EntityTest, ATypeAnotherRunMadeMeanwhileCountsAsRealized) {
  const std::string id = "urn:tarvex:type:acme:plain:1.0.0";
  EXPECT_FALSE(osn::rde::FindTypeById(*client_, id));  // this run saw no type
  Type<Widget> theirs = PlainSpec().GetLocalType(Connect());
  theirs.Realize();

  Control().ClearJournal();
  Type<Widget> local = PlainSpec().GetLocalType(client_);
  local.Realize();
  EXPECT_TRUE(local.Realized());
  EXPECT_THAT(Sent(), ElementsAre("POST /entityTypes", "GET /entityTypes"));

  Control().ClearJournal();
  auto known = osn::rde::FindTypeById(*client_, id);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->id, id);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(EntityTest, RealizationSendsTheTypeDefinition) {
  Realized(WidgetSpec());
  auto behaviors = Control().Journal(0, ".*/behaviors", "POST");
  ASSERT_EQ(behaviors.size(), 2u);
  EXPECT_EQ(SimJson::parse(behaviors[1]["body"].get<std::string>()),
            SimJson::parse(R"({"id": "urn:tarvex:behavior-interface:stop:acme:widget:1.0.0",
                               "ref": "urn:tarvex:behavior-interface:stop:acme:widget:1.0.0",
                               "name": "stop",
                               "execution": {"type": "Activity", "id": "RealizeActivity",
                                             "execution_properties": {"invocation_timeout": 18000}}})"));
  SimJson type = SimJson::parse(
      Control().Journal(0, "/cloudapi/1.0.0/entityTypes", "POST")[0]["body"].get<std::string>());
  EXPECT_EQ(type["id"], "urn:tarvex:type:acme:widget:1.0.0");
  EXPECT_EQ(type["name"], "Widget");
  EXPECT_EQ(type["description"], "A widget.");
  EXPECT_EQ(type["interfaces"], SimJson::array({"urn:tarvex:interface:acme:widget:1.0.0"}));
  EXPECT_TRUE(type["hooks"].is_null());
  EXPECT_TRUE(type["externalId"].is_null());
  EXPECT_EQ(type["readonly"], true);
  EXPECT_EQ(json::SortedKeys(type["schema"]), json::SortedKeys(WidgetSchema()));

  Control().ClearJournal();
  Realized(PlainSpec());
  type = SimJson::parse(Control().Journal(0, "", "POST")[0]["body"].get<std::string>());
  EXPECT_EQ(type["interfaces"], SimJson::array());

  // Removal takes the interface along only for a type with behaviours.
  auto list = WidgetSpec().GetRemoteTypes(client_);
  ASSERT_EQ(list.size(), 1u);
  Type<Widget> widget = list[0];
  Control().ClearJournal();
  widget.Delete();
  EXPECT_THAT(Sent(), ElementsAre("DELETE /entityTypes/urn:tarvex:type:acme:widget:1.0.0",
                                  "DELETE /interfaces/urn:tarvex:interface:acme:widget:1.0.0"));
  EXPECT_FALSE(widget.Realized());
  EXPECT_EQ(ErrorOf([&] { widget.Delete(); }), "entity type widget:1.0.0 is not realized");
  Type<Widget> plain = PlainSpec().GetRemoteTypes(client_)[0];
  Control().ClearJournal();
  plain.Delete();
  EXPECT_THAT(Sent(), ElementsAre("DELETE /entityTypes/urn:tarvex:type:acme:plain:1.0.0"));
}

// --- Type specs and version lists ---

TEST_F(EntityTest, ServerVersionsComeNewestFirst) {
  EXPECT_TRUE(PlainSpec().GetRemoteTypes(client_).empty());
  for (const char* version : {"1.0.0", "1.10.0", "2.0.0-beta", "1.2.0", "2.0.0"}) {
    osn::rde::AnyEntityType t;
    t.name = "Plain";
    t.vendor = "acme";
    t.nss = "plain";
    t.version = version;
    t.schema = {{"title", version}};
    osn::rde::CreateType(*client_, t);
  }
  TypeList<Widget> list = PlainSpec().GetRemoteTypes(client_);
  std::vector<std::string> versions;
  for (const auto& t : list) {
    versions.push_back(t.VersionText());
    EXPECT_TRUE(t.Realized());
    EXPECT_EQ(t.Schema()["title"], t.VersionText());
  }
  EXPECT_THAT(versions, ElementsAre("2.0.0", "2.0.0-beta", "1.10.0", "1.2.0", "1.0.0"));
  EXPECT_EQ(list.GetLatestVersion()->VersionText(), "2.0.0");
  EXPECT_EQ(list.GetLocalVersion()->Identifier(), "urn:tarvex:type:acme:plain:1.0.0");
  EXPECT_EQ(list.FindByVersion(semver::Version::ParseStrict("1.2.0"))->VersionText(), "1.2.0");
  EXPECT_FALSE(list.FindByVersion(semver::Version::ParseStrict("3.0.0")).has_value());
  EXPECT_FALSE(list.FindByVersion(std::nullopt).has_value());
  EXPECT_EQ(list.FindByIdentifier("urn:tarvex:type:acme:plain:1.10.0")->VersionText(), "1.10.0");

  // The local version is never taken from the server: it is not realized.
  EXPECT_FALSE(PlainSpec().GetLocalType(client_).Realized());

  // A server version that is no semantic version fails the listing.
  Control().Post("/__sim/rde/types",
                 {{"vendor", "acme"}, {"nss", "plain"}, {"version", "latest"}, {"schema", {}}});
  client_ = Connect();  // a new run: what the former one listed does not hold
  EXPECT_THAT(ErrorOf([&] { PlainSpec().GetRemoteTypes(client_); }), HasSubstr("latest"));
}

TEST_F(EntityTest, TypeSpecsTheToolDoesNotOwn) {
  auto borrowed =
      NewTypeSpec<Widget>("Borrowed", "Not ours.", "borrowed", "acme", "1.0.0", std::nullopt);
  EXPECT_FALSE(borrowed.HasLocalType());
  EXPECT_FALSE(borrowed.GetVersion().has_value());
  EXPECT_EQ(borrowed.GetTypeNamespace(), "urn:tarvex:type:acme:borrowed");
  EXPECT_THROW(
      {
        try {
          borrowed.GetLocalType(client_);
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "type Borrowed is not owned by extensibility SDK");
          throw;
        }
      },
      std::logic_error);
  // An empty list has no local version, owned or not; a list with versions asks.
  EXPECT_FALSE(borrowed.GetRemoteTypes(client_).GetLocalVersion().has_value());
  osn::rde::AnyEntityType t;
  t.name = "Borrowed";
  t.vendor = "acme";
  t.nss = "borrowed";
  t.version = "1.0.0";
  t.schema = json::Json::object();
  osn::rde::CreateType(*client_, t);
  auto list = borrowed.GetRemoteTypes(client_);
  EXPECT_EQ(list.GetLatestVersion()->VersionText(), "1.0.0");
  EXPECT_THROW(list.GetLocalVersion(), std::logic_error);
  EXPECT_THROW(NewTypeSpec<Widget>("Bad", "", "bad", "acme", "1.0", WidgetSchema()),
               std::exception);
}

// --- Creating and finding entities ---

TEST_F(EntityTest, CreateEntityAnswersTheEntityTheTaskNamed) {
  Type<Widget> local = PlainSpec().GetLocalType(client_);
  Control().ClearJournal();
  EXPECT_EQ(ErrorOf([&] {
              local.CreateEntity("twin", Widget{"a", 1});
            }),
            "entity type plain:1.0.0 is not realized");
  EXPECT_TRUE(Sent().empty());

  local.Realize();
  // Another entity of the same name is listed first.
  SimJson older =
      Control().Post("/__sim/rde/entities", {{"entityType", local.Identifier()},
                                             {"name", "twin"},
                                             {"entity", {{"label", "old"}, {"count", 0}}},
                                             {"state", "RESOLVED"}});
  Control().ClearJournal();
  Entity<Widget> created = local.CreateEntity("twin", Widget{"new", 7});
  // The creation task names the entity and the answer carries its tag: nothing is read back.
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[0], "POST /entityTypes/urn:tarvex:type:acme:plain:1.0.0");
  EXPECT_THAT(Sent()[1], ::testing::StartsWith("GET /api/task/"));
  EXPECT_EQ(created.Record().GetEntityTag(),
            osn::rde::GetEntity<Widget>(*client_, created.Identifier()).GetEntityTag());
  EXPECT_NE(created.Identifier(), older["record"]["id"]);
  EXPECT_EQ(created.Object().label, "new");
  EXPECT_EQ(created.Object().count, 7);
  EXPECT_EQ(created.State(), "PRE_CREATED");
  EXPECT_TRUE(created.NotResolved());
  EXPECT_EQ(created.Type().Identifier(), "urn:tarvex:type:acme:plain:1.0.0");
  auto names = local.FindEntitiesByName("twin");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].Identifier(), older["record"]["id"]);
  EXPECT_EQ(local.GetEntityByName("twin")->Object().label, "old");
  EXPECT_FALSE(local.GetEntityByName("nobody").has_value());
  // A pattern finds, but names no single entity.
  EXPECT_EQ(local.FindEntitiesByName("tw*").size(), 2u);
  EXPECT_FALSE(local.GetEntityByName("tw*").has_value());
  EXPECT_EQ(local.FindEntitiesByName("").size(), 2u);
  EXPECT_EQ(local.GetEntityById(created.Identifier()).Object().label, "new");
}

// A type that keeps members to the server is read back once after the creation, so the handle
// holds what the server hands out, not the member it keeps.
TEST_F(EntityTest, CreatedEntityOfATypeHidingMembersIsReadBack) {
  Type<Widget> local = Realized(SecretCountSpec());
  Control().ClearJournal();
  Entity<Widget> created = local.CreateEntity("w", Widget{"a", 7});
  ASSERT_EQ(Sent().size(), 3u);
  EXPECT_EQ(Sent()[2], "GET /entities/" + created.Identifier());
  EXPECT_EQ(created.Object().label, "a");
  EXPECT_EQ(created.Object().count, 0);
  EXPECT_FALSE(created.Record().GetEntityTag().empty());
  EXPECT_FALSE(PlainSpec().GetLocalType(client_).HidesMembers());
}

TEST_F(EntityTest, ListsFindEntitiesOfEveryVersion) {
  Type<Widget> v1 = Realized();
  osn::rde::AnyEntityType t2;
  t2.name = "Plain";
  t2.vendor = "acme";
  t2.nss = "plain";
  t2.version = "1.1.0";
  t2.schema = WidgetSchema();
  osn::rde::CreateType(*client_, t2);
  TypeList<Widget> list = PlainSpec().GetRemoteTypes(client_);
  ASSERT_EQ(list.size(), 2u);
  Type<Widget> v2 = *list.FindByIdentifier(t2.id);
  v1.CreateEntity("one", Widget{"a", 1});
  v2.CreateEntity("two", Widget{"b", 2});
  EXPECT_EQ(list.FindByVersion(semver::Version::ParseStrict("1.0.0"))->Identifier(),
            v1.Identifier());

  auto all = list.FindEntitiesByName("");
  ASSERT_EQ(all.size(), 2u);
  for (const auto& e : all) EXPECT_EQ(e.Type().Identifier(), e.Record().entity_type);
  EXPECT_EQ(v1.FindEntities("").size(), 1u);
  Entity<Widget> two = *list.GetEntityByName("two");
  EXPECT_EQ(two.Type().VersionText(), "1.1.0");
  EXPECT_EQ(list.FindEntityById(two.Identifier())->Name(), "two");
  EXPECT_FALSE(list.GetEntityByName("three").has_value());
  EXPECT_FALSE(list.GetEntityByName("t*").has_value());
  EXPECT_FALSE(list.FindEntityById("urn:tarvex:entity:none").has_value());
  // Not one of the error model: a plain error.
  try {
    list.GetEntityById("urn:tarvex:entity:none");
    ADD_FAILURE() << "no error";
  } catch (const errors::Error&) {
    ADD_FAILURE() << "an error of the error model";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "entity urn:tarvex:entity:none does not exist");
  }

  // A version made after the list was read is not in it: its entities are left out.
  osn::rde::AnyEntityType t3 = t2;
  t3.id.clear();
  t3.version = "1.2.0";
  osn::rde::CreateType(*client_, t3);
  PlainSpec().GetRemoteTypes(client_).FindByIdentifier(t3.id)->CreateEntity("three",
                                                                            Widget{"c", 3});
  EXPECT_EQ(list.FindEntities("").size(), 2u);

  // An empty list sends nothing.
  Control().ClearJournal();
  EXPECT_TRUE(TypeList<Widget>(&PlainSpec(), client_).FindEntities("").empty());
  EXPECT_TRUE(Sent().empty());
}

// --- Updates, hooks and re-reads ---

TEST_F(EntityTest, UpdatesRunHooksAroundTheWrite) {
  Entity<Widget> e = Realized().CreateEntity("w", Widget{"a", 1});
  std::vector<std::string> events;
  e.RegisterPreUpdateHook([&](Entity<Widget>& h) { events.push_back("pre " + h.Object().label); });
  e.RegisterPostUpdateHooks(
      {[&](Entity<Widget>& h) { events.push_back("post " + h.Object().label); },
       [&](Entity<Widget>&) { events.push_back("post 2"); }});

  Control().ClearJournal();
  e.Update(Widget{"b", 2});
  EXPECT_THAT(events, ElementsAre("pre b", "post b", "post 2"));
  auto puts = Control().Journal(0, "", "PUT");
  ASSERT_EQ(puts.size(), 1u);
  // A found entity has no tag yet: it is written under the one read just before.
  EXPECT_TRUE(puts[0]["headers"].contains("if-match"));
  std::string tag = e.Record().GetEntityTag();
  EXPECT_FALSE(tag.empty());
  e.UpdateIfChanged(Widget{"c", 3}, false);
  EXPECT_EQ(Control().Journal(0, "", "PUT").size(), 1u);
  e.UpdateIfChanged(Widget{"c", 3}, true);
  EXPECT_EQ(Control().Journal(0, "", "PUT").back()["headers"]["if-match"], tag);

  // A failing pre-update hook stops the update before anything is sent.
  events.clear();
  e.RegisterPreUpdateHook([](Entity<Widget>& h) {
    if (h.Object().label == "forbidden") throw errors::New("label is forbidden");
  });
  Control().ClearJournal();
  EXPECT_EQ(ErrorOf([&] { e.Update(Widget{"forbidden", 4}); }), "label is forbidden");
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(e.Object().label, "forbidden");
  EXPECT_THAT(events, ElementsAre("pre forbidden"));

  // A re-read replaces the record and runs the post-update hooks.
  events.clear();
  Widget before = e.Object();
  e.Reload();
  EXPECT_EQ(e.Object().label, "c");
  EXPECT_EQ(before.label, "forbidden");
  EXPECT_THAT(events, ElementsAre("post c", "post 2"));
  e.UnregisterAllHooks();
  e.Reload();
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(EntityTest, StaleTagsAreReconciledByReReading) {
  Entity<Widget> e = Realized().CreateEntity("w", Widget{"a", 1});
  e.Update(Widget{"a", 2});
  std::vector<std::string> events;
  e.RegisterPreUpdateHook(
      [&](Entity<Widget>& h) { events.push_back("pre " + std::to_string(h.Object().count)); });
  e.RegisterPostUpdateHook(
      [&](Entity<Widget>& h) { events.push_back("post " + std::to_string(h.Object().count)); });
  auto other_writer = [&](int count) {
    Control().Post("/__sim/rde/entities/" + e.Identifier(),
                   {{"patch", {{"entity", {{"count", count}}}}}});
  };
  auto stored_count = [&] {
    return Control().Get("/__sim/rde/entities/" + e.Identifier())["record"]["entity"]["count"];
  };
  const std::string stale = "entity was modified by another process: " + e.Identifier();

  other_writer(10);
  EXPECT_EQ(ErrorOf([&] { e.Update(Widget{"a", 3}); }), stale);
  EXPECT_THAT(events, ElementsAre("pre 3"));  // no post-update hook after a failed write

  // The change is applied again to the re-read record.
  events.clear();
  e.UpdateWithReload([](Widget& w) { w.count += 1; }, std::chrono::seconds(1),
                     std::chrono::seconds(10));
  EXPECT_THAT(events, ElementsAre("pre 4", "post 10", "pre 11", "post 11"));
  EXPECT_EQ(stored_count(), 11);

  // A failed re-read is the attempt's error, and the next attempt starts from the old record.
  other_writer(20);
  Control().AddFault({{"method", "GET"}, {"path", "/cloudapi/1.0.0/entities/.*"}, {"status", 404}});
  Control().ClearJournal();
  e.UpdateWithReload([](Widget& w) { w.count += 1; }, std::chrono::seconds(1),
                     std::chrono::seconds(10));
  std::vector<std::string> methods;
  for (const auto& r : Control().Journal()) methods.push_back(r["method"]);
  EXPECT_THAT(methods, ElementsAre("PUT", "GET", "PUT", "GET", "PUT"));
  EXPECT_EQ(stored_count(), 21);

  // Retrying the same write meets the same refusal every time, until the limit.
  other_writer(30);
  Control().ClearJournal();
  utils::TimePoint start = utils::Now();
  EXPECT_EQ(ErrorOf([&] {
              e.UpdateWithRetry(Widget{"a", 99}, std::chrono::seconds(1), std::chrono::seconds(3));
            }),
            stale);
  EXPECT_EQ(Control().Journal(0, "", "PUT").size(), 4u);  // at 0, 1, 2 and 3 seconds
  EXPECT_EQ(utils::Now() - start, std::chrono::seconds(3));
  EXPECT_EQ(stored_count(), 30);
}

TEST_F(EntityTest, Resolution) {
  Type<Widget> type = Realized();
  Entity<Widget> e = type.CreateEntity("w", Widget{"", 1});
  // The server checks the payload against the type's schema.
  EXPECT_THAT(ErrorOf([&] { e.Resolve(); }), HasSubstr("/label: text shorter than 1"));
  EXPECT_EQ(e.State(), "RESOLUTION_ERROR");
  EXPECT_FALSE(e.NotResolved());

  // A successful update makes a failed resolution pending again, without a re-read.
  Control().ClearJournal();
  e.Update(Widget{"fixed", 1});
  EXPECT_EQ(e.State(), "PRE_CREATED");
  // Under the tag of this process's own last write.
  EXPECT_THAT(Sent(), ElementsAre("PUT /entities/" + e.Identifier()));
  e.EnsureResolved();
  EXPECT_TRUE(e.Resolved());
  Control().ClearJournal();
  EXPECT_EQ(ErrorOf([&] { e.Resolve(); }), "Plain entity w is already resolved");
  e.EnsureResolved();
  EXPECT_TRUE(Sent().empty());

  // A resolution answered without a message.
  Entity<Widget> quiet = type.CreateEntity("quiet", Widget{"q", 1});
  Control().AddFault({{"method", "POST"},
                      {"path", ".*/resolve"},
                      {"status", 200},
                      {"body", {{"state", "RESOLUTION_ERROR"}, {"message", ""}}}});
  EXPECT_EQ(ErrorOf([&] { quiet.Resolve(); }),
            "failed to resolve entity quiet of type urn:tarvex:type:acme:plain:1.0.0");
  EXPECT_EQ(quiet.State(), "RESOLUTION_ERROR");
}

// --- Waiting ---

TEST_F(EntityTest, AwaitReadsUntilTheEntityLeavesPreCreated) {
  Type<Widget> type = Realized();
  Entity<Widget> e = type.CreateEntity("w", Widget{"a", 1});
  auto reads_show = [&](SimJson reads) {
    Control().Post("/__sim/rde/entities/" + e.Identifier(), {{"reads", reads}});
    Control().ClearJournal();
  };
  auto reads = [&] { return Control().Journal(0, "/cloudapi/1.0.0/entities/.*", "GET").size(); };
  AwaitOptions<Widget> defaults;

  // Resolved at the third read: two delays.
  reads_show({{{"state", "PRE_CREATED"}},
              {{"state", "PRE_CREATED"}},
              {{"state", "RESOLVED"}, {"entity", {{"count", 5}}}}});
  utils::TimePoint start = utils::Now();
  EXPECT_EQ(e.Await(defaults).count, 5);
  EXPECT_EQ(utils::Now() - start, std::chrono::seconds(10));
  EXPECT_EQ(reads(), 3u);
  EXPECT_EQ(e.Object().count, 1);  // the handle keeps its record

  // A failed resolution ends the wait as well when there is no predicate.
  reads_show({{{"state", "RESOLUTION_ERROR"}}});
  start = utils::Now();
  e.Await(defaults);
  EXPECT_EQ(utils::Now() - start, std::chrono::seconds(0));

  // Never leaving: a read every 5 seconds for 120 seconds.
  reads_show({{{"state", "PRE_CREATED"}}});
  start = utils::Now();
  EXPECT_EQ(ErrorOf([&] { e.Await(defaults); }), "timed out while waiting for entity: w");
  EXPECT_EQ(utils::Now() - start, std::chrono::seconds(120));
  EXPECT_EQ(reads(), 25u);

  // A predicate that never holds times out although the entity is resolved.
  reads_show({{{"state", "RESOLVED"}}});
  AwaitOptions<Widget> picky;
  picky.limit = std::chrono::seconds(3);
  picky.delay = std::chrono::seconds(1);
  picky.predicate = [](const Widget& w) { return w.count > 100; };
  EXPECT_EQ(ErrorOf([&] { e.Await(picky); }), "timed out while waiting for entity: w");
  EXPECT_EQ(reads(), 4u);

  // A failed read ends the wait at once.
  Control().ClearJournal();
  Control().AddFault({{"method", "GET"}, {"path", "/cloudapi/1.0.0/entities/.*"}, {"status", 404}});
  start = utils::Now();
  EXPECT_THAT(ErrorOf([&] { e.Await(defaults); }), Not(HasSubstr("timed out")));
  EXPECT_EQ(utils::Now() - start, std::chrono::seconds(0));
}

// --- Deletion ---

TEST_F(EntityTest, Deletion) {
  Type<Widget> type = Realized();
  // An entity that cannot be resolved is still deleted.
  Entity<Widget> broken = type.CreateEntity("broken", Widget{"", 1});
  Control().ClearJournal();
  broken.Delete(false);
  // Under the tag of this process's own last write (the creation).
  EXPECT_THAT(Sent(), ElementsAre("POST /entities/" + broken.Identifier() + "/resolve",
                                  "DELETE /entities/" + broken.Identifier()));
  EXPECT_FALSE(broken.Exists());

  // The deletion task is waited for; its failure is the deletion's.
  Entity<Widget> kept = type.CreateEntity("kept", Widget{"k", 1});
  kept.Resolve();
  Control().Post("/__sim/rde/task-rules",
                 {{"operation", "delete"}, {"script", {"running", "error"}}});
  EXPECT_EQ(ErrorOf([&] { kept.Delete(true); }), "'Delete entity kept':'error'");
  EXPECT_EQ(Control().Journal(0, "/cloudapi/1.0.0/entities/.*", "DELETE").back()["query"],
            "invokeHooks=true");
  EXPECT_TRUE(kept.Exists());

  // A server that refuses every deletion: every 5 seconds for 180 seconds, the last refusal.
  Control().AddFault({{"method", "DELETE"},
                      {"path", "/cloudapi/1.0.0/entities/.*"},
                      {"status", 400},
                      {"count", 1000},
                      {"body", {{"message", "deletion refused"}}}});
  Control().ClearJournal();
  utils::TimePoint start = utils::Now();
  EXPECT_THAT(ErrorOf([&] { kept.DeleteWithRetry(false); }), HasSubstr("deletion refused"));
  EXPECT_EQ(utils::Now() - start, std::chrono::seconds(180));
  EXPECT_EQ(Control().Journal(0, "", "DELETE").size(), 37u);
  Control().ClearFaults();
  kept.DeleteWithRetry(false);
  EXPECT_FALSE(kept.Exists());
}

// --- Behaviours ---

TEST_F(EntityTest, BehavioursAreInvokedThroughTheEntitysVersion) {
  Entity<Widget> e = Realized(WidgetSpec()).CreateEntity("w", Widget{"a", 1});
  const std::string start = "urn:tarvex:behavior-interface:start:acme:widget:1.0.0";
  EXPECT_EQ(e.BehaviorIdentifier("start"), start);

  SimJson rule = {{"operation", "invoke"},
                  {"behavior", "start"},
                  {"invocation_id", "inv-7"},
                  {"script", {"running", "success"}}};
  rule["log"] =
      "{\"level\":\"info\",\"msg\":\"starting\"}\n"
      "{\"level\":\"ERROR\",\"msg\":\"failed\",\"step\":3}\n\n";
  Control().Post("/__sim/rde/task-rules", rule);
  auto task = e.InvokeBehavior("start", {{"name", "x"}});
  ASSERT_TRUE(task.has_value());
  EXPECT_TRUE(task->IsRunning());
  auto post = Control().Journal(0, ".*/invocations", "POST").back();
  EXPECT_EQ(post["path"],
            "/cloudapi/1.0.0/entities/" + e.Identifier() + "/behaviors/" + start + "/invocations");
  EXPECT_EQ(post["body"], R"({"arguments":{"name":"x"}})");

  BehaviourLogEntryCollection log = e.GetBehaviorInvocationJsonLogs("start", "inv-7");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log.HasErrors());
  EXPECT_EQ(log.GetLastError()->msg, "failed");
  EXPECT_EQ(log.GetLastError()->fields, (logging::Fields{{"step", 3}}));
  // A log that cannot be read and is empty: the failure.
  EXPECT_THAT(ErrorOf([&] { e.GetBehaviorInvocationJsonLogs("start", "inv-none"); }),
              HasSubstr("does not exist"));

  // Waiting for the invocation: its failure is the call's.
  Control().Post("/__sim/rde/task-rules",
                 {{"operation", "invoke"}, {"script", {"running", "error"}}});
  EXPECT_EQ(ErrorOf([&] { e.InvokeBehaviorAndWait("stop", {}); }),
            "'Invoke behavior stop':'error'");
  e.InvokeBehaviorAndWait("stop", {}, osn::rde::Arguments{{"vendor", "acme"}});
  EXPECT_EQ(Control().Journal(0, ".*/invocations", "POST").back()["body"],
            R"({"metadata":{"invocation":{"manifest":{"vendor":"acme"}}}})");
}

}  // namespace
}  // namespace zandrel::entity
