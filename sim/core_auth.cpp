// Logins and sessions: the API version list, password logins with basic authentication at the
// provider and tenant session endpoints, the OAuth token endpoints for refresh tokens, the
// current session and logout.
#include <openssl/evp.h>

#include "access.hpp"
#include "form.hpp"
#include "modules.hpp"
#include "oauth.hpp"

namespace zandrel::sim {
namespace {

// Opens and closes client sessions. A password login goes through ReadBasic, which takes the
// Authorization header apart with Base64Decode, to PasswordLogin, which checks the user and
// answers with a new session. TokenLogin instead exchanges a stored refresh token, or hands a
// device code grant on to DeviceCodeToken. Users, refresh tokens and sessions all live in
// call.state, which the current-session and logout routes work on as well. RegisterAuthRoutes
// tells provider from tenant by the flag or organization name it passes to the shared handler.
std::string Base64Decode(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return "";
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // Text that is not Base64 comes back empty; ReadBasic then finds no colon in it and answers 401.
  if (n < 0) return "";
  // EVP_DecodeBlock counts whole groups of three bytes, padding included, so the bytes that '='
  // stands for are cut off: "QQ==" gives n = 3 and pad = 2, which leaves the one byte "A".
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Basic credentials "user@org:password".
struct Credentials {
  std::string user, org, password;
};

// Splits at the first colon, then at the last '@' before it, so a password may hold both
// characters and a user name may hold '@': "a@b@org:p:q" gives user "a@b", organization "org" and
// password "p:q".
Credentials ReadBasic(const Call& call) {
  std::string auth = call.Header("Authorization");
  if (auth.rfind("Basic ", 0) != 0) Fail(401, "basic authentication is required", "UNAUTHORIZED");
  std::string decoded = Base64Decode(auth.substr(6));
  auto colon = decoded.find(':');
  if (colon == std::string::npos) Fail(401, "malformed basic credentials", "UNAUTHORIZED");
  std::string login = decoded.substr(0, colon);
  auto at = login.rfind('@');
  if (at == std::string::npos) {
    Fail(401, "the user name must name the organization (user@org)", "UNAUTHORIZED");
  }
  return Credentials{login.substr(0, at), login.substr(at + 1), decoded.substr(colon + 1)};
}

void PasswordLogin(Call& call, bool provider) {
  Credentials c = ReadBasic(call);
  // The endpoint has to fit the organization before the user is looked up, so a login at the wrong
  // endpoint answers 401 even with the right password.
  bool system = Lower(c.org) == "system";
  if (provider != system) {
    Fail(401,
         provider ? "the provider endpoint is for the system organization"
                  : "system administrators log in at the provider endpoint",
         "UNAUTHORIZED");
  }
  User* user = call.state.FindUser(c.user, c.org);
  // An unknown user and a wrong password get the same answer, so the client cannot tell which it
  // was.
  if (user == nullptr || user->password != c.password) {
    Fail(401, "Invalid credentials", "UNAUTHORIZED");
  }
  // Checked after the password, so only a client that knows it learns that the user is disabled.
  if (!IsUserEnabled(call.state, *user)) Fail(401, "the user is disabled", "UNAUTHORIZED");
  Session& s = call.state.NewSession(user->name, user->org);
  call.SetHeader("X-QUORIX-TARVEX-ACCESS-TOKEN", s.access_token);
  Json answer = call.state.SessionJson(s);
  const Json& members = call.state.settings.login_answer_members;
  // When the setting is a list, the answer is cut down to the members it names, and names the
  // session does not have are skipped. An empty list therefore yields an empty object, while a
  // setting that is no list leaves the answer whole.
  if (members.is_array()) {
    Json kept = Json::object();
    for (const auto& m : members) {
      if (m.is_string() && answer.contains(m.get<std::string>())) kept[m] = answer[m];
    }
    answer = std::move(kept);
  }
  call.Reply(200, answer);
}

void TokenLogin(Call& call, const std::string& org) {
  std::string accept = Lower(call.Header("Accept"));
  if (accept.find("application/json") == std::string::npos) {
    Fail(406, "the token endpoint answers application/json", "NOT_ACCEPTABLE");
  }
  std::string ct = Lower(call.Header("Content-Type"));
  if (ct.rfind("application/x-www-form-urlencoded", 0) != 0) {
    Fail(415, "the token endpoint takes a form", "UNSUPPORTED_MEDIA_TYPE");
  }
  auto form = ParseForm(call.Body());
  // Failures of the grant itself use the OAuth error body. This lambda only writes the reply, so
  // each caller has to return right after it, unlike Fail above, which ends the request.
  auto oauth_error = [&](int status, const std::string& error, const std::string& text) {
    call.Reply(status, Json{{"error", error}, {"error_description", text}});
  };
  if (form["grant_type"] == kDeviceCodeGrantType) {
    DeviceCodeToken(call, form, org);
    return;
  }
  if (form["grant_type"] != "refresh_token") {
    oauth_error(400, "unsupported_grant_type", "grant type is not supported");
    return;
  }
  auto it = call.state.refresh_tokens.find(form["refresh_token"]);
  // A token issued for another organization is answered like an unknown one; the names are
  // compared without regard to case.
  if (it == call.state.refresh_tokens.end() || Lower(it->second.org) != Lower(org)) {
    oauth_error(400, "invalid_grant", "refresh token is not valid");
    return;
  }
  User* user = call.state.FindUser(it->second.user, it->second.org);
  if (user != nullptr && !IsUserEnabled(call.state, *user)) {
    oauth_error(400, "invalid_grant", "the user is disabled");
    return;
  }
  Session& s = call.state.NewSession(it->second.user, it->second.org, it->first);
  // The client gets back the refresh token it sent and may use it again. The lifetime is in
  // seconds: 2592000 / 86400 = 30 days.
  call.Reply(200, Json{{"access_token", s.access_token},
                       {"token_type", "Bearer"},
                       {"expires_in", 2592000},
                       {"refresh_token", it->first}});
}

}  // namespace

void RegisterAuthRoutes(Router& r) {
  const RouteOptions open = RouteOptions().WithoutLogin();
  r.Get(
      "/api/versions",
      [](Call& call) {
        std::string accept = Lower(call.Header("Accept"));
        if (accept.find("+json") == std::string::npos) {
          Fail(406, "the version list answers application/*+json", "NOT_ACCEPTABLE");
        }
        Json list = Json::array();
        for (const auto& v : call.state.settings.api_versions) {
          list.push_back(Json{{"version", v},
                              {"loginUrl", call.state.base_url + "/api/sessions"},
                              {"deprecated", false}});
        }
        call.Reply(200, Json{{"versionInfo", list}},
                   "application/vnd.tarvex.versions+json;charset=UTF-8");
      },
      open);
  const RouteOptions login = Accepts(Media::kCloud).WithoutLogin();
  r.Post(
      "/cloudapi/1\\.0\\.0/sessions/provider", [](Call& call) { PasswordLogin(call, true); },
      login);
  r.Post(
      "/cloudapi/1\\.0\\.0/sessions", [](Call& call) { PasswordLogin(call, false); }, login);
  r.Post(
      "/oauth/provider/token", [](Call& call) { TokenLogin(call, "System"); }, open);
  r.Post(
      "/oauth/tenant/([^/]+)/token",
      [](Call& call) { TokenLogin(call, PercentDecode(call.Param(1), false)); }, open);

  r.Get(
      "/cloudapi/1\\.0\\.0/sessions/current",
      [](Call& call) { call.Reply(200, call.state.SessionJson(call.RequireSession())); },
      Accepts(Media::kCloud));
  r.Delete(
      "/cloudapi/1\\.0\\.0/sessions/([^/]+)",
      [](Call& call) {
        const Session& me = call.RequireSession();
        std::string id = call.Param(1);
        Session& session = FindOr404(call.state.sessions, id, "no session " + id);
        // Anyone may close their own session, and the system organization may close others too. An
        // unknown id has already answered 404 by now, whoever asks.
        if (session.id != me.id && Lower(me.org) != "system") {
          Fail(403, "a session of another user cannot be closed",
               "ACCESS_TO_RESOURCE_IS_FORBIDDEN");
        }
        call.state.EndSession(id);
        call.ReplyEmpty(204);
      },
      Accepts(Media::kCloud));
}

}  // namespace zandrel::sim
