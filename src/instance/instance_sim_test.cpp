// The instance record against the simulator: its schema, scope parsing, the runtime facts and
// the lookup of an add-on's instances.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "entity/entity.hpp"
#include "global/global.hpp"
#include "instance/instance.hpp"
#include "instance/resource_store.hpp"
#include "osn/client_test_fixture.hpp"
#include "progress/progress.hpp"

namespace zandrel::instance {
namespace {

using json::Json;
using osn::testing::ErrorOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class InstanceSimTest : public osn::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    Control().Delete("/__sim/rde");
    progress::SetSilent(true);
    client_ = Connect();
    type_ = EntitySpec().GetLocalType(client_);
    type_->Realize();
  }

  // An instance record as the instance commands make one.
  Instance NewRecord(const std::string& name) {
    Instance i;
    i.name = name;
    i.solution_name = "app";
    i.solution_vendor = "acme";
    i.solution_version = "1.0.0";
    i.status = kStatusInProgress;
    i.prototype = "urn:tarvex:entity:quorix:solutions_add_on:1.0.0:0b1c9d1e";
    i.encryption_key = "user key";
    i.runtime = NewRuntime(*client_);
    i.requests.push_back(Request{kStatusInProgress, kOperationCreate, "", "", "admin",
                                 "2024-05-01T10:00:00.123456789Z", ""});
    return i;
  }

  std::vector<std::string> Names(const std::vector<entity::Entity<Instance>>& found) {
    std::vector<std::string> out;
    for (const auto& e : found) out.push_back(e.Name());
    return out;
  }

  osn::ClientPtr client_;
  std::optional<entity::Type<Instance>> type_;
};

TEST_F(InstanceSimTest, RecordsResolveAgainstTheSchema) {
  auto record = std::make_shared<Instance>(NewRecord("prod"));
  record->scope = ParseScope(*client_, "Acme", false);
  PropertyBagPtr bag = record->NewPropertyBag()->WithNewEncryption(crypto::NewCipher("user key"));
  bag->Set("size", 3);
  bag->SetSecure("password", "pw");
  bag->WithPrefix("db.")->Set("host", "10.0.0.5");
  NewResourceStore(record, {})->Add("urn:tarvex:role:1", "app role", "db", "admin", false);
  record->elements.push_back(Element{"db", kStatusReady, "2024-05-01T10:01:00Z"});

  entity::Entity<Instance> created = type_->CreateEntity("acme.app-1.0.0-prod", *record);
  created.Resolve();
  EXPECT_TRUE(created.Resolved());
  // All of it comes back but the key, which the type's schema restricts: the server keeps it to
  // itself.
  Instance shown = *record;
  shown.encryption_key.clear();
  EXPECT_EQ(json::ToJson(created.Object()), json::ToJson(shown));
  EXPECT_EQ(Control().Get("/__sim/rde/entities/" +
                          created.Identifier())["record"]["entity"]["encryptionKey"],
            "user key");
  Instance read = created.Object();
  PropertyBagPtr read_bag = read.NewPropertyBag()->WithEncryption(crypto::NewCipher("user key"));
  EXPECT_TRUE(read_bag->ValidateEncryption());
  EXPECT_EQ(read_bag->Get("password"), Json("pw"));

  // A record that breaks the schema does not resolve: the server checks what this tool writes.
  Instance broken = NewRecord("broken");
  broken.prototype.clear();
  entity::Entity<Instance> bad = type_->CreateEntity("acme.app-1.0.0-broken", broken);
  EXPECT_THAT(ErrorOf([&] { bad.Resolve(); }), HasSubstr("/prototype"));
}

TEST_F(InstanceSimTest, ScopeParsing) {
  Scope none = ParseScope(*client_, "", false);
  EXPECT_TRUE(none.provider_scoped);
  EXPECT_FALSE(none.tenant_scoped);
  EXPECT_TRUE(none.tenants.empty());
  EXPECT_EQ(json::Dump(json::ToJson(none)),
            R"({"providerScoped":true,"tenantScoped":false,"allTenants":false})");

  Scope all = ParseScope(*client_, "", true);
  EXPECT_TRUE(all.tenant_scoped);
  EXPECT_TRUE(all.all_tenants);

  Control().ClearJournal();
  Scope one = ParseScope(*client_, ",,Acme,", false);
  EXPECT_THAT(one.tenants, ElementsAre("Acme"));
  EXPECT_TRUE(one.tenant_scoped);
  EXPECT_FALSE(one.all_tenants);
  EXPECT_EQ(Count("GET", "/cloudapi/1.0.0/orgs"), 1u);

  EXPECT_EQ(ErrorOf([&] { ParseScope(*client_, "Acme,Nowhere", false); }),
            "Organization 'Nowhere' not found");
  // Parts are not trimmed.
  EXPECT_EQ(ErrorOf([&] { ParseScope(*client_, "Acme, System", false); }),
            "tenant name \" System\" is not valid: it must not contain white space, control "
            "characters or any of \";,=*()\\\"");

  // A name that would add filter conditions is refused before anything is asked.
  Control().ClearJournal();
  for (const char* tenant : {"Nowhere;name==Acme", "A*", "x=y"}) {
    EXPECT_THAT(ErrorOf([&] { ParseScope(*client_, tenant, false); }), HasSubstr("is not valid"))
        << tenant;
  }
  EXPECT_EQ(Count("GET", "/cloudapi/1.0.0/orgs"), 0u);

  // A server failure is handed on as it is (to a new run: this one knows Acme already).
  osn::ClientPtr run = Connect();
  Control().AddFault({{"method", "GET"}, {"path", "/cloudapi/1\\.0\\.0/orgs"}, {"status", 403}});
  try {
    ParseScope(*run, "Acme", false);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(errors::StatusCodeOf(e), 403);
  }
}

TEST_F(InstanceSimTest, RuntimeFacts) {
  Runtime r = NewRuntime(*client_);
  EXPECT_EQ(r.sdk_version, global::Version());
  EXPECT_EQ(r.environment, global::Environment());
  EXPECT_EQ(r.toolchain_version, global::RuntimeVersion());
  EXPECT_FALSE(r.toolchain_version.empty());
  EXPECT_EQ(r.osn_version, "10.6.0.1");
}

TEST_F(InstanceSimTest, SiblingDiscovery) {
  // Another version of the type holds instances too.
  auto newer_spec = entity::NewTypeSpec<Instance>(
      EntitySpec().GetName(), EntitySpec().GetDescription(), EntitySpec().GetNss(),
      EntitySpec().GetVendor(), "1.1.0", *EntitySpec().GetLocalSchema());
  entity::Type<Instance> newer = newer_spec.GetLocalType(client_);
  newer.Realize();

  struct Seed {
    const entity::Type<Instance>* type;
    std::string entity_name;
    std::string instance_name;
  };
  const std::vector<Seed> seeds = {
      {&*type_, "v.app-1.0.0-prod", "prod"},
      {&*type_, "v.app-beta-prod", "prod"},         // "beta" is no version
      {&*type_, "v.app-extra-1.0.0-prod", "prod"},  // the add-on app-extra
      {&newer, "v.app-2.0.0-rc.1-test", "test"},    // pre-release, newer type version
      {&*type_, "v.apple-1.0.0-prod", "prod"},      // another add-on
      {&*type_, "w.app-1.0.0-prod", "prod"},        // another vendor
      {&*type_, "vx.app-1.0.0-prod", "prod"},       // what "v*" would match
      {&*type_, "v;x.app-1.0.0-odd", "odd"},        // a vendor holding a filter character
      {&*type_, "v.app-1.0.0", "other"},            // no instance name: the rest is a version
  };
  for (const auto& s : seeds) {
    Instance record = NewRecord(s.instance_name);
    s.type->CreateEntity(s.entity_name, record);
  }
  entity::TypeList<Instance> types = EntitySpec().GetRemoteTypes(client_);
  ASSERT_EQ(types.size(), 2u);

  EXPECT_THAT(Names(GetSolutionInstances(types, "v", "app")),
              ElementsAre("v.app-1.0.0-prod", "v.app-2.0.0-rc.1-test", "v.app-1.0.0"));
  EXPECT_THAT(Names(GetSolutionInstances(types, "v", "app-extra")),
              ElementsAre("v.app-extra-1.0.0-prod"));
  EXPECT_THAT(Names(GetSolutionInstances(types, "v;x", "app")), ElementsAre("v;x.app-1.0.0-odd"));
  EXPECT_TRUE(GetSolutionInstances(types, "v*", "app").empty());
  EXPECT_TRUE(GetSolutionInstances(types, "nobody", "app").empty());
  // The entities come bound to their own type version, with their records.
  auto found = GetSolutionInstances(types, "v", "app");
  EXPECT_EQ(found[1].Type().VersionText(), "1.1.0");
  EXPECT_EQ(found[1].Object().name, "test");
}

}  // namespace
}  // namespace zandrel::instance
