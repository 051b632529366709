// The parameter records of the client's four request operations, and the entity-tag holder of
// records the server versions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/binding.hpp"
#include "osn/http.hpp"

namespace zandrel::osn {

// One query parameter.
struct Query {
  std::string key;
  std::string value;
};

// Form values: key to its list of values.
using FormValues = std::map<std::string, std::vector<std::string>>;

// Every field may be left empty.
//   organization_id: context of the request, an organization id or URN whose last 36 characters
//     are its UUID (sent in the tenant context header); empty: the session's own organization.
//   url: a server path, or a full URL beginning with "http".
//   accept: empty: "application/json;version=<API version>".
//   content_type: empty: "application/json" when a body is given, else none.
//   etag: sent as "If-Match" when not empty.
//   body: written as JSON; absent: the JSON text null.
//   values: when present, sent form-encoded instead of the body.
//   queries: added to the URL's query.
//   expected_status_codes: statuses that count as success; empty: every status.
//   org_urn: sent in the header "authHeader" when not empty.
struct GetRequestParams {
  std::string organization_id{};
  std::string url{};
  std::string accept{};
  std::string content_type{};
  std::vector<Query> queries{};
  std::vector<int> expected_status_codes{};
};

struct PostRequestParams {
  std::string organization_id{};
  std::string url{};
  std::string org_urn{};
  std::string accept{};
  std::string content_type{};
  std::string etag{};
  std::string username{};  // HTTP basic authentication when both are given
  std::string password{};
  std::optional<json::Json> body{};
  std::optional<FormValues> values{};
  std::vector<Query> queries{};
  std::vector<int> expected_status_codes{};
};

struct PutRequestParams {
  std::string organization_id{};
  std::string url{};
  std::string org_urn{};
  std::string accept{};
  std::string content_type{};
  std::string etag{};
  std::optional<json::Json> body{};
  std::vector<Query> queries{};
  std::vector<int> expected_status_codes{};
};

struct DeleteRequestParams {
  std::string organization_id{};
  std::string url{};
  std::string org_urn{};
  std::string accept{};
  std::string content_type{};
  std::string etag{};
  std::optional<json::Json> body{};
  std::optional<FormValues> values{};
  std::vector<Query> queries{};
  std::vector<int> expected_status_codes{};
};

// The entity tag of a record the server versions; never serialised.
class ETagType {
 public:
  const std::string& GetEntityTag() const { return etag_; }
  // Takes the "etag" header of the answer (empty when absent).
  void UpdateEntityTag(const Response& response) { etag_ = response.header.Get("etag"); }
  void SetEntityTag(std::string etag) { etag_ = std::move(etag); }

 private:
  std::string etag_;
};

// The last 36 characters of an id or URN (its UUID); the whole text when shorter.
std::string LastUuid(std::string_view id);

// One path segment: unreserved characters, ":" and "@" as they are, everything else escaped,
// so that an id read from a record stays one segment whatever it holds.
std::string PathSegment(std::string_view text);

// Percent-encoding of query texts and form values (a blank becomes "+").
std::string QueryEscape(std::string_view text);
std::string QueryUnescape(std::string_view text);
// Form encoding: keys in ascending order, "key=value" pairs joined by "&".
std::string EncodeForm(const FormValues& values);
// `url` with `queries` added to the query it already has; the query is rewritten with keys in
// ascending order (a repeated key keeps its values in the order added).
std::string AddQueries(const std::string& url, const std::vector<Query>& queries);

}  // namespace zandrel::osn
