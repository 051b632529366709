// How areas of the simulator add endpoints: a module registers routes with the Router, each with
// the options that say what the server checks before its handler runs (RouteOptions); every
// request then runs through one dispatcher that journals it, applies faults, checks the bearer
// token and the route's right, makes the route's checks and calls its handler with a Call, the
// state lock held. FindOr404 is the one way a handler turns a missing record into a 404.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "state.hpp"

namespace zandrel::sim {

// Thrown by handlers and Call checks; the dispatcher answers it as a JSON error document
// {"majorErrorCode": status, "minorErrorCode": code, "message": message}.
struct HttpError {
  int status;
  std::string message;
  std::string code;  // empty: derived from the status (BAD_REQUEST, NOT_FOUND, ...)
};
[[noreturn]] void Fail(int status, std::string message, std::string code = "");

// The text under `key` of a JSON object; `fallback` when `j` is no object or the value is no
// text.
std::string Text(const Json& j, const char* key, const std::string& fallback = "");

// The media type families of the server's APIs.
enum class Media {
  kCloud,   // "application/json;version=V" (cloud and extension APIs)
  kLegacy,  // "application/*+json;version=V" (legacy API and transfers)
  kText,    // "text/plain;version=V" (behaviour invocation logs)
};

enum class Auth {
  kBearer,  // a valid "Authorization: Bearer" token is required (the default)
  kNone,    // login endpoints, the version list, the control API
};

// How the dispatcher runs a route. After the bearer token and the route's right (RouteRights),
// it makes the checks a route declares, in this order, before the handler runs: the Accept
// header (406), the paging parameters (400), the JSON body (415, 400); then, with the state lock
// held, the provider check (403). A route says what it needs with the builders below:
//   r.Get(path, handler, Accepts(Media::kCloud).Paged().ProviderOnly());
struct RouteOptions {
  Auth auth = Auth::kBearer;
  // The Accept header must name this family and a supported API version.
  std::optional<Media> accept;
  // "page" and "pageSize" are read for the handler (Call::page()).
  bool paged = false;
  // The body is read as JSON for the handler (Call::json()).
  bool json_body = false;
  // Only callers of the system organization may use the route; others get 403 with `refusal`.
  bool provider_only = false;
  const char* refusal = "only the provider may do this";
  // The handler runs with the state lock held. A route that streams its body, or a handler that
  // must not hold the lock throughout, goes without and takes it with Call::Lock().
  bool lock = true;
  // The handler reads the body itself with Call::ReadBody (large uploads); otherwise the whole
  // body is read before the handler runs.
  bool stream_body = false;
  // Control API: not journaled, never faulted.
  bool control = false;

  RouteOptions Paged() const { return With(&RouteOptions::paged, true); }
  RouteOptions JsonBody() const { return With(&RouteOptions::json_body, true); }
  RouteOptions ProviderOnly(const char* refusal_text = "only the provider may do this") const {
    RouteOptions o = With(&RouteOptions::provider_only, true);
    o.refusal = refusal_text;
    return o;
  }
  // Login endpoints, the version list, the control API.
  RouteOptions WithoutLogin() const { return With(&RouteOptions::auth, Auth::kNone); }
  RouteOptions Streamed() const {
    return With(&RouteOptions::stream_body, true).With(&RouteOptions::lock, false);
  }
  RouteOptions Control() const { return WithoutLogin().With(&RouteOptions::control, true); }

 private:
  template <typename T>
  RouteOptions With(T RouteOptions::*member, T value) const {
    RouteOptions o = *this;
    o.*member = value;
    return o;
  }
};

// A route whose Accept header must name `media` and a supported API version.
inline RouteOptions Accepts(Media media) {
  RouteOptions o;
  o.accept = media;
  return o;
}

// The options of a control API route.
inline const RouteOptions kControlRoute = RouteOptions().Control();

// The paging parameters of a list request.
struct PageRequest {
  int page = 1;
  int page_size = 25;
};

class Call;
using Handler = std::function<void(Call&)>;

struct Route {
  std::string method;
  std::regex pattern;
  std::string pattern_text;
  Handler handler;
  RouteOptions options;
};

class Router {
 public:
  // `pattern` is a regular expression over the whole path (without the query); its groups are
  // Call::Param(1...).
  void Add(std::string method, const std::string& pattern, Handler handler,
           RouteOptions options = {});
  void Get(const std::string& p, Handler h, RouteOptions o = {}) { Add("GET", p, h, o); }
  void Post(const std::string& p, Handler h, RouteOptions o = {}) { Add("POST", p, h, o); }
  void Put(const std::string& p, Handler h, RouteOptions o = {}) { Add("PUT", p, h, o); }
  void Patch(const std::string& p, Handler h, RouteOptions o = {}) { Add("PATCH", p, h, o); }
  void Delete(const std::string& p, Handler h, RouteOptions o = {}) { Add("DELETE", p, h, o); }

  // The route for a request, with its match; a path known with another method sets
  // `method_mismatch`.
  const Route* Find(const std::string& method, const std::string& path, std::smatch& match,
                    bool& method_mismatch) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// One request being answered.
class Call {
 public:
  Call(State& state, const httplib::Request& req, httplib::Response& res,
       const httplib::ContentReader* reader, std::smatch match);

  State& state;
  const httplib::Request& req;
  httplib::Response& res;

  // The state lock, for handlers of routes that run without it (RouteOptions::lock); the
  // dispatcher holds it for every other handler.
  std::unique_lock<std::mutex> Lock();

  // Path group i of the route pattern.
  std::string Param(size_t i) const;
  // A query parameter ("" when absent), and whether it is present.
  std::string Query(const std::string& key) const;
  bool HasQuery(const std::string& key) const;
  std::string Header(const std::string& name) const;

  // The request body (not for stream_body routes).
  const std::string& Body() const { return body_; }
  // Streams the body to `sink` (stream_body routes); false when the client went away.
  bool ReadBody(const std::function<bool(const char*, size_t)>& sink);

  // The caller's session (bearer routes), as it was when the request arrived.
  const Session* session() const { return session_ ? &*session_ : nullptr; }
  const Session& RequireSession() const;

  // Checks that fail the request the way the server does. They take no lock, so they may run
  // with or without the state lock held.
  // Accept must name the family and a supported API version (406 otherwise); returns the
  // version asked for.
  std::string RequireAccept(Media media) const;
  // A JSON body: Content-Type must be JSON ("application/json" or "application/*+json", with or
  // without parameters) unless the body is empty or null; 400 when it does not parse.
  Json JsonBody() const;
  // A control API body: any JSON, read without looking at Content-Type; an empty body is {}.
  Json ControlBody() const;
  // If-Match must equal `etag` (412 otherwise; 428 when missing and `required`).
  void RequireIfMatch(const std::string& etag, bool required = true) const;
  // The tenant context header (organization UUID), "" when absent.
  std::string TenantContext() const;

  // What the dispatcher read for the route (RouteOptions::paged, RouteOptions::json_body).
  const PageRequest& page() const { return page_; }
  const Json& json() const { return json_; }

  // Answers.
  void Reply(int status, const Json& body,
             const std::string& content_type = "application/json;charset=UTF-8");
  void ReplyEmpty(int status);
  // 202 with a "location" header naming the task.
  void ReplyTask(const Task& task, int status = 202);
  void SetHeader(const std::string& name, const std::string& value);

  // Set by a handler whose answer a test asked for through the control API (the journal counts
  // it as a fault: "status").
  std::string injected_fault;

  void set_session(std::optional<Session> s) { session_ = std::move(s); }
  void set_body(std::string b) { body_ = std::move(b); }
  void set_api_versions(std::vector<std::string> v) { api_versions_ = std::move(v); }

  // Makes the checks the route declares and runs its handler (called by the dispatcher once the
  // session and the route's right are known).
  void Run(const Route& route);

 private:
  const httplib::ContentReader* reader_;
  std::smatch match_;
  std::string path_;  // owns the text the match refers to
  std::string body_;
  std::optional<Session> session_;
  // The query's parameters, each under its first value.
  std::map<std::string, std::string> query_;
  std::vector<std::string> api_versions_;  // the settings' versions when the request arrived
  PageRequest page_;
  Json json_;
  bool locked_ = false;  // the dispatcher holds the state lock
};

// The value under `key` of a map, or 404 with `message`.
template <typename Map, typename Key>
auto FindOr404(Map& map, const Key& key, const std::string& message) -> decltype(map.at(key)) {
  auto it = map.find(key);
  if (it == map.end()) Fail(404, message, "NOT_FOUND");
  return it->second;
}
// A pointer to the value under `key` of a map, or null.
template <typename Map, typename Key>
auto FindIn(Map& map, const Key& key) -> decltype(&map.at(key)) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}
// What a look-up found, or 404 with `message` when it found nothing.
template <typename T>
T& FindOr404(T* found, const std::string& message) {
  if (found == nullptr) Fail(404, message, "NOT_FOUND");
  return *found;
}

// 403 unless the caller holds the right the route needs (access.hpp, RouteRights); called by the
// dispatcher once the session is known.
void CheckRouteRights(Call& call, const Route& route);

// Paging helpers shared by list endpoints.
// Reads "page" and "pageSize" (400 on values that are not positive numbers; page sizes above
// 128 are cut to 128, as the server does).
PageRequest ReadPaging(const Call& call, int default_page_size = 25);
// The cloud API page record {"resultTotal", "pageCount", "page", "pageSize", "associations",
// "values"}.
Json CloudPage(const std::vector<Json>& items, const PageRequest& p);
// The legacy query page record {"page", "pageSize", "total", "reference"} (or `member`).
Json LegacyPage(const std::vector<Json>& items, const PageRequest& p,
                const std::string& member = "reference");

// An area of the simulator.
struct Module {
  const char* name;
  void (*routes)(Router&);
  // Adds the area's part to the /__sim/state dump (mutex held); may be null.
  void (*dump)(State&, Json&) = nullptr;
};

// Every module, in registration order (modules.cpp).
const std::vector<Module>& Modules();

}  // namespace zandrel::sim
