// The instance context against the simulator: loading (siblings, keys, ownership, absent
// parts), creation with its stored inputs, request inputs, completion and the purge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/cipher.hpp"
#include "elements/element/type.hpp"
#include "engine/context_test_fixture.hpp"
#include "instance/entity_spec.hpp"
#include "instance/request/request.hpp"
#include "instance/saga/saga.hpp"
#include "instance/task/task.hpp"
#include "solution/entity_spec.hpp"

namespace zandrel::engine {

namespace {

using json::Json;
using osn::testing::ErrorOf;
using testing::ContextSimTest;
using ::testing::HasSubstr;
using testing::kKey;
using ::testing::StartsWith;
using tests::support::SimJson;

class ContextTest : public ContextSimTest {};

InputCollection SomeInputs() {
  InputCollection inputs;
  inputs.Set("size", 5);
  inputs.Set("password", "pa,ss\"word");
  inputs.Set("tags", Json::array({"a", "b"}));
  return inputs;
}

TEST_F(ContextTest, CreationStoresInputsAndSharesOneRecord) {
  auto ctx = Created("prod", SomeInputs());
  ASSERT_TRUE(ctx->entity_instance);
  EXPECT_TRUE(ctx->has_instance_ownership);
  EXPECT_TRUE(ctx->entity_instance->Resolved());
  // The record is the handle's own payload, and the bag works on its very map.
  EXPECT_EQ(ctx->instance.get(), &ctx->entity_instance->Object());
  EXPECT_EQ(ctx->properties->Get("size"), Json(5));
  EXPECT_EQ(ctx->properties->Get("password"), Json("pa,ss\"word"));
  ctx->properties->Set("db.host", "10.0.0.1");
  ctx->entity_instance->Update(*ctx->instance);
  SimJson stored = Stored(ctx->entity_instance->Identifier())["entity"];
  EXPECT_EQ(stored["name"], "prod");
  EXPECT_EQ(stored["status"], "IN_PROGRESS");
  EXPECT_EQ(stored["properties"]["db.host"], "10.0.0.1");
  EXPECT_THAT(stored["properties"]["password"].get<std::string>(), StartsWith("secure@"));
  EXPECT_EQ(stored["requests"][0]["operation"], "CREATE");
  EXPECT_EQ(stored["requests"][0]["startedBy"], osn::testing::kAdmin);
  EXPECT_EQ(ctx->instance_prototype->status, "READY");

  // The request stores secure inputs as cipher text of their JSON, without marker.
  SimJson request = Stored(ctx->request->EntityId())["entity"];
  EXPECT_EQ(request["inputs"]["size"], 5);
  EXPECT_EQ(request["inputs"]["tags"], SimJson::array({"a", "b"}));
  std::string secret = request["inputs"]["password"];
  EXPECT_THAT(secret, ::testing::Not(StartsWith("secure@")));
  EXPECT_EQ(crypto::NewCipher(kKey)->DecryptString(secret), "\"pa,ss\\\"word\"");
  EXPECT_EQ(DecryptInputs(ctx->request->Inputs(), ctx->manifest->inputs, ctx->encryption_key),
            SomeInputs().ToJson());
  // Values that are no text stay as they are; unknown inputs fail.
  EXPECT_EQ(DecryptInputs(Json{{"password", 7}}, ctx->manifest->inputs, ctx->encryption_key),
            Json({{"password", 7}}));
  EXPECT_EQ(ErrorOf([&] {
              EncryptInputs(Json{{"other", 1}}, ctx->manifest->inputs, ctx->encryption_key);
            }),
            "input other does not exist");
}

TEST_F(ContextTest, LoadingFindsTheInstanceSiblingsAndRequests) {
  Created("prod");
  Created("test");
  // Another add-on whose name begins with this one's: not a sibling.
  auto types = instance::EntitySpec().GetRemoteTypes(client_);
  instance::Instance other;
  other.name = "prod";
  other.solution_name = "backup-bar";
  other.prototype = "x";
  types[0].CreateEntity("acme.backup-bar-1.0.0-prod", other);

  auto ctx = Load("prod");
  ASSERT_TRUE(ctx->instance);
  EXPECT_EQ(ctx->instance->name, "prod");
  ASSERT_EQ(ctx->siblings.size(), 1u);
  EXPECT_EQ(ctx->siblings[0].Object().name, "test");
  ASSERT_EQ(ctx->requests.size(), 1u);
  EXPECT_EQ(ctx->request, ctx->requests.back());
  EXPECT_TRUE(ctx->has_instance_ownership);

  // Without a key the instance loads, unopened.
  auto no_key = Load("prod", "");
  ASSERT_TRUE(no_key->instance);
  EXPECT_FALSE(no_key->properties->SupportEncryption());

  // A wrong key fails before any request is read.
  Control().ClearJournal();
  EXPECT_EQ(ErrorOf([&] { Load("prod", "wrong"); }), "instance 'prod' has invalid encryption key");
  EXPECT_EQ(Count("GET", "solutions_add_on_request"), 0u);

  // No instance: nothing held, owned.
  auto none = Load("nothing");
  EXPECT_FALSE(none->instance);
  EXPECT_FALSE(none->entity_instance);
  EXPECT_EQ(none->siblings.size(), 2u);
  EXPECT_TRUE(none->has_instance_ownership);
}

TEST_F(ContextTest, SolutionsServiceAccountDoesNotOwnAPendingInstance) {
  auto made = Load("agent");
  made->CreateOperationRequest("create", made->manifest->inputs, 0);
  made->CreateInstance("CREATE", instance::kStatusPending, "", false);
  auto ready = Created("ready");
  ready->CompleteInstanceOperation(nullptr);

  const std::string sa = osn::kSolutionsServiceAccount;
  Control().AddUser(sa, "sa-secret-1234", "System");
  osn::ClientConfig config = Config();
  config.username = sa;
  config.password = "sa-secret-1234";
  osn::ClientPtr sa_client = Connect(config);
  struct Case {
    std::string name;
    bool owns;
  };
  for (const Case& c : {Case{"agent", false}, Case{"ready", true}, Case{"new", true}}) {
    auto ctx = Context::New(sa_client, c.name, kKey, {}, {});
    EXPECT_TRUE(ctx->is_solutions_service_account);
    ctx->LoadSolution();
    ctx->RealizeInstanceTypes();
    ctx->LoadInstance();
    EXPECT_EQ(ctx->has_instance_ownership, c.owns) << c.name;
  }
}

TEST_F(ContextTest, AbsentSolutionTypeAndGonePrototype) {
  // The server lists no solution type, even after the realization made them: the run goes by
  // the types it made itself, and loading by name finds nothing, without failing.
  auto ctx = Context::New(client_, "prod", kKey, {}, {});
  Control().AddFault({{"method", "GET"},
                      {"path", "/cloudapi/1\\.0\\.0/entityTypes"},
                      {"count", 100},
                      {"status", 200},
                      {"body",
                       {{"resultTotal", 0},
                        {"pageCount", 0},
                        {"page", 1},
                        {"pageSize", 25},
                        {"values", SimJson::array()}}}});
  ctx->LoadSolution();
  EXPECT_FALSE(ctx->solution);
  EXPECT_FALSE(ctx->solution_entity_instance);
  ASSERT_TRUE(ctx->solution_entity_types);
  EXPECT_EQ(ctx->solution_entity_types->size(), 1u);
  Control().ClearFaults();
  // With the type but without the entity: absent as well.
  ctx->LoadSolution();
  EXPECT_FALSE(ctx->solution);
  EXPECT_FALSE(ctx->solution_entity_types->empty());

  // An instance whose registered version is gone still loads, without prototype.
  auto made = Created("prod");
  std::string solution_id = made->solution_entity_instance->Identifier();
  made->solution_entity_instance->Delete(false);
  auto loaded = Context::New(client_, "prod", kKey, {}, {});
  loaded->LoadSolution();
  loaded->RealizeInstanceTypes();
  loaded->LoadInstance();
  ASSERT_TRUE(loaded->instance);
  EXPECT_FALSE(loaded->instance_prototype);
  EXPECT_EQ(ErrorOf([&] { loaded->RequireInstancePrototype(); }),
            "solution " + solution_id + " of instance 'prod' does not exist");
}

TEST_F(ContextTest, CompletionRereadsAfterAConcurrentChange) {
  auto ctx = Created("prod");
  ctx->instance->elements.push_back(
      instance::Element{"db", instance::kStatusInProgress, "2024-05-01T10:00:00Z"});
  ctx->entity_instance->Update(*ctx->instance);
  // Another process adds a request entry meanwhile.
  SimJson stored = Stored(ctx->entity_instance->Identifier())["entity"];
  SimJson requests = stored["requests"];
  requests.push_back({{"status", "IN_PROGRESS"},
                      {"operation", "PUBLISH"},
                      {"error", ""},
                      {"invocationId", ""},
                      {"startedBy", "other"},
                      {"startedOn", "2024-05-01T10:00:00Z"}});
  PatchStored(ctx->entity_instance->Identifier(), {{"entity", {{"requests", requests}}}});

  EXPECT_EQ(ErrorOf([&] { ctx->CompleteInstanceOperation(errors::New("boom").node()); }), "boom");
  SimJson after = Stored(ctx->entity_instance->Identifier())["entity"];
  EXPECT_EQ(after["status"], "FAILED");
  ASSERT_EQ(after["requests"].size(), 2u);
  EXPECT_EQ(after["requests"][1]["status"], "FAILED");
  // The failure text, without call stacks.
  EXPECT_EQ(after["requests"][1]["error"], "boom");
  EXPECT_EQ(after["requests"][0]["status"], "IN_PROGRESS");
  EXPECT_EQ(after["elements"][0]["status"], "FAILED");
  // The context follows the stored record.
  EXPECT_EQ(ctx->instance->status, "FAILED");
  EXPECT_EQ(ctx->instance.get(), &ctx->entity_instance->Object());
}

TEST_F(ContextTest, CompletionOfAFinalRecord) {
  // Failed by another process (a cancel) while this run failed too: its error as it is.
  auto failed = Created("one");
  PatchStored(failed->entity_instance->Identifier(), {{"entity", {{"status", "FAILED"}}}});
  EXPECT_EQ(ErrorOf([&] { failed->CompleteInstanceOperation(errors::New("own").node()); }), "own");
  // ... while this run succeeded: not a success.
  auto taken = Created("two");
  PatchStored(taken->entity_instance->Identifier(), {{"entity", {{"status", "FAILED"}}}});
  EXPECT_EQ(ErrorOf([&] { taken->CompleteInstanceOperation(nullptr); }),
            "instance 'two' was marked FAILED by another process while the operation ran");
  EXPECT_EQ(Stored(taken->entity_instance->Identifier())["entity"]["status"], "FAILED");
  // Known final before the completion: nothing is written.
  auto known = Created("three");
  known->CompleteInstanceOperation(nullptr);
  Control().ClearJournal();
  EXPECT_EQ(ErrorOf([&] { known->CompleteInstanceOperation(nullptr); }), "");
  EXPECT_EQ(Count("PUT", ".*"), 0u);
  EXPECT_EQ(Stored(known->entity_instance->Identifier())["entity"]["status"], "READY");

  // A day-2 operation's completion changes the last entry in memory only.
  auto invoked = Created("four");
  Control().ClearJournal();
  EXPECT_EQ(ErrorOf([&] { invoked->CompleteInvokeInstanceOperation(errors::New("op").node()); }),
            "op");
  EXPECT_EQ(invoked->instance->requests.Last()->status, "FAILED");
  EXPECT_EQ(invoked->instance->requests.Last()->error, "op");
  EXPECT_EQ(invoked->instance->status, "IN_PROGRESS");
  EXPECT_EQ(Count("PUT", ".*"), 0u);
}

TEST_F(ContextTest, CompletedDeleteRemovesTheEntityAndThePurgeTheRest) {
  auto ctx = Created("prod");
  ctx->request->NewTask("Creating");
  ctx->transaction->NewLog("/create/operation");
  ctx->CompleteInstanceOperation(nullptr);
  ctx->StartInstanceOperation("DELETE", instance::kStatusInProgress);
  std::string id = ctx->entity_instance->Identifier();
  ctx->CompleteInstanceOperation(nullptr);
  EXPECT_FALSE(ctx->instance);
  EXPECT_FALSE(ctx->entity_instance);
  EXPECT_NE(ErrorOf([&] { Stored(id); }), "");
  ctx->PurgeInstanceLeftovers();
  EXPECT_TRUE(StoredOfType("solutions_add_on_request").empty());
  EXPECT_TRUE(StoredOfType("solutions_add_on_task").empty());
  EXPECT_TRUE(StoredOfType("solutions_add_on_saga").empty());
}

TEST_F(ContextTest, StartTakesOverAPendingEntryAndCommitPopsFromTheHead) {
  auto ctx = Load("prod");
  ctx->CreateOperationRequest("create", ctx->manifest->inputs, 0);
  ctx->CreateInstance("CREATE", instance::kStatusPending, "", false);
  ctx->StartInstanceOperation("CREATE", instance::kStatusInProgress);
  EXPECT_EQ(ctx->instance->requests.size(), 1u);
  EXPECT_EQ(ctx->instance->requests[0].status, "IN_PROGRESS");
  ctx->StartInstanceOperation("PUBLISH", instance::kStatusInProgress);
  EXPECT_EQ(ctx->instance->requests.size(), 2u);

  ctx->LoadTransaction();
  ctx->transaction->NewLog("/a");
  ctx->transaction->NewLog("/b");
  // A failure marks the running head only.
  ctx->CommitTransaction(errors::New("bad").node());
  EXPECT_EQ(ctx->transaction->Head()->Status(), "error");
  EXPECT_EQ(ctx->transaction->Root()->Status(), "running");
  ctx->CommitTransaction(errors::New("again").node());
  EXPECT_THAT(ctx->transaction->Head()->Object().error, StartsWith("bad"));
  // An interrupted commit leaves a chain that loads from the root.
  Control().AddFault(
      {{"method", "DELETE"}, {"path", ".*/entities/.*"}, {"skip", 1}, {"status", 400}});
  EXPECT_NE(ErrorOf([&] { ctx->CommitTransaction(nullptr); }), "");
  ctx->LoadTransaction();
  ASSERT_EQ(ctx->transaction->Count(), 1u);
  EXPECT_EQ(ctx->transaction->Root()->Identifier(), "/a");
  ctx->CommitTransaction(nullptr);
  EXPECT_TRUE(StoredOfType("solutions_add_on_saga").empty());
}

TEST_F(ContextTest, CommitClearsTheLogWhenAnAnswerIsLost) {
  struct Case {
    const char* name;
    int drops;             // answers of the log's removals lost, from the second one on
    bool removed_already;  // the head was removed by a run whose answer was lost
  };
  const Case cases[] = {
      {"one lost answer", 1, false},
      {"two lost answers in a row", 2, false},
      {"head already gone", 0, true},
      {"head already gone, then a lost answer", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Control().ClearFaults();
    auto ctx = Load("prod");
    ctx->LoadTransaction();
    ctx->transaction->NewLog("/a");
    ctx->transaction->NewLog("/b");
    ctx->transaction->NewLog("/c");
    if (c.removed_already) {
      auto other = Load("prod");
      other->LoadTransaction();
      other->transaction->Pop();
    }
    if (c.drops > 0) {
      Control().AddFault({{"method", "DELETE"},
                          {"path", ".*/entities/.*"},
                          {"skip", 1},
                          {"count", c.drops},
                          {"drop", true}});
    }
    Control().ClearJournal();
    ctx->CommitTransaction(nullptr);
    int dropped = 0;
    for (const auto& e : Control().Journal(0, ".*/entities/.*", "DELETE")) {
      if (e["fault"] == "drop") ++dropped;
    }
    EXPECT_EQ(dropped, c.drops);
    EXPECT_EQ(ctx->transaction->Count(), 0u);
    EXPECT_TRUE(StoredOfType("solutions_add_on_saga").empty());
  }
}

TEST_F(ContextTest, SingleInstanceAddOnsAndTheLandingZone) {
  Created("one");
  auto ctx = Load("two");
  ASSERT_EQ(ctx->siblings.size(), 1u);
  auto single = std::make_shared<solution::Manifest>(*ctx->manifest);
  single->policies.supports_multiple_instances = false;
  ctx->manifest = single;
  ctx->CreateOperationRequest("create", ctx->manifest->inputs, 0);
  EXPECT_EQ(ErrorOf([&] { ctx->CreateInstance("CREATE", instance::kStatusInProgress, "", false); }),
            "solution acme.backup-1.0.0 does not support multiple instances");
  EXPECT_TRUE(StoredOfType("solutions_add_on_instance").size() == 1u);

  // The landing zone: absent, then found with its record.
  ctx->LoadSolutionsOrganization();
  EXPECT_FALSE(ctx->organization);
  SimJson zone = Control().Post("/__sim/landing-zone", SimJson::object());
  client_ = Connect();  // a new run: the former one saw no landing-zone type
  ctx = Load("two");
  ctx->LoadSolutionsOrganization();
  ASSERT_TRUE(ctx->organization);
  EXPECT_EQ(ctx->organization->name, zone["record"]["entity"]["name"]);
  ASSERT_TRUE(ctx->organization_entity_instance);
  EXPECT_EQ(ctx->organization_entity_instance->Identifier(), zone["record"]["id"]);
}

TEST_F(ContextTest, ElementContextsShareTheRecordAndTheHandle) {
  auto ctx = Created("prod");
  const solution::Element& element = ctx->manifest->elements.Get("perms");
  ctx->transaction.reset();
  EXPECT_EQ(ctx->BuildElementContext(element).transaction_log, nullptr);

  ctx->LoadTransaction();
  ctx->transaction->NewLog("/create/element/perms");
  elements::element::Context ec = ctx->BuildElementContext(element);
  EXPECT_EQ(ec.element_name, "perms");
  EXPECT_EQ(ec.owner, osn::testing::kAdmin);
  EXPECT_EQ(ec.instance.get(), ctx->instance.get());
  EXPECT_EQ(ec.entity_instance, ctx->entity_instance);
  EXPECT_EQ(ec.properties, ctx->properties);
  ASSERT_NE(ec.transaction_log, nullptr);
  EXPECT_EQ(ec.transaction_log->Log(), ctx->transaction->Head());

  // The kind records its bundle through the shared handle; the completion's save keeps it.
  elements::element::GetManifestType(element.type)->Run(elements::element::Operation::kCreate, ec);
  ASSERT_EQ(ctx->instance->resources.size(), 1u);
  ctx->CompleteInstanceOperation(nullptr);
  SimJson stored = Stored(ctx->entity_instance->Identifier())["entity"];
  EXPECT_EQ(stored["status"], "READY");
  ASSERT_EQ(stored["resources"].size(), 1u);
  EXPECT_EQ(stored["resources"][0]["owner"], "perms");
  EXPECT_EQ(stored["properties"]["perms.id"], stored["resources"][0]["ref"]);
  EXPECT_TRUE(ec.transaction_log->GetValue("bundle").has_value());
}

TEST_F(ContextTest, ElementContextsFollowWhatTheOperationHoldsNow) {
  Control().Post("/__sim/landing-zone", SimJson::object());
  auto ctx = Created("prod");
  ctx->LoadSolutionsOrganization();
  std::shared_ptr<const solution::Manifest> local = ctx->manifest;
  const solution::Element& perms = local->elements.Get("perms");

  // One manifest and one landing-zone handle, referred to rather than copied.
  elements::element::Context first = ctx->BuildElementContext(perms);
  EXPECT_EQ(first.manifest, local);
  EXPECT_EQ(first.element.get(), &perms);
  ASSERT_TRUE(first.organization_entity_instance);
  EXPECT_EQ(first.organization_entity_instance, ctx->organization_entity_instance);
  ASSERT_TRUE(first.runtime);
  EXPECT_EQ(json::ToJson(*first.runtime), json::ToJson(*ctx->runtime));

  // What one element operation records, the next one sees, and the server has it.
  EXPECT_TRUE(first.AddNewResource("urn:test:bundle:1", "one"));
  EXPECT_TRUE(ctx->BuildElementContext(perms).HasResource("urn:test:bundle:1"));
  EXPECT_EQ(Stored(ctx->entity_instance->Identifier())["entity"]["resources"].size(), 1u);

  // A replaced manifest is the one later contexts share; an element another manifest declares
  // is resolved against that one, and the operation's stays.
  auto next = std::make_shared<const solution::Manifest>(*local);
  ctx->manifest = next;
  const solution::Element& next_perms = next->elements.Get("perms");
  elements::element::Context later = ctx->BuildElementContext(next_perms);
  EXPECT_EQ(later.manifest, next);
  EXPECT_EQ(later.element.get(), &next_perms);
  elements::element::Context dropped = ctx->BuildElementContext(perms, local);
  EXPECT_EQ(dropped.manifest, local);
  EXPECT_EQ(dropped.element.get(), &perms);
  EXPECT_EQ(ctx->manifest, next);
}

}  // namespace
}  // namespace zandrel::engine
