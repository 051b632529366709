// The tool's own entity types: their type specs, and their schemas as the server applies
// them to records of each type.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "entity/entity.hpp"
#include "instance/entity_spec.hpp"
#include "instance/request/entity_spec.hpp"
#include "instance/saga/entity_spec.hpp"
#include "instance/task/entity_spec.hpp"
#include "osn/client_test_fixture.hpp"
#include "solution/entity_spec.hpp"
#include "solution/manifest.hpp"
#include "solution/org/entity_spec.hpp"

namespace zandrel::entity {
namespace {

using osn::testing::ErrorOf;
using ::testing::HasSubstr;

// Checks the tool's six type specs field by field against a literal table, then has a simulated
// server check records against the schemas of the five types the tool owns. The first test needs
// no server. The later ones share a fixture that clears the server's entity state and connects
// anew, and they go from spec to local type, realization, entity creation and resolution, where
// the schema is applied.
TEST(EntitySpecsTest, TheToolsTypes) {
  struct Case {
    const TypeSpecBase* spec;
    // An empty version marks a type without a local version: the checks below then expect no
    // version and HasLocalType() to be false.
    std::string name, description, nss, version;
    // Behaviour name and timeout, in the order the spec lists them, since the two lists are
    // compared index by index.
    std::vector<std::pair<std::string, int>> behaviors;
  };
  const std::vector<Case> cases = {
      {&solution::EntitySpec(),
       "Solution Add-On",
       "Solution Add-On configuration state.",
       "solutions_add_on",
       "1.0.0",
       {{"realize", 3600}, {"createInstance", 18000}}},
      {&instance::EntitySpec(),
       "Solution Add-On EntityInstance",
       "Solution Add-On instance.",
       "solutions_add_on_instance",
       "1.0.0",
       {{"invoke", 18000}}},
      {&instance::request::EntitySpec(),
       "Solution Add-On Request",
       "Solution Add-On request.",
       "solutions_add_on_request",
       "1.0.0",
       {}},
      {&instance::task::EntitySpec(),
       "Solution Add-On Task",
       "Solution Add-On task.",
       "solutions_add_on_task",
       "1.0.0",
       {}},
      {&instance::saga::EntitySpec(),
       "Solution Add-On Transaction",
       "Solution Add-On transaction.",
       "solutions_add_on_saga",
       "1.0.0",
       {}},
      {&solution::org::EntitySpec(),
       "Solutions Organization",
       "Solutions Organization.",
       "solutions_organization",
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.spec->GetName(), c.name);
    EXPECT_EQ(c.spec->GetDescription(), c.description);
    EXPECT_EQ(c.spec->GetNss(), c.nss);
    EXPECT_EQ(c.spec->GetVendor(), "quorix");
    // A spec without a version compares as "", so the organization's row needs no branch of its
    // own and the missing value is not dereferenced.
    EXPECT_EQ(c.spec->GetVersion() ? c.spec->GetVersion()->String() : "", c.version);
    EXPECT_EQ(c.spec->HasLocalType(), !c.version.empty());
    // The schema is dereferenced only for types with a local version; the organization's row skips
    // this.
    if (c.spec->HasLocalType()) {
      const json::Json& schema = *c.spec->GetLocalSchema();
      EXPECT_EQ(schema["$schema"], "http://json-schema.org/draft-07/schema#");
    }
    // An ASSERT, because the loop below indexes the spec's behaviours by the table's size. A
    // mismatch ends the whole test, so later rows are not checked either.
    ASSERT_EQ(c.spec->GetBehaviors().size(), c.behaviors.size());
    for (size_t i = 0; i < c.behaviors.size(); ++i) {
      const BehaviorSpec& b = c.spec->GetBehaviors()[i];
      EXPECT_EQ(b.behavior, c.behaviors[i].first);
      EXPECT_EQ(b.timeout, c.behaviors[i].second);
      EXPECT_EQ(b.activity, "RealizeActivity");
      EXPECT_EQ(b.access_control, "urn:tarvex:accessLevel:FullControl");
    }
  }
  // The namespace stops before the version, even for a type that has one: solutions_add_on is at
  // 1.0.0, yet its namespace does not end in it.
  EXPECT_EQ(solution::org::EntitySpec().GetTypeNamespace(),
            "urn:tarvex:type:quorix:solutions_organization");
  EXPECT_EQ(solution::EntitySpec().GetTypeNamespace(), "urn:tarvex:type:quorix:solutions_add_on");
}

class EntitySchemasTest : public osn::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Types and entities left on the server by an earlier test would otherwise still be there when
    // this one realizes the same identifiers.
    Control().Delete("/__sim/rde");
    progress::SetSilent(true);
    client_ = Connect();
  }
  osn::ClientPtr client_;
};

TEST_F(EntitySchemasTest, LocalTypesAndTheOrganization) {
  // The identifier is the type namespace plus ":" and the version. It is available without
  // realizing the type.
  EXPECT_EQ(instance::request::EntitySpec().GetLocalType(client_).Identifier(),
            "urn:tarvex:type:quorix:solutions_add_on_request:1.0.0");
  // EXPECT_THROW checks only the exception's type, so the inner handler compares the text and
  // throws again; without that second throw the outer check would see no exception and fail.
  EXPECT_THROW(
      {
        try {
          solution::org::EntitySpec().GetLocalType(client_);
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "type Solutions Organization is not owned by extensibility SDK");
          throw;
        }
      },
      std::logic_error);
}

// Each type realized on the server accepts a record of the tool's shape and refuses a broken one.
TEST_F(EntitySchemasTest, TheServerChecksRecordsAgainstTheSchemas) {
  // Nine fraction digits, so the schema's date-time check has to accept nanosecond precision.
  const std::string when = "2024-05-01T10:00:00.123456789Z";
  // Goes through the tool's own parser and serializer, so the schema is tried on the manifest JSON
  // the tool produces, not on a handwritten copy.
  solution::Manifest manifest = solution::LoadManifestFromText(R"(
name: app
vendor: acme
version: 1.0.0
osnVersion: 10.6.0
friendlyName: App
description: An app.
policies:
  supportsMultipleInstances: true
inputs:
  - name: size
    type: Integer
    title: Size
    description: The size.
    default: 3
    values:
      small: "1"
operations:
  - name: scale
    description: Scales the app.
    action: scale
    timeout: 5
triggers:
  - event: PreCreate
    action: check
elements:
  - name: ui
    type: ui-plugin
    description: The plugin.
    spec:
      file: plugin.zip
)");
  json::Json solution_record = {
      {"status", "READY"},
      {"origin", {{"catalogItemId", "c-1"}, {"acceptedBy", "admin"}, {"acceptedOn", when}}},
      {"manifest", json::ToJson(manifest)},
      {"eula", "Terms."},
      {"icon", ""}};
  // The key stays and holds null, so the refusal is about the value's type, not about a missing
  // property.
  json::Json no_origin = solution_record;
  no_origin["origin"] = nullptr;

  json::Json instance_record = json::Json::parse(R"({
    "name": "prod", "addonInstanceSolutionName": "app", "addonInstanceSolutionVendor": "acme",
    "addonInstanceSolutionVersion": "1.0.0", "status": "READY",
    "prototype": "urn:tarvex:entity:quorix:solutions_add_on:1.0.0:0b1c9d1e-2f3a-4b5c-8d6e-7f8091a2b3c4",
    "encryptionKey": "", "scope": {"providerScoped": true, "tenantScoped": false, "allTenants": false},
    "runtime": {"sdkVersion": "1.0.0", "toolchainVersion": "gcc 12", "osnVersion": "10.6.0",
                "environment": ""},
    "properties": {"size": 3, "password": "secure@AAAA"},
    "requests": [{"status": "READY", "operation": "CREATE", "error": "", "invocationId": "",
                  "startedBy": "admin", "startedOn": "2024-05-01T10:00:00.5+02:00",
                  "completedOn": "2024-05-01T10:05:00Z"}],
    "resources": [{"name": "plugin", "ref": "urn:tarvex:uiPlugin:1", "owner": "ui",
                   "external": false, "createdBy": "admin", "createdOn": "2024-05-01T10:01:00Z"}],
    "elements": [{"name": "ui", "status": "READY", "timestamp": "2024-05-01T10:02:00Z"}]})");
  // One changed value in an otherwise valid copy, so the refusal can be pinned to the path
  // /elements/0/timestamp.
  json::Json bad_instance = instance_record;
  bad_instance["elements"][0]["timestamp"] = "yesterday";

  json::Json request_record = json::Json::parse(R"({
    "addonRequestId": "r-1", "addonRequestSolutionName": "app", "addonRequestSolutionVendor": "acme",
    "addonRequestInstanceName": "prod", "operation": "create", "status": "success", "ready": true,
    "error": "", "watchdogTimer": "2024-05-01T10:00:00Z", "watchdogInterval": 15, "inputs": {},
    "startedBy": "admin", "startedOn": "2024-05-01T10:00:00Z", "completedOn": "2024-05-01T10:05:00Z",
    "completedSteps": 3, "totalSteps": 3, "invocationId": ""})");
  // Here the key itself is removed, which gives the "missing required property" refusal instead of
  // one about a value.
  json::Json running_request = request_record;
  running_request.erase("ready");  // left out while false

  json::Json task_record = json::Json::parse(R"({
    "addonTaskId": "t-1", "addonTaskRequestId": "r-1", "addonTaskSolutionName": "app",
    "addonTaskSolutionVendor": "acme", "addonTaskInstanceName": "prod", "operation": "Deploying ui",
    "status": "success", "ready": true, "startedBy": "admin", "startedOn": "2024-05-01T10:00:00Z",
    "completedOn": "2024-05-01T10:01:00Z", "data": {}})");
  // Zero characters against a minimum length of 1; the property is present and still a string.
  json::Json unnamed_task = task_record;
  unnamed_task["operation"] = "";

  json::Json log_record = json::Json::parse(R"({
    "addonTransactionLogId": "l-1", "addonTransactionId": "acme.app-prod",
    "addonTransactionSolutionName": "app", "addonTransactionSolutionVendor": "acme",
    "addonTransactionInstanceName": "prod", "previousId": "", "status": "running", "error": "",
    "createdOn": "2024-05-01T10:00:00Z", "data": {"snapshot": {"a": 1}}})");
  json::Json log_without_data = log_record;
  log_without_data["data"] = nullptr;

  struct Case {
    const TypeSpecBase* spec;
    json::Json valid;
    json::Json invalid;
    // Part of the refusal's text, matched as a substring, so wording around it may change.
    std::string problem;
  };
  const std::vector<Case> cases = {
      {&solution::EntitySpec(), solution_record, no_origin, "/origin: expected object, got null"},
      {&instance::EntitySpec(), instance_record, bad_instance,
       "/elements/0/timestamp: \"yesterday\" is not a date-time"},
      {&instance::request::EntitySpec(), request_record, running_request,
       "missing required property \"ready\""},
      {&instance::task::EntitySpec(), task_record, unnamed_task, "/operation: text shorter than 1"},
      {&instance::saga::EntitySpec(), log_record, log_without_data, "/data: expected object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec->GetName());
    // The same spec rebuilt with raw JSON as its record type, so broken records can be sent as
    // they are, with nulls and missing keys. The version is dereferenced unchecked, so a row needs
    // a type with a local version.
    auto spec = NewTypeSpec<json::Json>(
        c.spec->GetName(), c.spec->GetDescription(), c.spec->GetNss(), c.spec->GetVendor(),
        c.spec->GetVersion()->String(), *c.spec->GetLocalSchema(), c.spec->GetBehaviors());
    Type<json::Json> type = spec.GetLocalType(client_);
    // Must come before CreateEntity, which refuses a type that is not realized.
    type.Realize();
    Entity<json::Json> valid = type.CreateEntity("valid", c.valid);
    valid.Resolve();
    EXPECT_TRUE(valid.Resolved());
    // Creation accepts the broken record; the schema is applied only on resolution, so the error
    // is expected from Resolve().
    Entity<json::Json> invalid = type.CreateEntity("invalid", c.invalid);
    EXPECT_THAT(ErrorOf([&] { invalid.Resolve(); }), HasSubstr(c.problem));
    // The handle takes over the failed state even though Resolve() threw.
    EXPECT_EQ(invalid.State(), "RESOLUTION_ERROR");
  }
}

}  // namespace
}  // namespace zandrel::entity
