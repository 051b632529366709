/*
 * Reads paged lists by fetching page 1 on the calling thread and handing the remaining pages to
 * detached background workers. The workers claim page numbers from a shared queue object and push
 * bodies or exceptions back into it. The calling thread takes these outcomes one by one and does
 * all the decoding and joining, so the result list needs no lock.
 */
#include "osn/paging.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "utils/background.hpp"

namespace zandrel::osn {
namespace {

// What the workers of one list share with the caller; kept alive by whoever still uses it.
struct PageQueue {
  // Guards outcomes; the two atomics are used without it.
  std::mutex mu;
  std::condition_variable cv;
  // A null exception_ptr marks a fetched body; otherwise the string is empty.
  std::deque<std::pair<std::string, std::exception_ptr>> outcomes;
  // Starts at 2 because the caller has already read page 1.
  std::atomic<int> next_page{2};
  std::atomic<bool> stopped{false};
};

// The body of one page of the typed query.
std::string QueryApiPageBody(Client& client, const std::string& organization_id,
                             const std::string& type, int page, const std::vector<Query>& queries) {
  GetRequestParams params;
  params.organization_id = organization_id;
  params.url = "/api/query";
  params.accept = client.HeaderJSONPlusAccept();
  params.queries = queries;
  params.queries.push_back({"type", type});
  params.queries.push_back({"format", "references"});
  params.queries.push_back({"pageSize", std::to_string(kPageSize)});
  params.queries.push_back({"page", std::to_string(page)});
  params.expected_status_codes = {200};
  return client.Get(params).body;
}

}  // namespace

QueryApiResult QueryApiPage(Client& client, const std::string& organization_id,
                            const std::string& type, int page, const std::vector<Query>& queries) {
  return detail::DecodePage<QueryApiResult>(
      QueryApiPageBody(client, organization_id, type, page, queries));
}

std::vector<EntityReference> QueryApiAllPages(Client& client, const std::string& organization_id,
                                              const std::string& type,
                                              const std::vector<Query>& queries) {
  QueryApiResult first = QueryApiPage(client, organization_id, type, 1, queries);
  std::vector<EntityReference> refs = std::move(first.reference);
  // A page size of 0 gives no page count: the first page is all there is.
  if (first.page_size <= 0) return refs;
  // Rounds up using the page size the server reported, not the one requested: 250 items at 100
  // give 349 / 100 = 3 pages. A total of 0 gives 0, raised to 1.
  int pages = std::max(1, (first.total + first.page_size - 1) / first.page_size);
  if (pages <= 1) return refs;
  // The fetch lambda owns copies because a worker can outlive this call after a failure. The
  // second lambda may hold references, since it runs on this thread.
  detail::ForEachRemainingPage(
      client, pages,
      [organization_id, type, queries](Client& c, int page) {
        return QueryApiPageBody(c, organization_id, type, page, queries);
      },
      [&](const std::string& body) {
        auto next = detail::DecodePage<QueryApiResult>(body);
        for (auto& r : next.reference) refs.push_back(std::move(r));
      });
  return refs;
}

namespace detail {

std::string GetPageBody(Client& client, const std::string& organization_id, const std::string& url,
                        int page, const std::vector<Query>& queries) {
  GetRequestParams params;
  params.organization_id = organization_id;
  params.url = url;
  params.queries = queries;
  params.queries.push_back({"pageSize", std::to_string(kPageSize)});
  params.queries.push_back({"page", std::to_string(page)});
  params.expected_status_codes = {200};
  return client.Get(params).body;
}

void ForEachRemainingPage(Client& client, int last_page,
                          std::function<std::string(Client&, int)> fetch,
                          const std::function<void(const std::string&)>& on_page) {
  int remaining = last_page - 1;
  if (remaining <= 0) return;
  auto queue = std::make_shared<PageQueue>();
  // Keeps the client alive for the detached workers; the client must already be owned by a
  // shared_ptr.
  std::shared_ptr<Client> owner = client.shared_from_this();
  int workers = std::min(remaining, kMaxPageWorkers);
  for (int i = 0; i < workers; ++i) {
    utils::StartBackground([queue, owner, fetch, last_page] {
      for (;;) {
        if (queue->stopped.load()) return;
        // Claims a page for this worker alone. With last_page 3 the claims are 2 and 3, and a
        // claim of 4 ends the worker.
        int page = queue->next_page.fetch_add(1);
        if (page > last_page) return;
        std::pair<std::string, std::exception_ptr> outcome;
        try {
          outcome.first = fetch(*owner, page);
        } catch (...) {
          // An exception must not leave the thread's body, so it travels as data and is rethrown
          // on the calling thread.
          outcome.second = std::current_exception();
        }
        {
          std::lock_guard<std::mutex> lock(queue->mu);
          queue->outcomes.push_back(std::move(outcome));
        }
        queue->cv.notify_one();
      }
    }).detach();
  }
  // Without a failure, every remaining page yields exactly one outcome, so this count ends the
  // loop without joining threads.
  for (int taken = 0; taken < remaining; ++taken) {
    std::pair<std::string, std::exception_ptr> outcome;
    {
      std::unique_lock<std::mutex> lock(queue->mu);
      // The predicate covers outcomes pushed before the wait began as well as spurious wakeups.
      queue->cv.wait(lock, [&] { return !queue->outcomes.empty(); });
      outcome = std::move(queue->outcomes.front());
      queue->outcomes.pop_front();
    }
    if (outcome.second) {
      queue->stopped.store(true);
      std::rethrow_exception(outcome.second);
    }
    try {
      on_page(outcome.first);
    } catch (...) {
      // A body that fails to decode also stops the workers from claiming further pages.
      queue->stopped.store(true);
      throw;
    }
  }
}

}  // namespace detail
}  // namespace zandrel::osn
