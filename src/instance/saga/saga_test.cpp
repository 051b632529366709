/*
 * Runs the transaction log against a simulated server and compares three views of it: the handles
 * in memory, the entities stored on the server and the requests sent. The fixture registers the
 * entity type first, as a load fails without it. Tests build a chain either through NewLog, as an
 * operation would, or by seeding raw entries in shapes that NewLog would refuse. A second Load
 * then shows what a later operation would find. Where a test counts requests, it clears the
 * journal just before the step it measures.
 */
#include "instance/saga/saga.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "instance/records_test_fixture.hpp"

namespace zandrel::instance::saga {
namespace {

using osn::testing::ErrorOf;
using ::testing::ElementsAre;
using testing::SimJson;
using ::testing::StartsWith;

// Seeded entries are stored under this type and StoredEntries counts by it, so it must name the
// type that EntitySpec registers; otherwise a load would not find what a test has seeded.
constexpr const char* kSagaType = "urn:tarvex:type:quorix:solutions_add_on_saga:1.0.0";

class SagaTest : public testing::RecordSimTest {
 protected:
  // The base class goes first, and the type is then registered through the inherited client_.
  void SetUp() override {
    RecordSimTest::SetUp();
    Realize(EntitySpec(), client_);
  }

  TransactionPtr Load(const std::string& instance = "inst-1") {
    return LoadTransaction(client_, "acme", "app", instance);
  }

  // An entry stored as given; answers its entity id.
  std::string SeedEntry(const std::string& log_id, const std::string& previous,
                        const std::string& status = "success",
                        const std::string& instance = "inst-1") {
    // Written past the log's own checks, so a test can store duplicate identifiers, missing
    // predecessors or loops.
    SimJson doc = {
        {"addonTransactionLogId", log_id},          {"addonTransactionId", "acme.app-" + instance},
        {"addonTransactionSolutionName", "app"},    {"addonTransactionSolutionVendor", "acme"},
        {"addonTransactionInstanceName", instance}, {"status", status},
        {"createdOn", "2024-01-01T00:00:00Z"},      {"data", SimJson::object()}};
    // The key is left out for a root, as the log itself does: an entry without predecessor is
    // where the chain starts.
    if (!previous.empty()) doc["previousId"] = previous;
    return Seed(kSagaType, "acme.app-" + instance + ":" + log_id, doc);
  }

  // Identifiers from root to head, so one comparison checks both which entries were loaded and
  // their order.
  static std::vector<std::string> Ids(const Transaction& t) {
    std::vector<std::string> out;
    for (const auto& log : t.Logs()) out.push_back(log->Identifier());
    return out;
  }

  // Counts on the server and across instances, so it also sees entries that a load leaves out, and
  // those of other instances.
  size_t StoredEntries() {
    size_t n = 0;
    SimJson state = Control().State();
    for (const auto& e : state["rde"]["entities"]) {
      if (e["entityType"] == kSagaType) ++n;
    }
    return n;
  }
};

TEST_F(SagaTest, EmptyTransaction) {
  TransactionPtr t = Load();
  EXPECT_EQ(t->Count(), 0u);
  EXPECT_EQ(t->Head(), nullptr);
  EXPECT_EQ(t->Identifier(), "acme.app-inst-1");
  // Loading sends requests of its own. With those cleared, an empty journal proves that Pop and
  // Purge on an empty transaction send nothing.
  Control().ClearJournal();
  t->Pop();
  t->Purge();
  EXPECT_TRUE(Control().Journal().empty());
}

// New entries are chained after the head and resolved at once.
TEST_F(SagaTest, NewLogChainsEntries) {
  TransactionPtr t = Load();
  LogPtr first = t->NewLog("create/pre/hook", {{"step", 1}});
  LogPtr second = t->NewLog("create/element/web");

  SimJson a = Stored(first->EntityId());
  EXPECT_EQ(a["state"], "RESOLVED");
  EXPECT_THAT(a["name"].get<std::string>(), StartsWith("acme.app-inst-1:"));
  // The name ends in 36 characters of its own, not in the log identifier, which has 15 here.
  EXPECT_EQ(a["name"].get<std::string>().size(), std::string("acme.app-inst-1:").size() + 36);
  EXPECT_EQ(a["entity"]["addonTransactionLogId"], "create/pre/hook");
  EXPECT_EQ(a["entity"]["addonTransactionId"], "acme.app-inst-1");
  EXPECT_EQ(a["entity"]["status"], "running");
  EXPECT_EQ(a["entity"]["createdOn"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(a["entity"]["data"], SimJson({{"step", 1}}));
  // Empty texts are omitted from the JSON, so the root has no "previousId" at all and a running
  // entry no "error".
  EXPECT_FALSE(a["entity"].contains("previousId"));
  EXPECT_FALSE(a["entity"].contains("error"));
  SimJson b = Stored(second->EntityId());
  EXPECT_EQ(b["entity"]["previousId"], "create/pre/hook");
  // No data was passed for this entry; the null default is stored as an empty object.
  EXPECT_EQ(b["entity"]["data"], SimJson::object());

  EXPECT_EQ(t->Count(), 2u);
  EXPECT_EQ(t->Head(), second);
  EXPECT_TRUE(first->IsRoot());
  EXPECT_FALSE(first->IsHead());
  EXPECT_TRUE(second->IsHead());
  EXPECT_EQ(second->Previous(), first);
  EXPECT_EQ(first->Previous(), nullptr);
  EXPECT_TRUE(t->HasLog("create/element/web"));
  EXPECT_EQ(t->GetLog("create/pre/hook"), first);

  // An identifier the transaction holds is refused, whatever its entry's status.
  first->Complete();
  // Counted before the refused call, to show that the refusal comes before anything is stored.
  size_t stored = StoredEntries();
  EXPECT_EQ(ErrorOf([&] { t->NewLog("create/pre/hook"); }),
            "transaction log create/pre/hook already exist");
  EXPECT_EQ(StoredEntries(), stored);

  // A reload chains them in the same order.
  EXPECT_THAT(Ids(*Load()), ElementsAre("create/pre/hook", "create/element/web"));
}

// The chain is built from "previousId", whatever order the query answers in.
TEST_F(SagaTest, LoadFollowsTheChain) {
  // One stored set and the chain expected from it. In "predecessor missing", C names X, which is
  // not stored, so the walk from A takes B and stops. In "chain comes back", A leads to B and B to
  // a second A, whose identifier is already taken, so two entries remain.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> stored;  // id, previous; in query order
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {"in order", {{"A", ""}, {"B", "A"}, {"C", "B"}}, {"A", "B", "C"}},
      {"reversed", {{"C", "B"}, {"B", "A"}, {"A", ""}}, {"A", "B", "C"}},
      {"scrambled", {{"B", "A"}, {"C", "B"}, {"A", ""}}, {"A", "B", "C"}},
      {"predecessor missing", {{"A", ""}, {"C", "X"}, {"B", "A"}}, {"A", "B"}},
      {"later of two with one predecessor wins",
       {{"A", ""}, {"B1", "A"}, {"B2", "A"}},
       {"A", "B2"}},
      {"no root", {{"B", "A"}}, {}},
      // Identifiers repeated by concurrent runs: the walk ends where it comes back.
      {"chain comes back", {{"A", ""}, {"B", "A"}, {"A", "B"}}, {"A", "B"}},
      {"entry follows itself", {{"A", ""}, {"B", "A"}, {"B", "B"}}, {"A", "B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case, found by pointer distance, gives each case its own instance: the
    // third uses "inst-2". Entries of earlier cases stay on the server and would otherwise join
    // the chain. This needs `c` to be a reference into the vector, not a copy.
    std::string instance = "inst-" + std::to_string(&c - cases.data());
    for (const auto& [id, previous] : c.stored) SeedEntry(id, previous, "success", instance);
    TransactionPtr t = Load(instance);
    EXPECT_EQ(Ids(*t), c.chain);
    EXPECT_EQ(t->Count(), c.chain.size());
  }
}

// Only the failed head resumes; success is final.
TEST_F(SagaTest, ResumeAndFinish) {
  TransactionPtr t = Load();
  LogPtr a = t->NewLog("a");
  LogPtr b = t->NewLog("b");
  // Failing needs a running entry but not the head, so both entries can fail here.
  a->Fail(errors::New("first failed").node());
  b->Fail(errors::New("second failed").node());
  // The verbose text goes on after the message, so only its beginning is compared.
  EXPECT_THAT(Stored(b->EntityId())["entity"]["error"].get<std::string>(),
              StartsWith("second failed\n"));

  // `a` has the right status, "error", so it is its place below `b` that refuses it.
  EXPECT_EQ(ErrorOf([&] { a->Resume(); }),
            "cannnot resume transaction log which is not at the head");
  b->Resume();
  SimJson resumed = Stored(b->EntityId())["entity"];
  EXPECT_EQ(resumed["status"], "running");
  EXPECT_FALSE(resumed.contains("error"));
  EXPECT_EQ(ErrorOf([&] { b->Resume(); }), "cannot resume transaction log in status running");

  // A null error takes the path of Complete. From here on the entry is final: the calls below are
  // refused and name its status.
  b->Finish(nullptr);
  EXPECT_EQ(Stored(b->EntityId())["entity"]["status"], "success");
  EXPECT_EQ(ErrorOf([&] { b->Complete(); }), "cannot commit transaction log in status success");
  EXPECT_EQ(ErrorOf([&] { b->Fail(errors::New("x").node()); }),
            "cannot commit transaction log in status success");
  EXPECT_EQ(ErrorOf([&] { b->Resume(); }), "cannot resume transaction log in status success");
  // A failed entry cannot be finished directly; it has to be resumed first.
  EXPECT_EQ(ErrorOf([&] { a->Finish(nullptr); }), "cannot commit transaction log in status error");
}

TEST_F(SagaTest, SetDataMergesThroughJson) {
  TransactionPtr t = Load();
  LogPtr log = t->NewLog("a", {{"keep", "me"}});
  Control().ClearJournal();
  // Null means no data and sends no update, unlike the empty object below.
  log->SetData(nullptr);
  EXPECT_TRUE(Control().Journal(0, "", "PUT").empty());
  log->SetData(json::Json::object());  // still writes the entry
  EXPECT_EQ(Control().Journal(0, "", "PUT").size(), 1u);

  // The merge works on top-level keys: "keep" survives because it is not named here, while "count"
  // and "snapshot" are added whole.
  log->SetData({{"count", 3}, {"snapshot", {{"name", "web"}, {"ports", {80, 443}}}}});
  SimJson data = Stored(log->EntityId())["entity"]["data"];
  EXPECT_EQ(data, SimJson({{"count", 3},
                           {"keep", "me"},
                           {"snapshot", {{"name", "web"}, {"ports", {80, 443}}}}}));
  // Read through a new load, so the value comes from the server. The temporary transaction lives
  // until the end of the statement, which keeps the returned reference valid.
  EXPECT_EQ(Load()->Head()->GetData()["count"], 3);

  // Changes made to the data itself go out with the next update.
  log->GetData()["note"] = "written later";
  log->Complete();
  EXPECT_EQ(Stored(log->EntityId())["entity"]["data"]["note"], "written later");
}

// Pop removes the head only, so entries leave in reverse order.
TEST_F(SagaTest, PopAndPurgeFromTheHead) {
  TransactionPtr t = Load();
  LogPtr a = t->NewLog("a");
  LogPtr b = t->NewLog("b");
  LogPtr c = t->NewLog("c");
  // Taken before the pop, because a popped entry answers an empty id.
  std::string c_id = c->EntityId();
  Control().ClearJournal();
  t->Pop();
  EXPECT_TRUE(c->IsDeleted());
  EXPECT_FALSE(c->IsHead());
  EXPECT_EQ(t->Head(), b);
  EXPECT_TRUE(b->IsHead());
  EXPECT_FALSE(t->HasLog("c"));
  // Under the tag of this process's own last write of the entry: no read first.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"DELETE /entities/" + c_id}));
  EXPECT_THAT(Ids(*Load()), ElementsAre("a", "b"));

  // The identifier of a popped entry can be logged again.
  LogPtr again = t->NewLog("c");
  // The new "c" follows "b", the head after the pop, and not the entry removed before it.
  EXPECT_EQ(Stored(again->EntityId())["entity"]["previousId"], "b");

  // Three entries are left, "a", "b" and the new "c", and they are popped from the head down.
  t->Purge();
  EXPECT_EQ(t->Count(), 0u);
  EXPECT_TRUE(a->IsDeleted());
  EXPECT_EQ(StoredEntries(), 0u);
}

TEST_F(SagaTest, DeleteTransactionStopsAtTheFirstFailure) {
  SeedEntry("A", "");
  SeedEntry("B", "A");
  SeedEntry("orphan", "missing");
  SeedEntry("other", "", "success", "inst-2");
  // Skipping one match lets the first delete through and fails the second. Of the four seeded
  // entries three remain: two of this instance and the one of "inst-2".
  Control().AddFault({{"method", "DELETE"},
                      {"path", ".*/entities/.*"},
                      {"skip", 1},
                      {"status", 400},
                      {"body", {{"message", "entity is locked"}}}});
  EXPECT_THAT(ErrorOf([&] { DeleteTransaction(client_, "acme", "app", "inst-1"); }),
              ::testing::HasSubstr("entity is locked"));
  EXPECT_EQ(StoredEntries(), 3u);

  Control().ClearFaults();
  // The second run also removes "orphan", which no chain reaches and a purge after a load would
  // therefore leave behind.
  DeleteTransaction(client_, "acme", "app", "inst-1");
  EXPECT_EQ(StoredEntries(), 1u);  // the other instance's entry
  EXPECT_EQ(Load("inst-2")->Count(), 1u);
}

TEST_F(SagaTest, MissingTypeIsReported) {
  // Drops the simulated registry with the type in it, before this test has loaded anything.
  Control().Delete("/__sim/rde");
  EXPECT_EQ(ErrorOf([&] { Load(); }),
            "solution transaction type with version 1.0.0 does not exist");
  EXPECT_EQ(ErrorOf([&] { DeleteTransaction(client_, "acme", "app", "inst-1"); }),
            "solution transaction type with version 1.0.0 does not exist");
}

// Refusals are errors of the model, with the stack of where they arose.
TEST_F(SagaTest, RefusalsCarryTheirCallStack) {
  TransactionPtr t = Load();
  LogPtr a = t->NewLog("a");
  LogPtr b = t->NewLog("b");
  // Leaves `a` as a running head and `b` as a popped handle, the two states the refusals below
  // need.
  t->Pop();
  // Each call breaks one rule. The lambdas hold references to the locals, so they must run within
  // this test.
  const std::vector<std::pair<std::string, std::function<void()>>> refusals = {
      {"existing log", [&] { t->NewLog("a"); }},
      {"data that is no object", [&] { a->SetData(SimJson::array()); }},
      {"resume of a running log", [&] { a->Resume(); }},
      {"write to a popped log",
       [&] {
         b->SetData({{"k", "v"}});
       }},
  };
  for (const auto& [name, refusal] : refusals) {
    // The error must arise in the log's own source, not deeper in a library that was handed bad
    // input.
    EXPECT_EQ(testing::ThrowSiteOf(refusal), "saga.cpp") << name;
  }
  Control().Delete("/__sim/rde");
  client_ = Connect();  // a new run: the type the former one saw is gone
  EXPECT_EQ(testing::ThrowSiteOf([&] { Load(); }), "saga.cpp") << "missing type";
}

}  // namespace
}  // namespace zandrel::instance::saga
