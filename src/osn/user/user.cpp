/*
 * Turns user operations into REST calls on one collection URL, with the organization id passed
 * along in every request. Both finders go through one filtered GET whose answers are checked again
 * locally. Get, Update and Delete address a single record by its id. Create and Update send the
 * whole user as JSON and decode the answer over the same object, while Delete returns only once
 * the server's task has been awaited.
 */
#include "osn/user/user.hpp"

#include "osn/paging.hpp"
#include "osn/rde/filter.hpp"
#include "osn/task/task.hpp"
#include "utils/text.hpp"

namespace zandrel::osn::user {
namespace {

constexpr const char* kUsers = "/cloudapi/1.0.0/users";

// Ids come from stored records: each stays one path segment.
std::string UserUrl(const std::string& id) { return std::string(kUsers) + "/" + PathSegment(id); }

// Looks only at the values of the one page it asks for, so the filter has to narrow the result;
// is_it then has the last word on each candidate.
std::optional<User> FindFirst(Client& client, const std::string& filter,
                              const std::string& organization_id,
                              const std::function<bool(const User&)>& is_it) {
  QueryResult<User> page;
  client.GetEntity(GetRequestParams{.organization_id = organization_id,
                                    .url = kUsers,
                                    .queries = {{"filter", filter}},
                                    .expected_status_codes = {200}},
                   page);
  for (auto& u : page.values) {
    if (is_it(u)) return std::move(u);
  }
  return std::nullopt;
}

}  // namespace

std::optional<User> FindById(Client& client, const std::string& id,
                             const std::string& organization_id) {
  // No id names no record; and only the record asked for counts, whatever the server's filter
  // made of the id.
  if (id.empty()) return std::nullopt;
  // Ids are compared with ==, whereas names go through EqualFold.
  return FindFirst(client, "id==" + id, organization_id, [&](const User& u) { return u.id == id; });
}

std::optional<User> FindByName(Client& client, const std::string& name,
                               const std::string& organization_id) {
  // Server filters and escapes: see osn/rde/filter.hpp. Only a user that really has the name
  // counts.
  rde::RequireFilterSafe(name, "user name");
  return FindFirst(client, "username==" + name, organization_id,
                   [&](const User& u) { return utils::EqualFold(u.username, name); });
}

User Get(Client& client, const std::string& id, const std::string& organization_id) {
  User u;
  client.GetEntity(
      GetRequestParams{
          .organization_id = organization_id, .url = UserUrl(id), .expected_status_codes = {200}},
      u);
  return u;
}

void Create(Client& client, User& user, const std::string& organization_id) {
  // The body is serialized while the arguments are built, before the answer is decoded into the
  // same object.
  client.PostEntity(PostRequestParams{.organization_id = organization_id,
                                      .url = kUsers,
                                      .body = json::ToJson(user),
                                      .expected_status_codes = {201}},
                    user);
}

// Needs user.id to be set, since it forms the URL. Empty fields without kOmitEmpty, such as the
// password, are sent too.
void Update(Client& client, User& user, const std::string& organization_id) {
  client.PutEntity(PutRequestParams{.organization_id = organization_id,
                                    .url = UserUrl(user.id),
                                    .body = json::ToJson(user),
                                    .expected_status_codes = {200}},
                   user);
}

void Delete(Client& client, const std::string& id, const std::string& organization_id) {
  Response response = client.Delete(DeleteRequestParams{
      .organization_id = organization_id, .url = UserUrl(id), .expected_status_codes = {202}});
  task::AwaitOptions options;
  options.undetermined = true;
  options.message = "Deleting";
  // The 202 answer names its task in the location header; an answer without one makes this throw.
  task::Await(client, task::IdFromLocation(response), organization_id, options);
}

}  // namespace zandrel::osn::user
