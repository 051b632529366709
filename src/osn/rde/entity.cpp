/*
 * Builds and sends the REST requests on entities, for the templates in the header and for the
 * plain functions here. An operation fills its request params, sends them through the Client and,
 * where the server hands the work to a task, lets FollowLocation read that task once. Writes share
 * the entity tags kept in the client's cache: PutEntity records the tag of a successful write,
 * DeleteEntity drops it, and SendUnconditionally reuses it or reads a current one. A 412 on either
 * write leaves as the message IsModifiedByAnotherProcess recognises.
 */
#include "osn/rde/entity.hpp"

#include <functional>

#include <fmt/format.h>

#include "json/text.hpp"

namespace zandrel::osn::rde {
namespace {

constexpr const char* kEntitiesPath = "/cloudapi/1.0.0/entities/";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The path of a "location" URL (absolute, or a path of the server). Fails on text that is no URL:
// control characters, blanks or broken percent escapes.
std::string LocationPath(const std::string& location) {
  for (size_t i = 0; i < location.size(); ++i) {
    // The cast keeps bytes above 0x7f from turning negative where char is signed; they would
    // otherwise fall under the 0x20 test and be refused.
    unsigned char c = static_cast<unsigned char>(location[i]);
    // The length test comes first so that both look-aheads stay inside the text: for a trailing
    // "%4", i + 2 equals the size and the escape counts as broken, while "%41" passes.
    bool bad_escape = c == '%' && (i + 2 >= location.size() || !IsHex(location[i + 1]) ||
                                   !IsHex(location[i + 2]));
    if (c <= 0x20 || c == 0x7f || bad_escape) {
      throw errors::Wrap(
          errors::New(fmt::format("parse {}: invalid URL", json::QuoteText(location))));
    }
  }
  std::string rest = location;
  if (auto scheme = rest.find("://"); scheme != std::string::npos) {
    auto slash = rest.find('/', scheme + 3);
    rest = slash == std::string::npos ? "/" : rest.substr(slash);
  }
  if (auto end = rest.find_first_of("?#"); end != std::string::npos) rest.resize(end);
  return rest;
}

constexpr std::string_view kModified = "entity was modified by another process";

}  // namespace

bool IsModifiedByAnotherProcess(const std::exception& e) {
  // A bare 412 and the text that RethrowModified puts in its place both count. The text has to
  // open the message, so words put before it prevent that match.
  return errors::StatusCodeOf(e) == 412 || std::string_view(e.what()).starts_with(kModified);
}

namespace {

// 412 (the entity tag no longer matches) as the message callers reconcile on; any other failure,
// a transport failure included, unchanged.
[[noreturn]] void RethrowModified(const std::string& id) {
  // The bare throw fetches the exception being handled, so this may only be called from inside a
  // catch block; elsewhere it ends the program. What does not derive from std::exception passes
  // straight through.
  try {
    throw;
  } catch (const std::exception& e) {
    if (errors::StatusCodeOf(e) == 412) {
      throw errors::Newf("{}: {}", kModified, id);
    }
    throw;
  }
}

// Sends a write meant to be unconditional to a server that may insist on If-Match: under the tag
// of this process's own last write of the entity when there is one (`etag`, which `send` puts into
// its request, is set to it), and, when there is none or the server refuses it as stale (412),
// under the entity's current tag read just before.
Response SendUnconditionally(Client& client, const std::string& id,
                             const std::function<Response()>& send, std::string& etag) {
  // `etag` refers to the tag field of the very params that `send` captured by reference, so
  // assigning it here changes what the next send carries.
  etag = client.Cache().EntityTag(id);
  if (!etag.empty()) {
    try {
      return send();
    } catch (const std::exception& e) {
      if (errors::StatusCodeOf(e) != 412) throw;
      client.Cache().ForgetEntityTag(id);
    }
  }
  // A 412 on this last attempt is not caught here and reaches the caller, so a write is sent at
  // most twice.
  etag = detail::GetEntityResponse(client, id).header.Get("etag");
  return send();
}

}  // namespace

namespace detail {

std::string EntityPath(const std::string& id) { return kEntitiesPath + PathSegment(id); }

Response GetEntityResponse(Client& client, const std::string& id) {
  GetRequestParams params;
  params.url = EntityPath(id);
  params.accept = client.HeaderJSONAccept();
  params.expected_status_codes = {200, 202};
  return client.Get(params);
}

std::string FindEntitiesUrl(const std::string& vendor, const std::string& nss,
                            const std::string& version) {
  std::string url =
      fmt::format("{}types/{}/{}", kEntitiesPath, PathSegment(vendor), PathSegment(nss));
  if (!version.empty()) url += "/" + PathSegment(version);
  return url;
}

std::vector<Query> FilterQueries(const std::string& filter) {
  if (filter.empty()) return {};
  return {Query{"filter", filter}};
}

std::optional<task::Task> FollowLocation(Client& client, const Response& response) {
  std::string location = response.header.Get("location");
  if (location.empty()) return std::nullopt;
  // Only the path is used, so the request goes through `client` whatever host the header names.
  task::Task t = task::GetByUrl(client, LocationPath(location), "");
  if (!t.error.message.empty()) throw errors::New(t.error.message);
  return t;
}

// `response` is filled before the task is read, so CreateEntity can take the tag from it; a task
// error throws before the record gets its id.
task::Task PostEntity(Client& client, const std::string& entity_type, const std::string& name,
                      json::Json body, Response& response) {
  PostRequestParams params;
  params.url = "/cloudapi/1.0.0/entityTypes/" + PathSegment(entity_type);
  params.accept = client.HeaderJSONAccept();
  params.content_type = Client::HeaderJSONContentType();
  params.body = std::move(body);
  params.expected_status_codes = {200, 201, 202};
  response = client.Post(params);
  // The id of the new entity is only learnt from the creation task's owner.
  auto t = FollowLocation(client, response);
  if (!t) throw errors::Newf("the creation of entity {} was answered without a task", name);
  return *t;
}

Response PutEntity(Client& client, const std::string& id, const std::string& etag,
                   json::Json body) {
  PutRequestParams params;
  params.url = EntityPath(id);
  params.accept = client.HeaderJSONAccept();
  params.content_type = Client::HeaderJSONContentType();
  params.etag = etag;
  params.body = std::move(body);
  params.expected_status_codes = {200, 202};
  Response response;
  try {
    // A caller's own tag is sent once, so a stale one surfaces as a conflict instead of
    // overwriting a newer state. Only an empty tag takes the path that may look up a tag and send
    // again.
    response = etag.empty() ? SendUnconditionally(
                                  client, id, [&] { return client.Put(params); }, params.etag)
                            : client.Put(params);
  } catch (...) {
    // After a failure, a lost answer included, the entity's tag on the server is uncertain, so the
    // remembered one goes and the next write without a tag reads a current one first.
    client.Cache().ForgetEntityTag(id);
    RethrowModified(id);
  }
  client.Cache().RememberEntityTag(id, response.header.Get("etag"));
  return response;
}

}  // namespace detail

std::optional<task::Task> DeleteEntity(Client& client, const std::string& id, bool invoke_hooks) {
  DeleteRequestParams params;
  params.url = detail::EntityPath(id);
  params.accept = client.HeaderJSONAccept();
  if (invoke_hooks) params.queries.push_back({"invokeHooks", "true"});
  params.expected_status_codes = {202, 204};
  Response response;
  try {
    response = SendUnconditionally(
        client, id, [&] { return client.Delete(params); }, params.etag);
  } catch (...) {
    client.Cache().ForgetEntityTag(id);
    RethrowModified(id);
  }
  client.Cache().ForgetEntityTag(id);
  return detail::FollowLocation(client, response);
}

EntityResolveResult ResolveEntity(Client& client, const std::string& id) {
  struct Answer {
    EntityState state;
    std::string message;
    static constexpr auto JsonFields() {
      return std::make_tuple(json::F("state", &Answer::state),
                             json::F("message", &Answer::message));
    }
  };
  PostRequestParams params;
  params.url = detail::EntityPath(id) + "/resolve";
  params.accept = client.HeaderJSONAccept();
  params.expected_status_codes = {200};
  Answer answer;
  Response response = client.Post(params);
  detail::DecodeInto(response.body, answer);
  // A server that changes the tag with the state says so in its answer.
  std::string tag = response.header.Get("etag");
  // Without the header the tag remembered so far stays.
  if (!tag.empty()) client.Cache().RememberEntityTag(id, tag);
  return EntityResolveResult{answer.state, answer.message};
}

void CreateEntityAccessControl(Client& client, const std::string& id,
                               const EntityAccessControl& access_control) {
  PostRequestParams params;
  params.url = detail::EntityPath(id) + "/accessControls";
  params.body = json::ToJson(access_control);
  params.expected_status_codes = {201};
  client.Post(params);
}

std::vector<EntityAccessControl> GetEntityAccessControls(Client& client, const std::string& id) {
  return GetAllPages<EntityAccessControl>(client, "", detail::EntityPath(id) + "/accessControls",
                                          {})
      .values;
}

std::optional<task::Task> InvokeEntityBehavior(Client& client, const std::string& entity_id,
                                               const std::string& behavior_id,
                                               const Arguments& arguments,
                                               const std::optional<Arguments>& manifest) {
  // Starting from an object makes an invocation with neither arguments nor manifest send "{}"
  // rather than null.
  json::Json body = json::Json::object();
  if (!arguments.empty()) body["arguments"] = json::ToJson(arguments);
  // Presence decides here, not content: an empty manifest still adds the metadata, while empty
  // arguments are left out.
  if (manifest) {
    body["metadata"] = json::Json{{"invocation", {{"manifest", json::ToJson(*manifest)}}}};
  }
  PostRequestParams params;
  params.url = fmt::format("{}/behaviors/{}/invocations", detail::EntityPath(entity_id),
                           PathSegment(behavior_id));
  params.accept = client.HeaderJSONAccept();
  params.content_type = Client::HeaderJSONContentType();
  params.body = std::move(body);
  params.expected_status_codes = {200, 202};
  return detail::FollowLocation(client, client.Post(params));
}

std::string GetEntityBehaviorInvocationLogs(Client& client, const std::string& entity_id,
                                            const std::string& behavior_id,
                                            const std::string& invocation_id) {
  GetRequestParams params;
  params.url = fmt::format("{}/behaviors/{}/invocations/{}/log", detail::EntityPath(entity_id),
                           PathSegment(behavior_id), PathSegment(invocation_id));
  params.accept = client.HeaderTextAccept();
  params.expected_status_codes = {200};
  return client.Get(params).body;
}

}  // namespace zandrel::osn::rde
