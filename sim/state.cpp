/*
 * Makes and finds the records behind the simulated API, such as organizations, users, sessions,
 * tasks and transfers, and turns them into JSON. Organizations and users are found by lower-case
 * keys, while an organization's record keeps the spelling it was first made with. A session is
 * reached in two steps, from access token to session id to session, so a token can expire while
 * its session stays. The methods take no lock themselves. Records kept in a std::map do not move,
 * so references to them survive later insertions.
 */
#include "state.hpp"

#include <algorithm>
#include <cctype>

#include <openssl/rand.h>

namespace zandrel::sim {

// Random bytes with the version and variant bits forced: 0xff becomes 0x4f in byte 6 and 0xbf in
// byte 8, so the third group starts with 4 and the fourth with 8, 9, a or b.
std::string NewUuid() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

std::string Lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Turns three bytes into four characters and adds no '=' padding. For example, 32 bytes are ten
// full groups and two bytes more: 40 + 3 = 43 characters.
std::string Base64Url(const std::string& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // The sum stands on the left because size() - 2 would wrap around for texts shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  // One byte left needs two characters and two bytes need three, the unused low bits being zero.
  // With nothing left, neither branch runs.
  if (i + 1 == bytes.size()) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
  }
  return out;
}

namespace {

std::string RandomText(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return Base64Url(raw);
}

// The third part is random text, not a signature over the other two: SessionByToken recognizes a
// token by looking up the whole string.
std::string MakeJwt(const std::string& user, const std::string& org, const std::string& jti) {
  Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  Json payload = {{"sub", user}, {"org", org}, {"jti", jti}, {"iss", "ostrane-sim"}};
  return Base64Url(header.dump()) + "." + Base64Url(payload.dump()) + "." + RandomText(32);
}

}  // namespace

Json Organization::ToJson() const { return Json{{"name", name}, {"id", Urn()}}; }

// The pointer leads into a vector, so adding or removing rules can invalidate it. Code that gives
// up the mutex while waiting must keep the id and look the rule up again.
Fault* State::FindFault(int id) {
  for (auto& f : faults) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

Json Fault::ToJson() const {
  Json out{{"id", id},       {"method", method}, {"path", path},         {"skip", skip},
           {"count", count}, {"status", status}, {"delay_ms", delay_ms}, {"drop", drop},
           {"hold", hold},   {"hits", hits},     {"held", held}};
  if (!request_body.empty()) out["request_body"] = request_body;
  return out;
}

Json JournalEntry::ToJson() const {
  Json h = Json::object();
  for (const auto& [k, v] : headers) {
    // A JSON object holds one value per name, so repeated headers are joined in the order they
    // were inserted: a, then b, becomes "a, b".
    if (h.contains(k)) {
      h[k] = h[k].get<std::string>() + ", " + v;
    } else {
      h[k] = v;
    }
  }
  return Json{{"seq", seq},
              {"method", method},
              {"path", path},
              {"query", query},
              {"headers", h},
              {"body", body},
              {"body_size", body_size},
              {"status", status},
              {"route", route},
              {"fault", fault},
              {"faulted", !fault.empty()}};
}

Json Settings::ToJson() const {
  return Json{{"api_versions", api_versions},
              {"product_version", product_version},
              {"cells_forbidden", cells_forbidden},
              {"cell_count", cell_count},
              {"novp_enabled", novp_enabled},
              {"novp_id", novp_id},
              {"session_idle_timeout_minutes", session_idle_timeout_minutes},
              {"device_code_expires_in", device_code_expires_in},
              {"if_match_required", if_match_required},
              {"link_host", link_host},
              {"distinct_invocation_ids", distinct_invocation_ids},
              {"login_answer_members", login_answer_members}};
}

// The contains test must come before each read: j is const, and operator[] on a const object
// requires the key to exist. A value of the wrong type, such as text for cell_count, makes get
// throw.
void Settings::Update(const Json& j) {
  if (j.contains("api_versions")) api_versions = j["api_versions"].get<std::vector<std::string>>();
  if (j.contains("product_version")) product_version = j["product_version"].get<std::string>();
  if (j.contains("cells_forbidden")) cells_forbidden = j["cells_forbidden"].get<bool>();
  if (j.contains("cell_count")) cell_count = j["cell_count"].get<int>();
  if (j.contains("novp_enabled")) novp_enabled = j["novp_enabled"].get<bool>();
  if (j.contains("novp_id")) novp_id = j["novp_id"].get<std::string>();
  if (j.contains("session_idle_timeout_minutes")) {
    session_idle_timeout_minutes = j["session_idle_timeout_minutes"].get<int>();
  }
  if (j.contains("device_code_expires_in")) {
    device_code_expires_in = j["device_code_expires_in"].get<int>();
  }
  if (j.contains("if_match_required")) if_match_required = j["if_match_required"].get<bool>();
  if (j.contains("link_host")) link_host = j["link_host"].get<std::string>();
  if (j.contains("distinct_invocation_ids")) {
    distinct_invocation_ids = j["distinct_invocation_ids"].get<bool>();
  }
  if (j.contains("login_answer_members")) {
    // Null differs from an absent key: it resets the setting to the whole session, while absence
    // keeps the current list.
    const Json& members = j["login_answer_members"];
    // A list of member names (a wrong type answers 400), or null.
    login_answer_members =
        members.is_null() ? Json() : Json(members.get<std::vector<std::string>>());
  }
}

State::State() { EnsureOrg("System"); }

// "Acme" and "ACME" share one key: the first call makes the record with its spelling and a new id,
// and later calls return it unchanged.
Organization& State::EnsureOrg(const std::string& name) {
  auto key = Lower(name);
  auto it = orgs.find(key);
  if (it != orgs.end()) return it->second;
  Organization org{NewUuid(), name};
  return orgs.emplace(key, org).first->second;
}

Organization* State::FindOrg(const std::string& name) {
  auto it = orgs.find(Lower(name));
  return it == orgs.end() ? nullptr : &it->second;
}

User* State::FindUser(const std::string& name, const std::string& org) {
  auto it = users.find(Lower(name + "@" + org));
  return it == users.end() ? nullptr : &it->second;
}

// The organization's name comes from its record, so a user added to "system" is stored under
// "System". A user already under the key is replaced whole and gets a new id, hence a new URN.
User& State::AddUser(const std::string& name, const std::string& org, const std::string& password,
                     std::vector<std::string> roles) {
  const Organization& o = EnsureOrg(org);
  User u{NewUuid(), name, o.name, password, std::move(roles)};
  auto key = Lower(name + "@" + o.name);
  users[key] = u;
  return users[key];
}

// Null when the token is unknown or expired, or when its session is gone.
Session* State::SessionByToken(const std::string& access_token) {
  auto it = access_tokens.find(access_token);
  if (it == access_tokens.end()) return nullptr;
  auto s = sessions.find(it->second);
  return s == sessions.end() ? nullptr : &s->second;
}

// The id is made first because it goes into the token as jti. The user need not be in users;
// SessionJson copes with a missing one.
Session& State::NewSession(const std::string& user, const std::string& org,
                           const std::string& refresh_token) {
  Session s;
  s.id = NewUuid();
  s.user = user;
  s.org = EnsureOrg(org).name;
  s.access_token = MakeJwt(user, s.org, s.id);
  s.refresh_token = refresh_token;
  access_tokens[s.access_token] = s.id;
  return sessions[s.id] = s;
}

void State::EndSession(const std::string& session_id) {
  auto it = sessions.find(session_id);
  if (it == sessions.end()) return;
  // The token must go first: erasing the session would invalidate the iterator that leads to it.
  access_tokens.erase(it->second.access_token);
  sessions.erase(it);
}

// SessionByToken finds nothing for a dropped token afterwards. Refresh tokens are left alone.
void State::ExpireTokens(const std::string& only_token) {
  if (only_token.empty()) {
    access_tokens.clear();
  } else {
    access_tokens.erase(only_token);
  }
}

std::string State::NewRefreshToken(const std::string& user, const std::string& org) {
  // 24 bytes encode to exactly 32 characters.
  std::string token = RandomText(24);
  refresh_tokens[token] = RefreshToken{user, EnsureOrg(org).name};
  return token;
}

std::string State::NewJwtSession(const std::string& user, const std::string& org) {
  return NewSession(user, org).access_token;
}

// A user missing from users still gets an answer, with no roles and a URN built from the session
// id, so it stays the same for that session.
Json State::SessionJson(const Session& s) {
  Organization& org = EnsureOrg(s.org);
  User* user = FindUser(s.user, s.org);
  Json roles = Json::array();
  Json role_refs = Json::array();
  if (user != nullptr) {
    for (const auto& r : user->roles) {
      roles.push_back(r);
      role_refs.push_back(Json{{"name", r}, {"id", RoleUrn(r, s.org)}});
    }
  }
  Json user_ref = {{"name", s.user},
                   {"id", user != nullptr ? user->Urn() : "urn:tarvex:user:" + s.id}};
  return Json{{"id", s.id},
              {"user", user_ref},
              {"org", org.ToJson()},
              {"location", org.name},
              {"roles", roles},
              {"roleRefs", role_refs},
              {"sessionIdleTimeoutMinutes", settings.session_idle_timeout_minutes}};
}

std::string State::RoleUrn(const std::string& role, const std::string& org) {
  // operator[] adds an empty entry for a new key, and the reference lets the next line fill it in
  // place, so later calls return the same URN. The role's case counts, the organization's does
  // not.
  auto& urn = role_ids_[Lower(org) + "/" + role];
  if (urn.empty()) urn = "urn:tarvex:role:" + NewUuid();
  return urn;
}

void State::BindRoleUrn(const std::string& role, const std::string& org, const std::string& urn) {
  role_ids_[Lower(org) + "/" + role] = urn;
}

Task& State::NewTask(std::string operation, std::vector<TaskStep> script,
                     std::string operation_name, std::string owner_id, std::string org) {
  Task t;
  t.id = NewUuid();
  t.operation = std::move(operation);
  t.operation_name = std::move(operation_name);
  t.owner_id = std::move(owner_id);
  t.org = std::move(org);
  // Task::Current indexes the script without a check, so an empty one is replaced by a single
  // successful step.
  t.script = script.empty() ? std::vector<TaskStep>{{"success", 100, ""}} : std::move(script);
  return tasks[t.id] = t;
}

// Shows the step at the task's position without moving it; error and result appear just when they
// are set.
Json State::TaskJson(const Task& t) const {
  const TaskStep& step = t.Current();
  Json j = {{"id", "urn:tarvex:task:" + t.id},
            {"href", TaskHref(t.id)},
            {"type", "application/vnd.tarvex.task+json"},
            {"name", "task"},
            {"operation", t.operation},
            {"operationName", t.operation_name},
            {"status", step.status},
            {"progress", step.progress},
            {"cancelRequested", t.cancel_requested},
            {"owner", Json{{"id", t.owner_id}}}};
  if (!step.error.empty()) j["error"] = Json{{"message", step.error}};
  if (!t.result.is_null()) j["result"] = t.result;
  return j;
}

Transfer& State::NewTransfer(std::string file_name, int64_t size) {
  Transfer t;
  t.id = NewUuid();
  // The name ends the path in TransferUrl, so an empty one would leave the link ending in a slash.
  t.file_name = file_name.empty() ? "file" : std::move(file_name);
  t.size = size;
  return transfers[t.id] = t;
}

}  // namespace zandrel::sim
