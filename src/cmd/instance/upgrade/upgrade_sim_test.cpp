// The upgrade context against the simulator: staged writes behind the combined bag, the merge at
// the commit and after a re-read, and the history rules of upgrade and rollback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/instance/upgrade/history.hpp"
#include "cmd/instance/upgrade/upgrade.hpp"
#include "crypto/cipher.hpp"
#include "engine/context_test_fixture.hpp"

namespace zandrel::cmd::instance::upgrade {
namespace {

namespace inst = ::zandrel::instance;
namespace sol = ::zandrel::solution;
using engine::testing::ContextSimTest;
using engine::testing::kKey;
using json::Json;
using osn::testing::ErrorOf;
using ::testing::StartsWith;
using tests::support::SimJson;
using InstanceContext = engine::Context;

// Stored gives the record as the simulator holds it, so the tests can set what was saved against
// what a context shows in memory.
class UpgradeContextTest : public ContextSimTest {
 protected:
  // An instance made with a size and a password, completed.
  std::string MakeInstance() {
    engine::InputCollection inputs;
    inputs.Set("size", 5);
    inputs.Set("password", "old-secret");
    auto ctx = Created("prod", inputs);
    // Completing without an error leaves a finished CREATE request; the upgrade rules refuse an
    // instance whose creation failed.
    ctx->CompleteInstanceOperation(nullptr);
    return ctx->entity_instance->Identifier();
  }
  // Returned by value, so a result taken early stays a baseline when the record changes later.
  SimJson StoredProperties(const std::string& id) { return Stored(id)["entity"]["properties"]; }
  std::string Decrypt(const SimJson& value) {
    std::string text = value.get<std::string>();
    // The first seven characters, "secure@", are cut off and the rest is decrypted. The result is
    // JSON text, so a string comes back inside quotes, as the expectations below have it.
    return crypto::NewCipher(kKey)->DecryptString(text.substr(std::string("secure@").size()));
  }
};

// Follows one upgrade through staging, saving, a re-read, the commit and a second run that finds
// the merge unsaved. The parts build on each other: each starts from the record the one before it
// left.
TEST_F(UpgradeContextTest, StagedUntilTheCommitThenMergedAlsoAfterAReread) {
  std::string id = MakeInstance();
  // Taken before the upgrade writes anything. It holds the password's encrypted text too, so the
  // later comparison also shows that the old secret was not rewritten.
  SimJson own = StoredProperties(id);
  auto ctx = Load("prod");
  Context upgrade(*ctx);
  upgrade.LoadInstance();
  // No upgrade under way: no marker, a combined bag over an empty staging bag.
  EXPECT_FALSE(own.contains("__zandrel_upgrade__"));
  ASSERT_TRUE(upgrade.upgrade_properties);
  // While values are staged the context reads through the combined bag, so it must differ from the
  // instance's own bag; after the commit the two are the same object.
  EXPECT_NE(ctx->properties, upgrade.instance_properties);

  const std::string source = ctx->instance->prototype;
  // Both versions have to be set before the update, since a marker that lacks either one is
  // removed instead of written.
  upgrade.source_prototype = source;
  upgrade.target_prototype = "urn:target";
  ctx->properties->Set("db.host", "10.0.0.7");
  ctx->properties->SetSecure("password", "new-secret");
  EXPECT_EQ(ctx->properties->Get("password"), Json("new-secret"));
  // "size" was never staged, so the read falls through to the instance's own 5, while the staged
  // password hides "old-secret".
  EXPECT_EQ(ctx->properties->Get("size"), Json(5));
  EXPECT_EQ(ctx->properties->GetAll().at("password"), Json("new-secret"));
  // The record is passed unchanged; the marker is added by the hook that runs before the save.
  ctx->entity_instance->Update(*ctx->instance);

  // Stored: the instance's own properties as they were, the staged values in the marker.
  SimJson stored = StoredProperties(id);
  SimJson marker = stored["__zandrel_upgrade__"];
  // With the marker taken out, what remains must equal the baseline exactly, so a staged value
  // that leaked into the instance's properties would show.
  stored.erase("__zandrel_upgrade__");
  EXPECT_EQ(stored, own);
  EXPECT_EQ(marker["sourcePrototype"], source);
  EXPECT_EQ(marker["targetPrototype"], "urn:target");
  EXPECT_EQ(marker["properties"]["db.host"], "10.0.0.7");
  EXPECT_EQ(Decrypt(marker["properties"]["password"]), "\"new-secret\"");
  EXPECT_TRUE(marker["properties"].contains("__zandrel_encrypted__"));

  // A re-read applies the marker again: the same view.
  ctx->entity_instance->Reload();
  EXPECT_EQ(ctx->properties->Get("db.host"), Json("10.0.0.7"));
  EXPECT_EQ(ctx->properties->Get("password"), Json("new-secret"));
  EXPECT_TRUE(ctx->properties->ValidateEncryption());

  // The commit: the same update that switches the prototype merges in memory...
  inst::Instance record = *ctx->instance;
  // The switch is made on a copy, so ctx->instance stays at the source version until the update
  // returns and the marker is applied to the new record.
  record.prototype = "urn:target";
  ctx->entity_instance->Update(std::move(record));
  EXPECT_FALSE(upgrade.upgrade_properties);
  EXPECT_EQ(ctx->properties, upgrade.instance_properties);
  EXPECT_EQ(ctx->properties->Get("password"), Json("new-secret"));
  // ... while the server still holds the staged values in the marker only.
  EXPECT_EQ(StoredProperties(id)["password"], own["password"]);

  // A run that loads now (the first one killed) merges again, without loss.
  auto again = Load("prod");
  Context resumed(*again);
  // The loaded record is already at the target version but its marker still has staged values.
  // That combination makes the load merge them, so "db.host" can be read without being set again.
  resumed.LoadInstance();
  EXPECT_EQ(resumed.target_prototype, "urn:target");
  EXPECT_EQ(again->properties->Get("db.host"), Json("10.0.0.7"));
  EXPECT_EQ(again->properties->Get("password"), Json("new-secret"));
  // This save is the first to carry the merged values as the instance's own properties.
  again->entity_instance->Update(*again->instance);
  stored = StoredProperties(id);
  EXPECT_EQ(stored["db.host"], "10.0.0.7");
  EXPECT_THAT(stored["password"].get<std::string>(), StartsWith("secure@"));
  EXPECT_EQ(Decrypt(stored["password"]), "\"new-secret\"");
  EXPECT_EQ(stored["size"], 5);
  // Nothing is staged any more, so the properties are null, but both versions stay: the upgrade
  // still counts as under way until its completion.
  EXPECT_TRUE(stored["__zandrel_upgrade__"]["properties"].is_null());
  EXPECT_EQ(stored["__zandrel_upgrade__"]["targetPrototype"], "urn:target");

  // Both versions cleared: the next update removes the marker.
  resumed.source_prototype.clear();
  resumed.target_prototype.clear();
  again->entity_instance->Update(*again->instance);
  EXPECT_FALSE(StoredProperties(id).contains("__zandrel_upgrade__"));
  EXPECT_EQ(StoredProperties(id)["db.host"], "10.0.0.7");
}

// Compares planned steps only; no step is run. The old manifest is made from the new one, so the
// differences between them are just those set here.
TEST_F(UpgradeContextTest, PlansMatchElementsByNameAndSkipWhatTheLogHasDone) {
  MakeInstance();
  auto ctx = Load("prod");
  Context upgrade(*ctx);
  upgrade.LoadInstance();
  // The old version: "operators" of another kind, "gone" dropped (with removal triggers), no
  // "perms".
  sol::Manifest old = *ctx->manifest;
  old.elements.clear();
  sol::Element operators = ctx->manifest->elements.Get("operators");
  // Same name, different type: the element still counts as common and is upgraded in place, not
  // deleted and made anew. The expected label shows the type of the new manifest.
  operators.type = "test-rights-bundle";
  sol::Element gone = operators;
  gone.name = "gone";
  // The two delete triggers each give a step around the deletion. PreUpgrade gives none, because a
  // dropped element is not upgraded.
  gone.triggers = {sol::Trigger{"PreDelete", "a", 0}, sol::Trigger{"PostDelete", "b", 0},
                   sol::Trigger{"PreUpgrade", "c", 0}};
  old.elements = {operators, gone};
  upgrade.source_manifest = std::make_shared<const sol::Manifest>(old);
  RealizeContext realize(upgrade, "");
  auto ids = [](const engine::ActivityList& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a->GetIdentifier() + " " + a->GetOperation());
    return out;
  };
  // Elements are upgraded or created before the commit, and "gone" is deleted only after it, so a
  // run that fails before the switch still has the old version's elements to go back to.
  EXPECT_THAT(ids(realize.BuildActivities()),
              ::testing::ElementsAre(
                  "/upgrade/element/operators Upgrading operators (Rights Bundle)",
                  "/upgrade/element/perms Realizing perms (Test Rights Bundle)",
                  "/upgrade/commit Updating instance metadata",
                  "/upgrade/delete/prelude/element/gone Executing pre-delete actions for gone "
                  "(Test Rights Bundle)",
                  "/upgrade/delete/element/gone Deleting gone (Test Rights Bundle)",
                  "/upgrade/delete/prologue/element/gone Executing post-delete actions for gone "
                  "(Test Rights Bundle)",
                  "/upgrade/clean Performing post-upgrade cleanup"));

  // Done steps leave the plan; the rollback undoes the executed ones from the newest.
  ctx->LoadTransaction();
  // One step completed and one failed, as a run that stopped at its second step would leave the
  // log.
  ctx->transaction->NewLog("/upgrade/element/operators")->Complete();
  ctx->transaction->NewLog("/upgrade/element/perms")->Fail(errors::New("bad").node());
  engine::ActivityList resumed = realize.BuildActivities();
  ASSERT_FALSE(resumed.empty());
  EXPECT_EQ(resumed.front()->GetIdentifier(), "/upgrade/element/perms");
  // Seven steps less the completed one. The failed step is kept and comes first, so a resumed
  // upgrade tries it again.
  EXPECT_EQ(resumed.size(), 6u);
  RollbackContext rollback(upgrade);
  // Both logged steps are undone, the failed one included. "perms" is not in the old version and
  // is deleted, "operators" is in both and is rolled back; the steps without a log entry do not
  // appear.
  EXPECT_THAT(ids(rollback.BuildActivities()),
              ::testing::ElementsAre(
                  "/upgrade/element/perms Deleting element perms (Test Rights Bundle)",
                  "/upgrade/element/operators Rolling back element operators (Rights Bundle)"));
}

// Covers a completion that saves twice, with a re-read in between that brings back the marker the
// completion is meant to remove.
TEST_F(UpgradeContextTest, ACompletionRetriedAfterAReReadStillRemovesTheMarker) {
  std::string id = MakeInstance();
  auto ctx = Load("prod");
  Context upgrade(*ctx);
  upgrade.LoadInstance();
  upgrade.source_prototype = ctx->instance->prototype;
  upgrade.target_prototype = "urn:target";
  ctx->CreateOperationRequest("upgrade", ctx->manifest->inputs, 0);
  ctx->StartInstanceOperation(inst::kOperationUpgrade, inst::kStatusInProgress);
  // The marker must be in the stored record at this point, or its absence at the end would prove
  // nothing.
  ASSERT_TRUE(StoredProperties(id).contains("__zandrel_upgrade__"));
  // The completion's first save is refused: it re-reads the record (and its marker) and saves
  // again.
  Control().AddFault({{"method", "PUT"},
                      {"path", ".*/entities/.*solutions_add_on_instance.*"},
                      {"count", 1},
                      {"status", 400}});
  // This clears both versions, then the first PUT fails and the record is read again with both
  // versions in its marker. If they were taken from it once more, the second save would write the
  // marker back. The fault has a count of 1, so that second save goes through.
  upgrade.BeforeCompletion(nullptr);
  ctx->CompleteInstanceOperation(nullptr);
  SimJson stored = Stored(id)["entity"];
  EXPECT_EQ(stored["status"], "READY");
  EXPECT_FALSE(stored["properties"].contains("__zandrel_upgrade__")) << stored.dump();
}

TEST_F(UpgradeContextTest, AMarkerOfAnotherShapeFailsTheLoad) {
  std::string id = MakeInstance();
  // Written straight into the stored record, since the upgrade context itself writes an object
  // there.
  PatchStored(id, {{"entity", {{"properties", {{"__zandrel_upgrade__", "not a marker"}}}}}});
  auto ctx = Load("prod");
  Context upgrade(*ctx);
  // Loading the plain instance context succeeds; the marker is read only here. Any error will do,
  // as the text is not compared.
  EXPECT_NE(ErrorOf([&] { upgrade.LoadInstance(); }), "");
}

TEST_F(UpgradeContextTest, HistoryRulesOfUpgradeAndRollback) {
  MakeInstance();
  auto ctx = Load("prod");
  // A copy, because the loop below replaces the list this entry comes from.
  const inst::Request created = ctx->instance->requests.at(0);
  // Entries differ from the finished CREATE only in operation and status, so nothing else can
  // explain a different verdict.
  auto entry = [&](const std::string& operation, const std::string& status) {
    inst::Request e = created;
    e.operation = operation;
    e.status = status;
    return e;
  };
  // Requests are listed from oldest to newest, so the last one is the instance's latest operation.
  struct Case {
    HistoryRoad road;
    std::string operation;
    std::string status;  // of the instance
    std::vector<inst::Request> requests;
    std::string error;  // empty: accepted
  };
  const std::string up = inst::kOperationUpgrade;
  const std::string rb = inst::kOperationRollback;
  const auto cli = HistoryRoad::kCli;
  const auto agent = HistoryRoad::kAgent;
  const auto invoke = HistoryRoad::kInvocation;
  // For an upgrade, the CLI road refuses an empty history, a running operation and a failed create
  // or delete, but lets a failed upgrade be tried again. The agent road wants the opposite, a
  // pending request of its own operation; its three refused upgrade cases each break one
  // condition: instance status, operation, request status. For a rollback, a failed UPGRADE
  // followed by a failed PUBLISH is accepted, as the walk passes over the PUBLISH and finds the
  // UPGRADE; a PUBLISH that ended READY stops it.
  const std::vector<Case> cases = {
      {cli, up, "READY", {created}, ""},
      {cli, up, "READY", {}, "instance prod is in unexpected state"},
      {cli,
       up,
       "READY",
       {created, entry("PUBLISH", "IN_PROGRESS")},
       "instance has a running operation 'PUBLISH'"},
      {cli,
       up,
       "FAILED",
       {created, entry("DELETE", "FAILED")},
       "cannot upgrade partially deleted instance"},
      {cli, up, "FAILED", {entry("CREATE", "FAILED")}, "cannot upgrade partially created instance"},
      {cli, up, "FAILED", {created, entry("UPGRADE", "FAILED")}, ""},
      {invoke, up, "READY", {created}, ""},
      {invoke,
       up,
       "READY",
       {created, entry("UPGRADE", "IN_PROGRESS")},
       "instance has a running operation 'UPGRADE'"},
      {agent,
       up,
       "READY",
       {created, entry("UPGRADE", "PENDING")},
       "expected instance 'prod' status to be PENDING but was READY"},
      {agent, up, "PENDING", {created, entry("UPGRADE", "PENDING")}, ""},
      {agent,
       up,
       "PENDING",
       {created, entry("PUBLISH", "PENDING")},
       "expected instance 'prod' operation to be UPGRADE but was PUBLISH"},
      {agent,
       up,
       "PENDING",
       {created, entry("UPGRADE", "FAILED")},
       "expected instance 'prod' request status to be PENDING but was FAILED"},
      // The rollback walk: passes over running entries and failed ones of other operations.
      {cli, rb, "FAILED", {created, entry("UPGRADE", "FAILED")}, ""},
      {cli, rb, "FAILED", {created, entry("UPGRADE", "FAILED"), entry("ROLLBACK", "FAILED")}, ""},
      {cli,
       rb,
       "READY",
       {created, entry("UPGRADE", "FAILED"), entry("ROLLBACK", "READY")},
       "instance 'prod' must be in failed state to rollback"},
      {cli, rb, "READY", {created}, "instance 'prod' must be in failed state to rollback"},
      {cli,
       rb,
       "READY",
       {created, entry("UPGRADE", "READY")},
       "instance 'prod' must be in failed state to rollback"},
      {cli,
       rb,
       "FAILED",
       {created, entry("DELETE", "FAILED")},
       "cannot rollback partially deleted instance"},
      {cli,
       rb,
       "FAILED",
       {entry("CREATE", "FAILED"), entry("UPGRADE", "FAILED")},
       "cannot rollback partially created instance"},
      {invoke, rb, "FAILED", {created, entry("UPGRADE", "FAILED"), entry("PUBLISH", "FAILED")}, ""},
      {invoke,
       rb,
       "READY",
       {created, entry("UPGRADE", "FAILED"), entry("PUBLISH", "READY")},
       "instance 'prod' must be in failed state to rollback"},
      {agent,
       rb,
       "PENDING",
       {created, entry("UPGRADE", "FAILED"), entry("ROLLBACK", "PENDING")},
       ""},
      {agent,
       rb,
       "PENDING",
       {created, entry("UPGRADE", "PENDING")},
       "expected instance 'prod' operation to be ROLLBACK but was UPGRADE"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Cases are set only in memory and never saved, so one loaded context serves the whole table,
    // and both fields must be set anew for each case.
    ctx->instance->status = c.status;
    ctx->instance->requests = inst::RequestList(c.requests.begin(), c.requests.end());
    // Messages such as "cannot upgrade partially deleted instance" use the lower-case verb, while
    // those that name an operation use the constant.
    std::string verb = c.operation == up ? "upgrade" : "rollback";
    // ErrorOf gives an empty text when nothing is thrown, so accepted and refused cases share this
    // comparison.
    EXPECT_EQ(ErrorOf([&] { ValidateHistory(*ctx, c.road, c.operation, verb); }), c.error)
        << "case " << i;
  }

  // The hand-over needs a server that runs operations itself, and a user.
  ctx->instance->requests = inst::RequestList{created};
  Control().Settings({{"product_version", "10.4.0.0"}});
  // Client and context are made anew after the version changes, so neither can carry over what it
  // knew of the server before.
  client_ = Connect();
  auto old_server = Load("prod");
  // The same road and a like history are accepted in the table above; the server version alone
  // turns this into a refusal.
  EXPECT_EQ(ErrorOf([&] { ValidateHistory(*old_server, HistoryRoad::kInvocation, up, "upgrade"); }),
            "encryption key is required to create solution instance on Ostrane 10.4.0.0");
  Control().Settings({{"product_version", "10.6.0.23456789"}});
}

}  // namespace
}  // namespace zandrel::cmd::instance::upgrade
