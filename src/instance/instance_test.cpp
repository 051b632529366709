/*
 * Checks the instance record and what it is built from: the request history, the element and
 * resource lists, the JSON form, name validation and the resource store. The history tests run
 * tables of small histories through the searches and compare answers by position. The resource
 * tests store entries with equal references, because which of the two is found or removed is part
 * of the contract. The store test swaps the global clock for a fake one and must put the previous
 * one back.
 */
#include "instance/instance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "entity/entity.hpp"
#include "instance/resource_store.hpp"
#include "json/time.hpp"
#include "utils/clock.hpp"

namespace zandrel::instance {
namespace {

using json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fields not set here keep their defaults, which is why the JSON test expects an empty error and
// invocation id.
Request Entry(const std::string& status, const std::string& operation) {
  Request r;
  r.status = status;
  r.operation = operation;
  r.started_by = "admin";
  return r;
}

// Gives "owner:ref" per entry, such as "role:r1". Pointers are dereferenced unchecked, so the list
// must hold no null entry.
std::vector<std::string> Refs(const ResourceList& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r->owner + ":" + r->ref);
  return out;
}

TEST(InstanceTest, RequestHistory) {
  struct Case {
    std::string name;
    RequestList history;
    std::string operation;
    int last_failed;  // index, -1 none
  };
  // The expected answers describe a search back from the newest entry that passes over failures of
  // other operations and stops at a success of whatever operation. In the second case the failed
  // PUBLISH at 4 is passed over and 3 is the answer; in the first, the READY CREATE hides the
  // failed UPGRADE before it.
  const std::vector<Case> cases = {
      {"a later success ends the search",
       {Entry("FAILED", "UPGRADE"), Entry("READY", "CREATE")},
       "UPGRADE",
       -1},
      {"the newest failure of the operation",
       {Entry("READY", "CREATE"), Entry("FAILED", "UPGRADE"), Entry("FAILED", "PUBLISH"),
        Entry("FAILED", "UPGRADE"), Entry("FAILED", "PUBLISH")},
       "UPGRADE",
       3},
      {"running entries do not end the search",
       {Entry("FAILED", "DELETE"), Entry("IN_PROGRESS", "DELETE")},
       "DELETE",
       0},
      {"empty history", {}, "CREATE", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Request* found = c.history.FindLastFailedByOperation(c.operation);
    if (c.last_failed < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      // Comparing addresses shows that the result points into the history itself; in the second
      // case entries 1 and 3 have equal contents.
      EXPECT_EQ(found, &c.history[c.last_failed]);
    }
  }

  // PENDING counts as running, so the first running entry is 1 and not the IN_PROGRESS one at 2.
  // PUBLISH occurs at 1 and 3, and the later one is the answer.
  RequestList history = {Entry("READY", "CREATE"), Entry("PENDING", "PUBLISH"),
                         Entry("IN_PROGRESS", "UPGRADE"), Entry("READY", "PUBLISH")};
  EXPECT_EQ(history.FindFirstRunning(), &history[1]);
  EXPECT_EQ(history.FindLastByOperation("PUBLISH"), &history[3]);
  EXPECT_EQ(history.FindLastByOperation("ROLLBACK"), nullptr);
  EXPECT_EQ(history.Last(), &history[3]);
  EXPECT_EQ(RequestList{}.Last(), nullptr);
  EXPECT_EQ(RequestList{Entry("READY", "CREATE")}.FindFirstRunning(), nullptr);

  struct StatusCase {
    std::string status;
    bool running, completed, succeeded, failed;
  };
  // The empty status is neither running nor completed, so one question cannot be answered by
  // negating the other.
  for (const auto& s : std::vector<StatusCase>{{"PENDING", true, false, false, false},
                                               {"IN_PROGRESS", true, false, false, false},
                                               {"READY", false, true, true, false},
                                               {"FAILED", false, true, false, true},
                                               {"", false, false, false, false}}) {
    SCOPED_TRACE(s.status);
    Request r = Entry(s.status, "CREATE");
    EXPECT_EQ(r.IsRunning(), s.running);
    EXPECT_EQ(r.HasCompleted(), s.completed);
    EXPECT_EQ(r.HasSucceeded(), s.succeeded);
    EXPECT_EQ(r.HasFailed(), s.failed);
    Instance i;
    i.status = s.status;
    EXPECT_EQ(i.HasCompleted(), s.completed);
  }
}

// The questions the instance commands ask of a history, each answered here only.
TEST(InstanceTest, HistoryQuestions) {
  struct Case {
    std::string name;
    RequestList history;
    bool partly_created, partly_deleted;
    int failed_upgrade, pending, failed_creation;  // indexes, -1 none
  };
  // A creation is partial while its CREATE has failed or is in progress, but FindFailedCreation
  // finds only the failed one; a later READY CREATE clears both. A later failed or pending
  // ROLLBACK leaves the failed UPGRADE at 1 findable, while a later READY PUBLISH hides it.
  const std::vector<Case> cases = {
      {"made", {Entry("READY", "CREATE")}, false, false, -1, -1, -1},
      {"creation failed", {Entry("FAILED", "CREATE")}, true, false, -1, -1, 0},
      {"creation running", {Entry("IN_PROGRESS", "CREATE")}, true, false, -1, -1, -1},
      {"created again after a failure",
       {Entry("FAILED", "CREATE"), Entry("READY", "CREATE")},
       false,
       false,
       -1,
       -1,
       -1},
      {"deletion failed",
       {Entry("READY", "CREATE"), Entry("FAILED", "DELETE")},
       false,
       true,
       -1,
       -1,
       -1},
      {"failed upgrade, then a failed rollback",
       {Entry("READY", "CREATE"), Entry("FAILED", "UPGRADE"), Entry("FAILED", "ROLLBACK")},
       false,
       false,
       1,
       -1,
       -1},
      {"failed upgrade, then a publish that succeeded",
       {Entry("READY", "CREATE"), Entry("FAILED", "UPGRADE"), Entry("READY", "PUBLISH")},
       false,
       false,
       -1,
       -1,
       -1},
      {"an operation handed over",
       {Entry("READY", "CREATE"), Entry("FAILED", "UPGRADE"), Entry("PENDING", "ROLLBACK")},
       false,
       false,
       1,
       2,
       -1},
      {"empty", {}, false, false, -1, -1, -1},
  };
  // Turns a result into its position, -1 for none. The subtraction is defined only for a pointer
  // into the same list, so the history is passed by reference and not copied.
  auto index = [](const RequestList& list, const Request* r) {
    return r == nullptr ? -1 : static_cast<int>(r - list.data());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.history.IsPartlyCreated(), c.partly_created);
    EXPECT_EQ(c.history.IsPartlyDeleted(), c.partly_deleted);
    EXPECT_EQ(index(c.history, c.history.FindNewestFailedUpgrade()), c.failed_upgrade);
    EXPECT_EQ(index(c.history, c.history.FindPending()), c.pending);
    EXPECT_EQ(index(c.history, c.history.FindFailedCreation()), c.failed_creation);
  }
}

TEST(InstanceTest, ElementsAndResources) {
  Instance i;
  // Two elements share the name db and differ in timestamp, to show that lookup and removal take
  // the first: after RemoveElement the list is ui (t2), db (t3).
  i.elements = {{"db", "READY", "t1"}, {"ui", "FAILED", "t2"}, {"db", "IN_PROGRESS", "t3"}};
  EXPECT_EQ(i.elements.Get("ui").status, "FAILED");
  EXPECT_EQ(i.elements.Find("db"), &i.elements[0]);
  EXPECT_EQ(i.elements.Find("web"), nullptr);
  try {
    i.elements.Get("web");
    // Reached only when Get returns normally; without it a missing exception would go unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "element web does not exist");
  }
  EXPECT_TRUE(i.RemoveElement("db"));
  ASSERT_EQ(i.elements.size(), 2u);
  EXPECT_EQ(i.elements[0].name, "ui");
  EXPECT_EQ(i.elements[1].timestamp, "t3");
  EXPECT_FALSE(i.RemoveElement("web"));

  auto make = [](std::string owner, std::string ref, std::string name) {
    return std::make_shared<Resource>(Resource{name, ref, owner, false, "admin", "t"});
  };
  // Holds db's r1 twice, at 0 and 2, and a null entry that searches and removals must step over.
  // Removing db's r1 drops the one at 2 and leaves four entries; removing the rest of db drops
  // "first" and r3, leaving r2 and the null.
  i.resources = {make("db", "r1", "first"), make("ui", "r2", ""), make("db", "r1", "second"),
                 nullptr, make("db", "r3", "")};
  EXPECT_EQ(i.resources.Find("r1")->name, "first");
  EXPECT_EQ(i.resources.Find("missing"), nullptr);
  EXPECT_EQ(i.resources.FindByElement("db").size(), 3u);
  EXPECT_TRUE(i.RemoveResourceByElement("db", "r1"));
  EXPECT_EQ(i.resources.Find("r1")->name, "first") << "the newest of two equal entries goes";
  // Reference r1 still exists but belongs to db; owner and reference must both match.
  EXPECT_FALSE(i.RemoveResourceByElement("ui", "r1"));
  EXPECT_EQ(i.RemoveResourcesByElement("web"), 0);
  EXPECT_EQ(i.resources.size(), 4u);
  EXPECT_EQ(i.RemoveResourcesByElement("db"), 2);
  ASSERT_EQ(i.resources.size(), 2u);
  EXPECT_EQ(i.resources[0]->ref, "r2");
}

TEST(InstanceTest, JsonForm) {
  Instance i;
  i.name = "prod";
  i.solution_name = "app";
  i.solution_vendor = "acme";
  i.solution_version = "1.0.0";
  i.status = kStatusReady;
  i.prototype = "urn:tarvex:entity:quorix:solutions_add_on:1.0.0:x";
  i.requests = {Entry("READY", "CREATE")};
  i.requests[0].started_on = "2024-05-01T10:00:00Z";
  i.NewPropertyBag()->Set("size", 3);
  Json j = json::ToJson(i);
  // Compared as text, so the order of the fields is fixed as well as their values. The unset
  // runtime is written as null, whereas the unset scope leaves no field at all.
  EXPECT_EQ(json::Dump(j), R"({"name":"prod","addonInstanceSolutionName":"app",)"
                           R"("addonInstanceSolutionVendor":"acme",)"
                           R"("addonInstanceSolutionVersion":"1.0.0","status":"READY",)"
                           R"("prototype":"urn:tarvex:entity:quorix:solutions_add_on:1.0.0:x",)"
                           R"("encryptionKey":"","runtime":null,"properties":{"size":3},)"
                           R"("requests":[{"status":"READY","operation":"CREATE","error":"",)"
                           R"("invocationId":"","startedBy":"admin",)"
                           R"("startedOn":"2024-05-01T10:00:00Z"}],"resources":[],"elements":[]})");

  // With no tenants named, the tenants field is left out; it appears once the list has entries.
  i.scope = Scope{true, false, {}, false};
  EXPECT_EQ(json::ToJson(i)["scope"],
            Json::parse(R"({"providerScoped":true,"tenantScoped":false,"allTenants":false})"));
  i.scope->tenants = {"Acme", "Beta"};
  EXPECT_EQ(i.scope->TenantNames(), "Acme,Beta");
  EXPECT_EQ(json::ToJson(i)["scope"]["tenants"], Json::parse(R"(["Acme","Beta"])"));

  // Read back: a copy of the record shares its properties with the bags made over it.
  Instance back = json::FromJson<Instance>(json::ToJson(i));
  EXPECT_EQ(json::ToJson(back), json::ToJson(i));
  PropertyBagPtr bag = back.NewPropertyBag();
  Instance copy = back;
  bag->Set("added", "x");
  EXPECT_EQ(copy.properties->at("added"), "x");

  // A record stored with null properties gets a map as soon as a bag is made over it.
  Instance nulls = json::FromJson<Instance>(Json::parse(R"({"properties": null})"));
  EXPECT_EQ(nulls.properties, nullptr);
  nulls.NewPropertyBag()->Set("k", 1);
  EXPECT_EQ(json::ToJson(nulls)["properties"], Json::parse(R"({"k":1})"));
}

TEST(InstanceTest, NamesAndValidation) {
  // The parts are joined as vendor.solution-version-name.
  EXPECT_EQ(GetEntityName("acme", "app", "1.2.3", "prod"), "acme.app-1.2.3-prod");
  for (const char* good : {"prod", "prod-1", "my_instance.2", "Ünïcode"}) {
    EXPECT_EQ(ValidateInstanceName(good), std::nullopt) << good;
  }
  for (const char* bad : {"a;b", "a,b", "a=b", "a*", "f(x)", "a)", "a b", "tab\there", "nl\n",
                          "back\\slash", "bell\x07"}) {
    auto problem = ValidateInstanceName(bad);
    ASSERT_TRUE(problem.has_value()) << bad;
    EXPECT_THAT(*problem, HasSubstr("instance name \""));
    EXPECT_THAT(*problem, HasSubstr("is not valid: it must not contain white space"));
  }
  EXPECT_EQ(*ValidateInstanceName("x;y"),
            "instance name \"x;y\" is not valid: it must not contain white space, control "
            "characters or any of \";,=*()\\\"");
}

// A sibling entity that has only been read (no server needed for the store's searches).
entity::Entity<Instance> Sibling(const std::string& name, ResourceList resources) {
  osn::rde::Entity<Instance> record;
  record.name = name;
  record.entity.name = name;
  record.entity.resources = std::move(resources);
  entity::Type<Instance> type(entity::TypeIdentifier("solutions_add_on_instance", "quorix", {}),
                              true, nullptr, &EntitySpec(), nullptr);
  return entity::Entity<Instance>(std::move(record), std::move(type), nullptr);
}

TEST(InstanceTest, ResourceStore) {
  auto clock = std::make_shared<utils::FakeClock>(false);
  // Restored in the last line of the test. The checks in between are EXPECT ones, which carry on
  // after a failure; a failing ASSERT would return early and leave the fake clock in place for
  // later tests.
  auto previous = utils::SetClock(clock);
  auto instance = std::make_shared<Instance>();
  auto shared = [](std::string ref) {
    return std::make_shared<Resource>(Resource{"n", ref, "role", false, "admin", "t"});
  };
  // Siblings b and c both hold r1, owned by role and by x, so the owner of the result shows which
  // sibling won.
  auto store = NewResourceStore(
      instance,
      {Sibling("a", {shared("other")}), Sibling("b", {shared("r1")}),
       Sibling("c", {std::make_shared<Resource>(Resource{"late", "r1", "x", true, "u", "t"})})});
  EXPECT_EQ(NewResourceStore(instance, {})->FindInSiblings("r1"), nullptr);

  // Add does not merge equal entries: r1 is stored twice for role, differing in name and in the
  // external flag.
  ResourcePtr first = store->Add("r1", "role one", "role", "admin", false);
  ResourcePtr second = store->Add("r1", "role one again", "role", "admin", true);
  store->Add("u1", "user", "user", "admin", false);
  EXPECT_EQ(first->created_on, json::FormatRfc3339Nano(clock->Now()));
  EXPECT_EQ(first->created_by, "admin");
  EXPECT_TRUE(second->external);
  // Entries handed out stay the stored ones while the list changes.
  first->name = "renamed";
  EXPECT_EQ(instance->resources[0]->name, "renamed");
  EXPECT_EQ(store->Find("r1"), first);
  // Shared pointers compare by address, so this demands the very entries Add returned, oldest
  // first.
  EXPECT_EQ(store->FindByElement("role"), (std::vector<ResourcePtr>{first, second}));
  EXPECT_TRUE(store->FindByElement("web").empty());
  EXPECT_EQ(store->FindInSiblings("r1")->owner, "role") << "the first sibling that has it";
  EXPECT_EQ(store->FindInSiblings("u1"), nullptr) << "the instance itself is no sibling";

  // The newer of the two equal entries goes, so first is still found and one role entry is left
  // for RemoveAllByElement to count.
  EXPECT_TRUE(store->RemoveByElement("role", "r1"));
  EXPECT_EQ(Refs(store->GetAll()), (std::vector<std::string>{"role:r1", "user:u1"}));
  EXPECT_EQ(store->Find("r1"), first);
  EXPECT_EQ(store->RemoveAllByElement("web"), 0);
  EXPECT_EQ(store->RemoveAllByElement("role"), 1);
  EXPECT_THAT(Refs(store->GetAll()), ElementsAre("user:u1"));
  EXPECT_THROW(NewResourceStore(nullptr, {}), std::invalid_argument);
  utils::SetClock(previous);
}

}  // namespace
}  // namespace zandrel::instance
