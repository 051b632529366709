/*
 * Finds, reads, changes, revokes and deletes service accounts over the cloud API, with every URL
 * built from one collection path. The two lookups share FindFirst, which asks the server with a
 * filter and then checks each answered record itself. The other operations address one account by
 * its id. Delete alone goes on after its request, waiting for the task that the answer points to.
 */
#include "osn/serviceaccount/serviceaccount.hpp"

#include <functional>

#include "osn/paging.hpp"
#include "osn/rde/filter.hpp"
#include "osn/task/task.hpp"
#include "utils/text.hpp"

namespace zandrel::osn::serviceaccount {
namespace {

constexpr const char* kAccounts = "/cloudapi/1.0.0/serviceAccounts";

// Ids come from stored records: each stays one path segment.
std::string AccountUrl(const std::string& id) {
  return std::string(kAccounts) + "/" + PathSegment(id);
}

// Changes only the bytes A to Z, whatever the locale; the bytes of a multi-byte UTF-8 character
// pass through as they are.
std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Sends one request and looks only at the page it answers. The filter narrows the records, but
// `is_it` decides, so an answer with no accepted record gives nullopt just as an empty one does.
std::optional<ServiceAccount> FindFirst(Client& client, const std::string& filter,
                                        const std::string& organization_id,
                                        const std::function<bool(const ServiceAccount&)>& is_it) {
  QueryResult<ServiceAccount> page;
  client.GetEntity(GetRequestParams{.organization_id = organization_id,
                                    .url = kAccounts,
                                    .queries = {{"filter", filter}},
                                    .expected_status_codes = {200}},
                   page);
  for (auto& a : page.values) {
    if (is_it(a)) return std::move(a);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ServiceAccount> FindById(Client& client, const std::string& id,
                                       const std::string& organization_id) {
  // No id names no record; and only the record asked for counts, whatever the server's filter
  // made of the id.
  if (id.empty()) return std::nullopt;
  return FindFirst(client, "id==" + id, organization_id,
                   [&](const ServiceAccount& a) { return a.id == id; });
}

std::optional<ServiceAccount> FindByName(Client& client, const std::string& name,
                                         const std::string& organization_id) {
  // For "Acme-Addon-Robot" the filter becomes "name==acme-addon-robot".
  const std::string lower = AsciiLower(name);
  // Server filters and escapes: see osn/rde/filter.hpp. Only an account that really has the
  // name counts.
  rde::RequireFilterSafe(lower, "service account name");
  // The comparison folds case, so a record still matches if its stored name has capitals.
  return FindFirst(client, "name==" + lower, organization_id,
                   [&](const ServiceAccount& a) { return utils::EqualFold(a.name, lower); });
}

ServiceAccount Get(Client& client, const std::string& id, const std::string& organization_id) {
  ServiceAccount a;
  client.GetEntity(GetRequestParams{.organization_id = organization_id,
                                    .url = AccountUrl(id),
                                    .expected_status_codes = {200}},
                   a);
  return a;
}

// The body is serialized before the call, so `account` can be both the source of the request and
// the target of the answer.
void Update(Client& client, ServiceAccount& account, const std::string& organization_id) {
  client.PutEntity(PutRequestParams{.organization_id = organization_id,
                                    .url = AccountUrl(account.id),
                                    .body = json::ToJson(account),
                                    .expected_status_codes = {200}},
                   account);
}

void Revoke(Client& client, const std::string& id, const std::string& organization_id) {
  client.Post(PostRequestParams{.organization_id = organization_id,
                                .url = AccountUrl(id) + "/revoke",
                                .expected_status_codes = {204}});
}

// The server answers 202 when it has accepted the deletion, not finished it. The task id is taken
// from that answer's location, and the function returns after the wait on the task.
void Delete(Client& client, const std::string& id, const std::string& organization_id) {
  Response response = client.Delete(DeleteRequestParams{
      .organization_id = organization_id, .url = AccountUrl(id), .expected_status_codes = {202}});
  task::AwaitOptions options;
  options.undetermined = true;
  options.message = "Deleting";
  task::Await(client, task::IdFromLocation(response), organization_id, options);
}

}  // namespace zandrel::osn::serviceaccount
