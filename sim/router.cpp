/*
 * Matches requests to registered routes and gives a handler its view of one request: path groups,
 * query, headers, body, checks and answers. Call::Run makes the checks a route declares, keeps the
 * paging and JSON results in the Call, then calls the handler. A failed check ends in Fail, whose
 * HttpError unwinds through Run and releases the state lock on the way. The session, body and API
 * versions must be set before Run, because the checks read them.
 */
#include "router.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "form.hpp"

namespace zandrel::sim {
namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Empty pieces are kept: "a; b;" split at ';' gives "a", "b" and "". Empty input gives one empty
// piece, which is why ParseMediaType can use parts[0] without a check.
std::vector<std::string> SplitText(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    out.push_back(Trim(s.substr(start, pos == std::string_view::npos ? pos : pos - start)));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

struct MediaType {
  std::string type;  // lower case, without parameters
  std::map<std::string, std::string> params;
};

// "Application/JSON; Version=39.0" gives the type "application/json" and the parameter "version"
// with "39.0". Names are lowered, values keep their case, a piece without "=" is skipped, and a
// repeated name keeps its last value.
MediaType ParseMediaType(std::string_view text) {
  MediaType m;
  auto parts = SplitText(text, ';');
  m.type = Lower(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) {
    auto eq = parts[i].find('=');
    if (eq == std::string::npos) continue;
    m.params[Lower(Trim(parts[i].substr(0, eq)))] = Trim(parts[i].substr(eq + 1));
  }
  return m;
}

bool IsJsonType(const std::string& type) {
  return type == "application/json" || (type.rfind("application/", 0) == 0 && type.size() > 5 &&
                                        type.compare(type.size() - 5, 5, "+json") == 0);
}

}  // namespace

void Fail(int status, std::string message, std::string code) {
  throw HttpError{status, std::move(message), std::move(code)};
}

// std::regex throws on a malformed pattern, so a bad route fails when it is registered, not at its
// first request. The text is kept beside the compiled form because the journal names routes by it.
void Router::Add(std::string method, const std::string& pattern, Handler handler,
                 RouteOptions options) {
  routes_.push_back(
      Route{std::move(method), std::regex(pattern), pattern, std::move(handler), options});
}

// The first route that fits both path and method wins, so overlapping patterns depend on
// registration order. The flag can be true even when a route is returned, as when a DELETE passes
// over a GET route for the same path; read it only after a null result. `match` holds iterators
// into `path`, which must outlive it.
const Route* Router::Find(const std::string& method, const std::string& path, std::smatch& match,
                          bool& method_mismatch) const {
  method_mismatch = false;
  for (const auto& r : routes_) {
    std::smatch m;
    if (!std::regex_match(path, m, r.pattern)) continue;
    if (r.method != method) {
      method_mismatch = true;
      continue;
    }
    match = std::move(m);
    return &r;
  }
  return nullptr;
}

Call::Call(State& s, const httplib::Request& rq, httplib::Response& rs,
           const httplib::ContentReader* reader, std::smatch match)
    : state(s), req(rq), res(rs), reader_(reader), match_(std::move(match)) {
  // Split as servers split a query: at "&", then each pair at its first "=" only, so that a
  // value holding "=" unescaped ("filter=name==x") arrives whole.
  auto q = req.target.find('?');
  if (q != std::string::npos) query_ = ParseForm(std::string_view(req.target).substr(q + 1));
}

std::string Call::Param(size_t i) const {
  // Group 0 is the whole path. An index past the last group gives "", as does an optional group
  // that took no part in the match.
  if (i >= match_.size()) return "";
  return match_[i].str();
}

std::string Call::Query(const std::string& key) const {
  auto it = query_.find(key);
  return it == query_.end() ? "" : it->second;
}

bool Call::HasQuery(const std::string& key) const { return query_.contains(key); }

std::string Call::Header(const std::string& name) const {
  return req.has_header(name.c_str()) ? req.get_header_value(name.c_str()) : "";
}

bool Call::ReadBody(const std::function<bool(const char*, size_t)>& sink) {
  // Without a reader the body is already in req.body; an empty one counts as success and the sink
  // is not called.
  if (reader_ == nullptr) {
    return req.body.empty() || sink(req.body.data(), req.body.size());
  }
  return (*reader_)([&](const char* data, size_t n) { return sink(data, n); });
}

std::unique_lock<std::mutex> Call::Lock() {
  // The mutex is not recursive: a second lock would hang the request.
  if (locked_) throw std::logic_error("the handler runs with the state lock held already");
  return std::unique_lock<std::mutex>(state.mutex());
}

void Call::Run(const Route& route) {
  const RouteOptions& o = route.options;
  if (o.accept) RequireAccept(*o.accept);
  if (o.paged) page_ = ReadPaging(*this);
  if (o.json_body) json_ = JsonBody();
  if (!o.lock) {
    route.handler(*this);
    return;
  }
  // The lock is let go when the handler returns or throws. locked_ makes Call::Lock throw instead
  // of waiting for a mutex this thread already holds.
  std::unique_lock<std::mutex> lock(state.mutex());
  locked_ = true;
  if (o.provider_only && Lower(RequireSession().org) != "system") {
    Fail(403, o.refusal, "ACCESS_TO_RESOURCE_IS_FORBIDDEN");
  }
  route.handler(*this);
}

const Session& Call::RequireSession() const {
  if (!session_) Fail(401, "not authenticated", "UNAUTHORIZED");
  return *session_;
}

// Versions are compared as text, so "39" does not match "39.0". For the JSON families the first
// list item of the right type decides: "text/html, application/json;version=39.0" passes over the
// first item, but a fitting item without a version fails at once, even if a later one has it.
// kText matches the header as a whole, not as a list.
std::string Call::RequireAccept(Media media) const {
  std::string accept = Header("Accept");
  const std::vector<std::string>& versions = api_versions_;
  if (media == Media::kText) {
    static const std::regex kText(R"(^\s*text/plain\s*;\s*version\s*=\s*([0-9.]+)\s*$)",
                                  std::regex::icase);
    std::smatch m;
    if (!std::regex_match(accept, m, kText)) {
      Fail(406, "The request has an invalid Accept header: " + accept, "NOT_ACCEPTABLE");
    }
    if (std::find(versions.begin(), versions.end(), m[1].str()) == versions.end()) {
      Fail(406, "API version " + m[1].str() + " is not supported", "NOT_ACCEPTABLE");
    }
    return m[1].str();
  }
  if (accept.empty()) Fail(406, "The request has no Accept header", "NOT_ACCEPTABLE");
  for (const auto& item : SplitText(accept, ',')) {
    MediaType m = ParseMediaType(item);
    bool family = media == Media::kCloud
                      ? m.type == "application/json"
                      : (m.type.rfind("application/", 0) == 0 && m.type.size() > 5 &&
                         m.type.compare(m.type.size() - 5, 5, "+json") == 0);
    if (!family) continue;
    auto v = m.params.find("version");
    if (v == m.params.end()) {
      Fail(406, "API version not specified in the Accept header: " + accept, "NOT_ACCEPTABLE");
    }
    if (std::find(versions.begin(), versions.end(), v->second) == versions.end()) {
      Fail(406, "API version " + v->second + " is not supported", "NOT_ACCEPTABLE");
    }
    return v->second;
  }
  Fail(406, "The request has an invalid Accept header: " + accept, "NOT_ACCEPTABLE");
}

std::string Text(const Json& j, const char* key, const std::string& fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

Json Call::ControlBody() const {
  if (body_.empty()) return Json::object();
  try {
    return Json::parse(body_);
  } catch (const std::exception& e) {
    Fail(400, std::string("malformed JSON: ") + e.what());
  }
}

Json Call::JsonBody() const {
  std::string trimmed = Trim(body_);
  // An empty body and a literal null both come back as JSON null before Content-Type is looked at,
  // so handlers must expect null from Call::json().
  if (trimmed.empty() || trimmed == "null") return nullptr;
  std::string ct = Header("Content-Type");
  if (ct.empty())
    Fail(415, "Content-Type is required for a request body", "UNSUPPORTED_MEDIA_TYPE");
  if (!IsJsonType(ParseMediaType(ct).type)) {
    Fail(415, "Unsupported Content-Type: " + ct, "UNSUPPORTED_MEDIA_TYPE");
  }
  try {
    return Json::parse(body_);
  } catch (const std::exception& e) {
    Fail(400, std::string("malformed JSON body: ") + e.what(), "BAD_REQUEST");
  }
}

void Call::RequireIfMatch(const std::string& etag, bool required) const {
  std::string got = Header("If-Match");
  if (got.empty()) {
    if (required) Fail(428, "If-Match header is required", "PRECONDITION_REQUIRED");
    return;
  }
  if (got != etag) Fail(412, "The entity tag does not match", "PRECONDITION_FAILED");
}

std::string Call::TenantContext() const { return Header("X-QUORIX-TARVEX-TENANT-CONTEXT"); }

void Call::Reply(int status, const Json& body, const std::string& content_type) {
  res.status = status;
  // Journal bodies may hold any bytes; they are shown with replacement characters.
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), content_type.c_str());
}

void Call::ReplyEmpty(int status) {
  res.status = status;
  res.body.clear();
}

void Call::ReplyTask(const Task& task, int status) {
  res.status = status;
  res.set_header("Location", state.TaskHref(task.id));
  res.set_content(state.TaskJson(task).dump(), "application/json;charset=UTF-8");
}

void Call::SetHeader(const std::string& name, const std::string& value) {
  res.set_header(name.c_str(), value);
}

PageRequest ReadPaging(const Call& call, int default_page_size) {
  PageRequest p;
  p.page_size = default_page_size;
  auto read = [&](const char* key, int& out) {
    if (!call.HasQuery(key)) return;
    std::string v = call.Query(key);
    int n = 0;
    // from_chars takes no leading space or "+" and reports overflow through ec; the ptr test
    // refuses trailing text. So "", "0", "12x" and "99999999999" all end in 400, while an absent
    // key keeps its default.
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || ptr != v.data() + v.size() || n < 1) {
      Fail(400, std::string("invalid value of ") + key + ": " + v, "BAD_REQUEST");
    }
    out = n;
  };
  read("page", p.page);
  read("pageSize", p.page_size);
  p.page_size = std::min(p.page_size, 128);
  return p;
}

namespace {
std::vector<Json> Slice(const std::vector<Json>& items, const PageRequest& p) {
  std::vector<Json> out;
  // Page 3 at 25 a page starts at item 50; of 60 items it yields the last 10, and page 4 yields
  // none. Casting before the product keeps a large page number from overflowing int. Page and page
  // size must be at least 1.
  size_t start = static_cast<size_t>(p.page - 1) * static_cast<size_t>(p.page_size);
  for (size_t i = start; i < items.size() && i < start + static_cast<size_t>(p.page_size); ++i) {
    out.push_back(items[i]);
  }
  return out;
}
}  // namespace

Json CloudPage(const std::vector<Json>& items, const PageRequest& p) {
  int total = static_cast<int>(items.size());
  // Rounds up: 60 items at 25 a page give (60 + 24) / 25 = 3 pages, and no items give 24 / 25 = 0.
  // A page size of 0 would divide by zero.
  int pages = (total + p.page_size - 1) / p.page_size;
  return Json{{"resultTotal", total},    {"pageCount", pages},      {"page", p.page},
              {"pageSize", p.page_size}, {"associations", nullptr}, {"values", Slice(items, p)}};
}

Json LegacyPage(const std::vector<Json>& items, const PageRequest& p, const std::string& member) {
  return Json{{"page", p.page},
              {"pageSize", p.page_size},
              {"total", static_cast<int>(items.size())},
              {member, Slice(items, p)}};
}

}  // namespace zandrel::sim
