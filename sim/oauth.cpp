// OAuth client registration, the device authorization grant and service accounts.
//
// Registering a client (RFC 7591) makes a service account named after the client (in lower
// case) in the caller's organization, with a user that logs in with tokens only. Its status
// moves CREATED -> REQUESTED (device authorization asked for) -> GRANTED (user code approved)
// -> ACTIVE (device code redeemed for tokens); revoking sends it back to CREATED and ends its
// sessions and refresh tokens. The registration's scope "urn:tarvex:role:<escaped name>" names
// the account's role: a role of the system organization or a global role. A device code is
// bound to its client, redeemed once, and expires after the announced expires_in (setting
// device_code_expires_in; the control API can end them all at once).
#include "oauth.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

#include "access.hpp"
#include "form.hpp"
#include "modules.hpp"

namespace zandrel::sim {
namespace {

// The role is kept in two places: here as an id, and on the account's user as a role name. Code
// that changes one must change the other, as the PUT route does.
struct ServiceAccount {
  std::string client_id;  // UUID; the account id ends with it
  std::string name;
  std::string software_id;
  std::string software_version;
  std::string uri;
  std::string org;      // organization name
  std::string role_id;  // tenant role of the organization, or empty
  std::string status = "CREATED";
  std::string user_id;  // the core user standing for the account
  // Written once, at registration. A later PUT changes software_id, software_version and uri but
  // not this record, so the state dump still shows what was registered.
  Json client;          // the registration record as answered
  // The UUID must stay the last 36 characters, because OrgAccount cuts it from the end of the id.
  std::string Id() const { return "urn:tarvex:serviceAccount:" + client_id; }
};

// The device code itself is the key in OAuthArea and is not repeated here. `granted` is set once,
// by the approval of the user code, and the entry is erased when it is redeemed.
struct DeviceCode {
  std::string client_id;
  std::string user_code;
  bool granted = false;
  // A steady clock keeps the lifetime right when the system time is changed.
  std::chrono::steady_clock::time_point expires_at;
  // The end itself counts as expired, so a code made with a lifetime of 0 seconds is never usable.
  bool Expired() const { return std::chrono::steady_clock::now() >= expires_at; }
};

constexpr const char* kRoleScopePrefix = "urn:tarvex:role:";

// The two maps are tied by client id. A device code must not outlive its account: the approval
// route looks the account up with operator[], which would create an empty one for a missing id.
// Deleting an account therefore drops its codes first.
struct OAuthArea {
  std::map<std::string, ServiceAccount> accounts;  // by client id
  std::map<std::string, DeviceCode> device_codes;  // by device code
};

// `bytes` counts random bytes, not characters. Base64 writes 3 bytes as 4 characters, so 32 bytes
// become 43 characters before any padding.
std::string RandomToken(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return Base64Url(raw);
}

// "WDJB-MJHT": letters without vowels, as RFC 8628 suggests.
std::string NewUserCode() {
  static const char* letters = "BCDFGHJKLMNPQRSTVWXZ";
  unsigned char b[8];
  RAND_bytes(b, sizeof b);
  std::string code;
  for (int i = 0; i < 8; ++i) {
    // The dash goes before the fifth letter and is part of the stored code. The approval compares
    // whole texts, so a user code sent without it is not found.
    if (i == 4) code += '-';
    // The divisor must equal the number of letters above. A byte of 45 leaves 5 and picks 'H'.
    code += letters[b[i] % 20];
  }
  return code;
}

// Replies in the error shape of OAuth, with "error" and "error_description". Unlike Fail, it
// returns to its caller, so each use has to be followed by a return.
void OAuthError(Call& call, int status, const std::string& error, const std::string& text) {
  call.Reply(status, Json{{"error", error}, {"error_description", text}});
}

Json AccountJson(State& state, const ServiceAccount& a) {
  Json role = Json::object();
  // The role is looked up for each answer, so its current name is shown. An account without a
  // role, or whose role is gone, answers an empty object.
  if (RoleRecord* r = FindRole(state, a.role_id)) role = Json{{"name", r->name}, {"id", r->id}};
  Organization* org = state.FindOrg(a.org);
  return Json{{"id", a.Id()},
              {"name", a.name},
              {"softwareId", a.software_id},
              {"softwareVersion", a.software_version},
              {"uri", a.uri},
              {"role", role},
              {"org", org != nullptr ? org->ToJson() : Json::object()},
              {"status", a.status}};
}

// Searches by user id because the users map is keyed otherwise, by name and organization. The
// pointer is good only until that user is erased.
User* AccountUser(State& state, const ServiceAccount& a) {
  for (auto& [key, user] : state.users) {
    if (user.id == a.user_id) return &user;
  }
  return nullptr;
}

// Ends what the account's authorization gave: sessions, refresh tokens, pending device codes.
void Deauthorize(State& state, OAuthArea& area, ServiceAccount& a) {
  // Needs the account's user to still exist, so deletion calls this before erasing the user. With
  // no user found, the device codes are dropped all the same. The account's status is left to the
  // caller.
  if (User* user = AccountUser(state, a)) EndSessionsOf(state, user->name, user->org);
  std::erase_if(area.device_codes,
                [&](const auto& entry) { return entry.second.client_id == a.client_id; });
}

// The account `id` of the request's organization.
ServiceAccount& OrgAccount(Call& call, const std::string& id) {
  Organization& org = ContextOrg(call);
  // Accepts the full id or the bare UUID. The URN prefix has 26 characters, so a 62-character id
  // is cut from position 26. A shorter text is looked up as it is and finds nothing.
  std::string uuid = id.size() > 36 ? id.substr(id.size() - 36) : id;
  ServiceAccount* a = FindIn(call.state.Area<OAuthArea>().accounts, uuid);
  // An account of another organization is turned into a null pointer, so it gets the same 404 as
  // one that does not exist.
  return FindOr404(a != nullptr && Lower(a->org) == Lower(org.name) ? a : nullptr,
                   "service account " + id + " does not exist in organization " + org.name);
}

// A role reference for an account of `org`: a tenant role of the organization, or a global role
// (published to it, unless it is the provider's), whose tenant copy is then used.
std::string ReadRoleId(State& state, const std::string& org, const Json& ref) {
  std::string id = TextMember(ref, "id");
  // A reference without an id means no role, which lets an update take the role away.
  if (id.empty()) return "";
  RoleRecord* role = FindRole(state, id);
  if (role == nullptr) Fail(400, "role " + id + " does not exist", "BAD_REQUEST");
  if (role->global) {
    bool published =
        IsSystemOrg(org) || role->publish_all ||
        std::find(role->tenants.begin(), role->tenants.end(), org) != role->tenants.end();
    if (!published) {
      Fail(400, "global role " + role->name + " is not published to " + org, "BAD_REQUEST");
    }
    // An account must hold a tenant role of its own organization, so the global role's id is not
    // stored; the id of the organization's copy is.
    return EnsureTenantRole(state, org, role->name).id;
  }
  if (Lower(role->org) != Lower(org)) {
    Fail(400, "role " + role->name + " belongs to another organization", "BAD_REQUEST");
  }
  return role->id;
}

// The role a registration's scope names, as the id of a tenant role of the system organization
// (a global role gets its system copy); "" for no scope. Throws a text for an unknown role.
struct ScopeError {
  // Ends up as the "error_description" of the registration's 400 answer.
  std::string text;
};
// Everything after the prefix is one role name, decoded: "urn:tarvex:role:Probe%20Editor" asks for
// "Probe Editor". Failure is thrown as a ScopeError and not through Fail, so the registration can
// answer it in the OAuth shape.
std::string RoleFromScope(State& state, const std::string& scope) {
  if (scope.empty()) return "";
  if (scope.rfind(kRoleScopePrefix, 0) != 0) throw ScopeError{"unsupported scope " + scope};
  std::string name = PercentDecode(scope.substr(std::string(kRoleScopePrefix).size()), false);
  AccessArea& access = Access(state);
  // A role of the system organization wins over a global role of the same name. This takes two
  // passes, since in a single one the order of the ids would decide.
  for (auto& [id, role] : access.roles) {
    if (!role.global && IsSystemOrg(role.org) && role.name == name) return role.id;
  }
  for (auto& [id, role] : access.roles) {
    if (role.global && role.name == name) return EnsureTenantRole(state, "System", name).id;
  }
  throw ScopeError{"role " + name + " does not exist"};
}

void RequireForm(const Call& call) {
  if (Lower(call.Header("Accept")).find("application/json") == std::string::npos) {
    Fail(406, "the OAuth endpoints answer application/json", "NOT_ACCEPTABLE");
  }
  if (Lower(call.Header("Content-Type")).rfind("application/x-www-form-urlencoded", 0) != 0) {
    Fail(415, "the OAuth endpoints take a form", "UNSUPPORTED_MEDIA_TYPE");
  }
}

}  // namespace

// The checks run from the code's validity through its expiry to its approval, and each refusal
// returns before the code is erased. A client can therefore keep asking with the same device code
// until the user code is approved or time runs out.
void DeviceCodeToken(Call& call, const std::map<std::string, std::string>& form,
                     const std::string& org) {
  auto member = [&](const char* key) {
    auto it = form.find(key);
    return it == form.end() ? std::string() : it->second;
  };
  auto& area = call.state.Area<OAuthArea>();
  auto code = area.device_codes.find(member("device_code"));
  // An unknown code and a code of another client get the same answer. A form member that is
  // missing reads as an empty text and ends here too.
  if (code == area.device_codes.end() || code->second.client_id != member("client_id")) {
    OAuthError(call, 400, "invalid_grant", "device code is not valid for this client");
    return;
  }
  auto account = area.accounts.find(code->second.client_id);
  // The code has to be redeemed at the token endpoint of the account's own organization.
  if (account == area.accounts.end() || Lower(account->second.org) != Lower(org)) {
    OAuthError(call, 400, "invalid_grant", "device code is not valid for this client");
    return;
  }
  // Tested before the approval, so a code that was approved but not redeemed in time is refused as
  // well.
  if (code->second.Expired()) {
    OAuthError(call, 400, "expired_token", "the device code has expired");
    return;
  }
  if (!code->second.granted) {
    OAuthError(call, 400, "authorization_pending", "the user code has not been approved yet");
    return;
  }
  ServiceAccount& a = account->second;
  User* user = AccountUser(call.state, a);
  if (user == nullptr) {
    OAuthError(call, 400, "invalid_grant", "the service account has no user");
    return;
  }
  // Makes the code usable once. The iterator is invalid from here on; `a` refers into the other
  // map and stays good.
  area.device_codes.erase(code);
  a.status = "ACTIVE";
  // Made before the session because NewSession is given the refresh token, which ties the two
  // together.
  std::string refresh = call.state.NewRefreshToken(user->name, user->org);
  Session& s = call.state.NewSession(user->name, user->org, refresh);
  // The announced lifetime is fixed: 2592000 seconds are 30 days of 86400.
  call.Reply(200, Json{{"access_token", s.access_token},
                       {"token_type", "Bearer"},
                       {"expires_in", 2592000},
                       {"refresh_token", refresh}});
}

void RegisterOAuthRoutes(Router& r) {
  r.Post(
      "/oauth/provider/register",
      [](Call& call) {
        const Json& body = call.json();
        auto& area = call.state.Area<OAuthArea>();
        ServiceAccount a;
        // Stored in lower case, so names differing only in case collide below. The client record
        // keeps the spelling that was sent.
        a.name = Lower(TextMember(body, "client_name"));
        a.software_id = TextMember(body, "software_id");
        if (a.name.empty() || a.software_id.empty()) {
          OAuthError(call, 400, "invalid_client_metadata",
                     "client_name and software_id are required");
          return;
        }
        a.org = call.state.EnsureOrg("System").name;
        for (const auto& [id, other] : area.accounts) {
          if (other.name == a.name && Lower(other.org) == Lower(a.org)) {
            OAuthError(call, 400, "invalid_client_metadata",
                       "a service account named " + a.name + " already exists");
            return;
          }
        }
        // The account gets a user of the same name, so that name must be free among ordinary users
        // too.
        if (call.state.FindUser(a.name, a.org) != nullptr) {
          OAuthError(call, 400, "invalid_client_metadata", "the name " + a.name + " is taken");
          return;
        }
        std::string scope = TextMember(body, "scope");
        try {
          // Resolved before anything is stored, so a bad scope leaves neither a user nor an
          // account behind.
          a.role_id = RoleFromScope(call.state, scope);
        } catch (const ScopeError& e) {
          OAuthError(call, 400, "invalid_client_metadata", e.text);
          return;
        }
        a.client_id = NewUuid();
        a.software_version = TextMember(body, "software_version");
        a.uri = TextMember(body, "client_uri");
        // The account's user logs in with the tokens of the device grant only.
        std::vector<std::string> roles;
        if (RoleRecord* role = FindRole(call.state, a.role_id)) roles.push_back(role->name);
        // The random password is neither stored with the account nor answered, so no client learns
        // it.
        User& user = call.state.AddUser(a.name, a.org, RandomToken(32), roles);
        // Lists the user as standing for a service account; deleting the account takes the id out
        // again.
        call.state.Area<ServiceAccountUsers>().ids.insert(user.id);
        a.user_id = user.id;
        a.client = Json{{"client_id", a.client_id},
                        {"client_name", TextMember(body, "client_name")},
                        {"grant_types", Json::array({kDeviceCodeGrantType})},
                        {"token_endpoint_auth_method", "none"},
                        {"client_uri", a.uri},
                        {"software_id", a.software_id},
                        {"software_version", a.software_version},
                        {"scope", scope}};
        area.accounts[a.client_id] = a;
        call.Reply(200, a.client);
      },
      Accepts(Media::kCloud).JsonBody().ProviderOnly());

  r.Post(
      "/oauth/provider/device_authorization",
      [](Call& call) {
        RequireForm(call);
        auto form = ParseForm(call.Body());
        auto& area = call.state.Area<OAuthArea>();
        // operator[] adds an empty client_id when the form has none, and that is refused below
        // like an unknown client.
        auto it = area.accounts.find(form["client_id"]);
        if (it == area.accounts.end() || !IsSystemOrg(it->second.org)) {
          OAuthError(call, 400, "invalid_client", "unknown client");
          return;
        }
        ServiceAccount& a = it->second;
        // CREATED and REQUESTED pass, so a client may ask again before approval.
        if (a.status == "GRANTED" || a.status == "ACTIVE") {
          OAuthError(call, 400, "invalid_request",
                     "the service account is already authorized; revoke it first");
          return;
        }
        // The new request replaces the earlier one: the account's old device codes and their user
        // codes stop working.
        std::erase_if(area.device_codes,
                      [&](const auto& entry) { return entry.second.client_id == a.client_id; });
        std::string device_code = RandomToken(32);
        int expires_in = call.state.settings.device_code_expires_in;
        DeviceCode code{a.client_id, NewUserCode(), false,
                        std::chrono::steady_clock::now() + std::chrono::seconds(expires_in)};
        area.device_codes[device_code] = code;
        a.status = "REQUESTED";
        // `expires_in` is the same value the deadline was computed from. The interval only tells
        // the client how long to wait between polls; DeviceCodeToken does not measure it.
        call.Reply(200, Json{{"device_code", device_code},
                             {"user_code", code.user_code},
                             {"verification_uri", call.state.base_url + "/provider/oauth"},
                             {"expires_in", expires_in},
                             {"interval", 5}});
      },
      RouteOptions().WithoutLogin());

  r.Post(
      "/cloudapi/1\\.0\\.0/deviceLookup/grant",
      [](Call& call) {
        const Json& body = call.json();
        const Session& me = call.RequireSession();
        std::string user_code = TextMember(body, "userCode");
        auto& area = call.state.Area<OAuthArea>();
        // A scan is needed because the map is keyed by device code and the user types only the
        // user code.
        for (auto& [device_code, code] : area.device_codes) {
          // Codes already approved or expired are passed over, so they cannot hide a live entry
          // with the same user code.
          if (code.user_code != user_code || code.granted || code.Expired()) continue;
          ServiceAccount& a = area.accounts[code.client_id];
          // A user of the system organization may approve for any account, others only for their
          // own organization's. Leaving the loop gives the same 400 as an unknown code.
          if (!IsSystemOrg(me.org) && Lower(me.org) != Lower(a.org)) break;
          // Both must be set: the token endpoint reads the code's flag, while a new device
          // authorization is refused by the account's status.
          code.granted = true;
          a.status = "GRANTED";
          call.ReplyEmpty(204);
          return;
        }
        Fail(400, "the user code is not valid", "BAD_REQUEST");
      },
      Accepts(Media::kCloud).JsonBody());

  r.Post(
      "/__sim/oauth/device-codes/expire",
      [](Call& call) {
        int expired = 0;
        auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        for (auto& [device_code, code] : call.state.Area<OAuthArea>().device_codes) {
          // Counted before the deadline is overwritten, so calling this twice answers 0 the second
          // time. The entries stay in the map, and redeeming one answers "expired_token" and not
          // "invalid_grant".
          if (!code.Expired()) ++expired;
          code.expires_at = past;
        }
        call.Reply(200, Json{{"expired", expired}});
      },
      kControlRoute);

  const std::string base = "/cloudapi/1\\.0\\.0/serviceAccounts";
  r.Get(
      base,
      [](Call& call) {
        Organization& org = ContextOrg(call);
        std::vector<Json> items;
        for (const auto& [id, a] : call.state.Area<OAuthArea>().accounts) {
          if (Lower(a.org) == Lower(org.name)) items.push_back(AccountJson(call.state, a));
        }
        ReplyList(
            call, std::move(items),
            {"id", "name", "softwareId", "softwareVersion", "uri", "role.*", "org.*", "status"});
      },
      Accepts(Media::kCloud).Paged());
  r.Get(
      base + "/([^/]+)",
      [](Call& call) { call.Reply(200, AccountJson(call.state, OrgAccount(call, call.Param(1)))); },
      Accepts(Media::kCloud));
  r.Put(
      base + "/([^/]+)",
      [](Call& call) {
        const Json& body = call.json();
        ServiceAccount& a = OrgAccount(call, call.Param(1));
        std::string name = TextMember(body, "name");
        // Compared exactly with the stored lower-case name. Leaving the name out or repeating it
        // as stored is accepted.
        if (!name.empty() && name != a.name) {
          Fail(400, "a service account cannot be renamed", "BAD_REQUEST");
        }
        // The registration requires a software id; an update cannot take it away.
        if (body.contains("softwareId") && TextMember(body, "softwareId").empty()) {
          Fail(400, "softwareId must not be empty", "BAD_REQUEST");
        }
        // The role comes first among the changes because ReadRoleId can still refuse the request;
        // nothing has been modified by then. A "role" that is null or missing keeps the current
        // one.
        if (body.contains("role") && body["role"].is_object()) {
          a.role_id = ReadRoleId(call.state, a.org, body["role"]);
          if (User* user = AccountUser(call.state, a)) {
            RoleRecord* role = FindRole(call.state, a.role_id);
            user->roles =
                role != nullptr ? std::vector<std::string>{role->name} : std::vector<std::string>{};
          }
        }
        if (body.contains("softwareId")) a.software_id = TextMember(body, "softwareId");
        if (body.contains("softwareVersion"))
          a.software_version = TextMember(body, "softwareVersion");
        if (body.contains("uri")) a.uri = TextMember(body, "uri");
        call.Reply(200, AccountJson(call.state, a));  // the status is the server's own
      },
      Accepts(Media::kCloud).JsonBody());
  r.Post(
      base + "/([^/]+)/revoke",
      [](Call& call) {
        // The status is not checked, so revoking an account that was never authorized succeeds and
        // leaves it CREATED.
        ServiceAccount& a = OrgAccount(call, call.Param(1));
        Deauthorize(call.state, call.state.Area<OAuthArea>(), a);
        a.status = "CREATED";
        call.ReplyEmpty(204);
      },
      Accepts(Media::kCloud));
  r.Delete(
      base + "/([^/]+)",
      [](Call& call) {
        ServiceAccount& a = OrgAccount(call, call.Param(1));
        auto& area = call.state.Area<OAuthArea>();
        Deauthorize(call.state, area, a);
        if (User* user = AccountUser(call.state, a)) {
          // The user's id is taken out of the set first, because `user` points into the map erased
          // from next.
          call.state.Area<ServiceAccountUsers>().ids.erase(user->id);
          call.state.users.erase(Lower(user->name + "@" + user->org));
        }
        // Copied because `a` refers to the entry erased on the next line, while the task still
        // needs both values.
        std::string org = a.org, id = a.Id();
        area.accounts.erase(a.client_id);
        Task& task = call.state.NewTask("jobDelete", {{"running", 50, ""}, {"success", 100, ""}},
                                        "serviceAccountDelete", id, org);
        call.ReplyTask(task);
      },
      Accepts(Media::kCloud));
}

void DumpOAuth(State& state, Json& out) {
  auto& area = state.Area<OAuthArea>();
  Json accounts = Json::array();
  for (const auto& [id, a] : area.accounts) {
    Json j = AccountJson(state, a);
    j["client"] = a.client;
    int pending = 0;
    // Counts each code the account has in the map, including an expired one and one approved but
    // not yet redeemed.
    for (const auto& [code, d] : area.device_codes) pending += d.client_id == a.client_id ? 1 : 0;
    j["pendingDeviceCodes"] = pending;  // the codes themselves are secrets
    accounts.push_back(j);
  }
  out["serviceAccounts"] = accounts;
}

}  // namespace zandrel::sim
