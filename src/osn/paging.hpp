// Paged lists: the legacy typed query ("/api/query", answering references) and the list
// endpoints of the cloud API (answering a page record with "values"). A whole list is read by
// fetching page 1, then the remaining pages in parallel on a bounded pool of background
// workers; the items of the later pages follow page 1's in the order their pages arrive.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "osn/client.hpp"
#include "osn/references.hpp"
#include "osn/request.hpp"

namespace zandrel::osn {

// Items per requested page.
inline constexpr int kPageSize = 100;
// At most this many workers fetch the remaining pages of one list.
inline constexpr int kMaxPageWorkers = 16;

// One page of the typed query.
struct QueryApiResult {
  int page = 0;
  int page_size = 0;
  int total = 0;
  std::vector<EntityReference> reference;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("page", &QueryApiResult::page), json::F("pageSize", &QueryApiResult::page_size),
        json::F("total", &QueryApiResult::total), json::F("reference", &QueryApiResult::reference));
  }
};

// One page of a cloud-API list of T.
template <typename T>
struct QueryResult {
  int result_total = 0;
  int page_count = 0;
  int page = 0;
  int page_size = 0;
  json::Json associations;
  std::vector<T> values;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("resultTotal", &QueryResult::result_total),
                           json::F("pageCount", &QueryResult::page_count),
                           json::F("page", &QueryResult::page),
                           json::F("pageSize", &QueryResult::page_size),
                           json::F("associations", &QueryResult::associations),
                           json::F("values", &QueryResult::values));
  }
};

// GET "/api/query" with the caller's queries followed by type, format=references,
// pageSize=100 and page.
QueryApiResult QueryApiPage(Client& client, const std::string& organization_id,
                            const std::string& type, int page, const std::vector<Query>& queries);
// Every reference of every page.
std::vector<EntityReference> QueryApiAllPages(Client& client, const std::string& organization_id,
                                              const std::string& type,
                                              const std::vector<Query>& queries);

namespace detail {
// The body of the cloud-API list page `page` (GET with pageSize=100 and page).
std::string GetPageBody(Client& client, const std::string& organization_id, const std::string& url,
                        int page, const std::vector<Query>& queries);
// Fetches pages 2 to `last_page` with `fetch` on the worker pool and hands each body to
// `on_page` on the calling thread, in arrival order. Throws the first failure; workers still
// running finish their request and their outcome is dropped.
void ForEachRemainingPage(Client& client, int last_page,
                          std::function<std::string(Client&, int)> fetch,
                          const std::function<void(const std::string&)>& on_page);
template <typename T>
T DecodePage(const std::string& body) {
  T out{};
  try {
    json::Unmarshal(body, out);
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  }
  return out;
}
}  // namespace detail

// Page `page` of a cloud-API list.
template <typename T>
QueryResult<T> GetPage(Client& client, const std::string& organization_id, const std::string& url,
                       int page, const std::vector<Query>& queries) {
  return detail::DecodePage<QueryResult<T>>(
      detail::GetPageBody(client, organization_id, url, page, queries));
}

// Page 1's record with the values of every page.
template <typename T>
QueryResult<T> GetAllPages(Client& client, const std::string& organization_id,
                           const std::string& url, const std::vector<Query>& queries) {
  QueryResult<T> first = GetPage<T>(client, organization_id, url, 1, queries);
  if (first.page_count <= 1) return first;
  detail::ForEachRemainingPage(
      client, first.page_count,
      [organization_id, url, queries](Client& c, int page) {
        return detail::GetPageBody(c, organization_id, url, page, queries);
      },
      [&](const std::string& body) {
        auto next = detail::DecodePage<QueryResult<T>>(body);
        for (auto& v : next.values) first.values.push_back(std::move(v));
      });
  return first;
}

}  // namespace zandrel::osn
