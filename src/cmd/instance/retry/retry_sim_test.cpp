// The choice of the request to retry, over request histories stored in the simulator.
#include "cmd/instance/retry/retry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/context_test_fixture.hpp"
#include "instance/request/request.hpp"

namespace zandrel::cmd::instance::retry {
namespace {

namespace req = ::zandrel::instance::request;

// The status decides how the request is finished: "success" completes it, "error" fails it, and
// "running" leaves it as created.
struct Entry {
  std::string operation;
  std::string status;  // "success", "error" or "running"
};

// The expected index also addresses the identifiers collected while the history is built, so
// entries and identifiers must stay in the same order.
struct Case {
  std::string name;
  std::vector<Entry> history;  // oldest first
  std::string restriction;     // "", "upgrade" or "rollback"
  int expected;                // index into the history; -1 for none
};

class FindRetryRequestTest : public engine::testing::ContextSimTest {};

// The cases pair a history with a restriction. For a failed rollback followed by a failed upgrade,
// no restriction gives index 1, the newer one, while "rollback" gives index 0.
TEST_F(FindRetryRequestTest, PicksTheNewestFailureUnlessANewerRequestSucceeded) {
  const std::vector<Case> cases = {
      {"upgrade failed after the creation", {{"create", "success"}, {"upgrade", "error"}}, "", 1},
      {"the same, restricted to upgrades",
       {{"create", "success"}, {"upgrade", "error"}},
       "upgrade",
       1},
      {"the same, restricted to rollbacks",
       {{"create", "success"}, {"upgrade", "error"}},
       "rollback",
       -1},
      {"a newer success hides the failure", {{"upgrade", "error"}, {"create", "success"}}, "", -1},
      {"the newest failure", {{"rollback", "error"}, {"upgrade", "error"}}, "", 1},
      {"the newest failed rollback", {{"rollback", "error"}, {"upgrade", "error"}}, "rollback", 0},
      {"a failed publish is chosen, to be refused by name", {{"publish", "error"}}, "", 0},
      {"running requests are passed over", {{"create", "error"}, {"delete", "running"}}, "", 0},
      {"a success older than the failure", {{"create", "success"}, {"delete", "error"}}, "", 1},
      {"a success between two failed upgrades",
       {{"upgrade", "error"}, {"create", "success"}, {"upgrade", "error"}},
       "upgrade",
       2},
      {"no request at all", {}, "", -1},
  };
  auto loaded = Load("types");  // makes the request type
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own instance name, "i0", "i1" and so on, so requests stored by earlier
    // cases in the same simulator don't enter its history.
    std::string instance = "i" + std::to_string(n++);
    std::vector<std::string> ids;
    for (const auto& e : c.history) {
      auto r = req::NewRequest(client_, loaded->manifest->vendor, loaded->manifest->name, instance,
                               e.operation, nullptr, "admin", 0, "");
      if (e.status == "success") r->Complete();
      if (e.status == "error") r->Fail("broken");
      ids.push_back(r->Identifier());
      clock_->Advance(std::chrono::seconds(1));  // distinct start times
    }
    req::Collection requests =
        req::FindRequests(client_, loaded->manifest->vendor, loaded->manifest->name, instance);
    // Guards the cases that expect none: without it, a history that was not stored or found would
    // look like a correct empty answer.
    ASSERT_EQ(requests.size(), c.history.size());
    req::RequestPtr found = FindRetryRequest(requests, c.restriction);
    if (c.expected < 0) {
      // The streamed message is evaluated just when the comparison fails, so a null result is not
      // dereferenced here.
      EXPECT_EQ(found, nullptr) << found->Operation();
    } else {
      // An ASSERT, because the next line dereferences the pointer; a failure ends the whole test,
      // including the remaining cases.
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->Identifier(), ids[c.expected]);
    }
  }
  EXPECT_EQ(NothingToRetryMessage(""), "cannot retry last failed operation");
  EXPECT_EQ(NothingToRetryMessage("rollback"), "cannot retry operation 'rollback'");
  // A null function is how RetryInstance learns that a chosen failure, like the publish case
  // above, cannot be rerun.
  EXPECT_EQ(FindRerun("publish"), nullptr);
  EXPECT_NE(FindRerun("create"), nullptr);
  EXPECT_NE(FindRerun("delete"), nullptr);
}

}  // namespace
}  // namespace zandrel::cmd::instance::retry
