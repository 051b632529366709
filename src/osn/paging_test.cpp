/*
 * Tests whole-list reads against a simulated server that is seeded with a known number of items.
 * Faults added through Control() delay, fail or replace chosen answers, and the request journal
 * shows which pages were asked for. Together the tests cover page counts at the borders, the order
 * in which pages join, failures on a worker or on page 1, and the gain from fetching in parallel.
 * Settings, seeds and faults are placed before the read they are meant to affect.
 */
#include "osn/paging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "osn/client_test_fixture.hpp"
#include "utils/background.hpp"

namespace zandrel::osn {
namespace {

using ::testing::HasSubstr;

class PagingTest : public testing::SimTest {};

// The smallest item type that can stand for T in GetAllPages.
struct Cell {
  std::string id;
  std::string name;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &Cell::id), json::F("name", &Cell::name));
  }
};

// The query parameters of a journal entry, in order.
std::vector<std::string> Params(const tests::support::SimJson& entry) {
  // Splits at '&' without decoding, so "a=1&b=2" gives two entries and escapes such as %3D stay as
  // sent. An empty query gives an empty list.
  std::vector<std::string> out;
  std::string q = entry["query"];
  size_t start = 0;
  while (start < q.size()) {
    size_t amp = q.find('&', start);
    out.push_back(q.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

TEST_F(PagingTest, TypedQueryReadsEveryPage) {
  auto client = Connect();
  const std::vector<Query> queries = {{"filter", "name==catalogItem*"}};
  // The totals sit around the page border: 100 items fit one page, 101 need a second, and an empty
  // list still costs one request.
  for (auto [total, want_requests] :
       std::vector<std::pair<int, int>>{{0, 1}, {100, 1}, {101, 2}, {250, 3}}) {
    SCOPED_TRACE(total);
    Control().SeedQuery("catalogItem", total, testing::kTenantOrg);
    Control().ClearJournal();
    std::vector<Query> mine = queries;
    const std::string org = Control().OrgUuid(testing::kTenantOrg);
    auto refs = QueryApiAllPages(*client, "urn:tarvex:org:" + org, "catalogItem", mine);
    EXPECT_EQ(refs.size(), static_cast<size_t>(total));
    std::set<std::string> names;
    for (const auto& r : refs) names.insert(r.name);
    EXPECT_EQ(names.size(), static_cast<size_t>(total));  // every item once
    EXPECT_EQ(mine.size(), 1u);                           // the caller's list is left as it was

    auto sent = Requests("GET", "/api/query");
    ASSERT_EQ(sent.size(), static_cast<size_t>(want_requests));
    std::set<std::string> pages;
    for (const auto& s : sent) {
      EXPECT_EQ(s["headers"]["accept"], "application/*+json;version=38.1");
      // The call passes the organization as a URN, but the header carries the bare UUID.
      EXPECT_EQ(s["headers"]["x-quorix-tarvex-tenant-context"], org);
      auto p = Params(s);
      EXPECT_EQ(std::count_if(p.begin(), p.end(), [](auto& x) { return x.rfind("page=", 0) == 0; }),
                1);
      EXPECT_THAT(p,
                  ::testing::IsSupersetOf({"filter=name%3D%3DcatalogItem%2A", "format=references",
                                           "pageSize=100", "type=catalogItem"}));
      for (auto& x : p) {
        if (x.rfind("page=", 0) == 0) pages.insert(x);
      }
    }
    // As many distinct page parameters as requests means that no page was fetched twice.
    EXPECT_EQ(pages.size(), sent.size());
  }
}

TEST_F(PagingTest, CloudListReadsEveryPage) {
  auto client = Connect();
  Control().Settings({{"cell_count", 250}});
  Control().ClearJournal();
  auto all = GetAllPages<Cell>(*client, "", "/cloudapi/1.0.0/cells", {});
  EXPECT_EQ(all.values.size(), 250u);
  EXPECT_EQ(all.result_total, 250);
  EXPECT_EQ(all.page_count, 3);
  // Later pages add only their values; the other fields remain those of page 1.
  EXPECT_EQ(all.page, 1);
  EXPECT_EQ(Count("GET", "/cloudapi/1\\.0\\.0/cells"), 3u);
  EXPECT_EQ(all.values.front().name, "cell-1");

  Control().Settings({{"cell_count", 100}});
  Control().ClearJournal();
  EXPECT_EQ(GetAllPages<Cell>(*client, "", "/cloudapi/1.0.0/cells", {}).values.size(), 100u);
  EXPECT_EQ(Count("GET", "/cloudapi/1\\.0\\.0/cells"), 1u);  // one page: no worker
}

TEST_F(PagingTest, LaterPagesJoinInArrivalOrder) {
  auto client = Connect();
  // 300 items make three pages, so two of them are left to the workers.
  Control().SeedQuery("vm", 300);
  Control().ClearJournal();
  // Whichever of pages 2 and 3 asks first is held back.
  Control().AddFault(
      {{"method", "GET"}, {"path", "/api/query"}, {"skip", 1}, {"count", 1}, {"delay_ms", 300}});
  auto refs = QueryApiAllPages(*client, "", "vm", {});
  ASSERT_EQ(refs.size(), 300u);
  int delayed_page = 0;
  // Which worker asks first is not fixed, so the delayed page is looked up in the journal.
  for (const auto& s : Requests("GET", "/api/query")) {
    if (s["fault"] == "delay") {
      for (auto& p : Params(s)) {
        if (p.rfind("page=", 0) == 0) delayed_page = std::stoi(p.substr(5));
      }
    }
  }
  ASSERT_TRUE(delayed_page == 2 || delayed_page == 3);
  int other_page = delayed_page == 2 ? 3 : 2;
  // Page n starts with item (n - 1) * 100 + 1. If page 2 was delayed, refs[100] is vm-201 and
  // refs[200] is vm-101.
  EXPECT_EQ(refs[100].name, "vm-" + std::to_string((other_page - 1) * 100 + 1));
  EXPECT_EQ(refs[200].name, "vm-" + std::to_string((delayed_page - 1) * 100 + 1));
}

TEST_F(PagingTest, AFailedPageFailsTheRead) {
  ClientConfig config = Config();
  // With retries on, the single fault could be used up by the first try and the read could still
  // succeed.
  config.retry_count = 0;
  auto client = Connect(config);
  Control().SeedQuery("vm", 300);
  // Skipping one request lets page 1 through, so the failure happens on a worker.
  Control().AddFault({{"method", "GET"},
                      {"path", "/api/query"},
                      {"skip", 1},
                      {"count", 1},
                      {"status", 500},
                      {"body", "page broke"}});
  try {
    QueryApiAllPages(*client, "", "vm", {});
    FAIL() << "expected the page's error";
  } catch (const std::exception& e) {
    // The exception crosses threads as an exception_ptr, which preserves its type, so message and
    // status code are both still readable here.
    EXPECT_STREQ(e.what(), "page broke");
    EXPECT_EQ(errors::StatusCodeOf(e), 500);
  }
  // The other page's worker ends by itself (after its request, when it had started it).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Detached workers may still be running after the call has thrown, so the count is polled, for
  // at most ten seconds, until it is back to one.
  while (utils::LiveTasks() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(utils::LiveTasks(), 1);
  // The first page failing fails at once.
  Control().AddFault({{"method", "GET"},
                      {"path", "/cloudapi/1\\.0\\.0/cells"},
                      {"status", 503},
                      {"body", "no cells"}});
  EXPECT_THAT(
      testing::ErrorOf([&] { GetAllPages<Cell>(*client, "", "/cloudapi/1.0.0/cells", {}); }),
      HasSubstr("no cells"));
}

TEST_F(PagingTest, APageSizeOfZeroReadsOnePage) {
  auto client = Connect();
  // The total of 500 promises more items, but a page size of 0 cannot be used as a divisor, so the
  // read must end after this answer.
  Control().AddFault({{"method", "GET"},
                      {"path", "/api/query"},
                      {"status", 200},
                      {"body",
                       {{"page", 1},
                        {"pageSize", 0},
                        {"total", 500},
                        {"reference", {{{"id", "a"}, {"name", "only"}}}}}}});
  auto refs = QueryApiAllPages(*client, "", "vm", {});
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].name, "only");
  EXPECT_EQ(Count("GET", "/api/query"), 1u);
}

TEST_F(PagingTest, ParallelPagesTakeAboutTwoRoundTrips) {
  auto client = Connect();
  Control().SeedQuery("vm", 1000);
  // The fault covers all ten pages. Page 1 goes alone and the other nine fit within the sixteen
  // workers, so the delays add up to about 2 * 400 = 800 ms.
  Control().AddFault({{"method", "GET"}, {"path", "/api/query"}, {"delay_ms", 400}, {"count", 10}});
  auto start = std::chrono::steady_clock::now();
  auto refs = QueryApiAllPages(*client, "", "vm", {});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(refs.size(), 1000u);
  // Ten pages one after another would take four seconds; two round trips take under one. The
  // wide margin keeps a loaded machine from failing the test while still telling the two apart.
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

}  // namespace
}  // namespace zandrel::osn
