// The simulator's strict rules, probed in-process: for each rule the call, the session making it
// and the status the server answers (rights, tenancy, filters, entity tags, transfers, Accept,
// entity schemas, the journal).
#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "access.hpp"
#include "modules.hpp"
#include "state.hpp"
#include "tests/support/sim_launcher.hpp"

namespace zandrel::sim {
namespace {

// Default Accept values that Send picks by path: this one for the cloud API, the next for "/api/"
// and "/transfer/".
constexpr const char* kCloud = "application/json;version=38.1";
constexpr const char* kLegacy = "application/*+json;version=38.1";
const std::string kApi = "/cloudapi/1.0.0";
// Must agree with the vendor, nss and version with which the first test creates the type.
const std::string kType = "urn:tarvex:type:acme:probe:1.0.0";

// A query value as a client sends it (percent-encoded).
std::string Q(const std::string& value) {
  // Letters, digits and "-_.~:" stay as they are, and any other byte becomes a percent sign and
  // two hex digits. "name==x" turns into "name%3D%3Dx" and a space into "%20".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte above 127 held in a signed char would be negative, which
  // isalnum does not accept and which would give a negative index into `hex`.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct Answer {
  // Stays -1 when no response arrived at all, which differs from any status a probe expects.
  int status = -1;
  // Holds a discarded value when the response was not JSON, an empty body included. Its dump can
  // still be printed in a failure message.
  Json body;
  httplib::Headers headers;
  // httplib compares header names without regard to case. A header that is absent gives an empty
  // text, and of a repeated one a single value is returned.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// One request: `headers` replace the defaults (Accept of the path's family, the session's
// bearer token, a JSON body type); a header set to "" is left out.
struct Request {
  // Not explicit, so the tables below can write a request as a plain braced list. A null body is
  // sent as an empty one, and a body holding a JSON string is sent as its raw characters.
  Request(std::string m, std::string p, Json b = nullptr, std::map<std::string, std::string> h = {})
      : method(std::move(m)), path(std::move(p)), body(std::move(b)), headers(std::move(h)) {}
  std::string method;
  std::string path;
  Json body;
  std::map<std::string, std::string> headers;
};

// One simulator serves all tests of this class, and its users, types and faults outlive a single
// test. Each test therefore creates objects under names of its own and measures the journal from a
// starting point it notes itself.
class ProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new tests::support::InProcessSim();
    auto& c = sim_->Control();
    // The 428 answers expected for writes without If-Match depend on this setting.
    c.Settings({{"if_match_required", true}});
    c.AddUser("admin", "pw");
    // The ids are kept because entity grants and owners name a user by id. Alice's role gives her
    // few rights, bob and dave share one role, and carol belongs to another organization, so
    // between them the probes can tell rights from tenancy.
    users_["alice"] = c.Post("/__sim/users", {{"name", "alice"},
                                              {"password", "pw"},
                                              {"org", "Acme"},
                                              {"roles", {"Console Access Only"}}})["id"];
    users_["bob"] = c.Post(
        "/__sim/users",
        {{"name", "bob"}, {"password", "pw"}, {"org", "Acme"}, {"roles", {"Probe Editor"}}})["id"];
    users_["dave"] = c.Post(
        "/__sim/users",
        {{"name", "dave"}, {"password", "pw"}, {"org", "Acme"}, {"roles", {"Probe Editor"}}})["id"];
    users_["carol"] = c.Post("/__sim/users", {{"name", "carol"},
                                              {"password", "pw"},
                                              {"org", "Other"},
                                              {"roles", {"Organization Administrator"}}})["id"];
    // A token stands for a session that tests name by its user. Dave's is made here like the
    // others, and the first test later shows that it keeps the rights it began with.
    tokens_["admin"] = c.NewAccessToken("admin");
    tokens_["alice"] = c.NewAccessToken("alice", "Acme");
    tokens_["bob"] = c.NewAccessToken("bob", "Acme");
    tokens_["carol"] = c.NewAccessToken("carol", "Other");
    tokens_["dave"] = c.NewAccessToken("dave", "Acme");
    Json state = c.State();
    for (const auto& org : state["orgs"]) {
      std::string urn = org["id"];
      // The last 36 characters of the URN are the bare UUID, the form in which the tenant context
      // header is sent.
      orgs_[org["name"]] = urn.substr(urn.size() - 36);
    }
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  // Builds its own client for each call and only reads the shared maps, which is what lets the
  // holding test call it from several threads at once.
  static Answer Send(const std::string& session, const Request& r) {
    httplib::SSLClient http("127.0.0.1", sim_->Port());
    // The simulator's certificate is verified against its own CA file, so a TLS problem shows up
    // as status -1.
    http.set_ca_cert_path(sim_->CaFile().c_str());
    http.enable_server_certificate_verification(true);
    std::map<std::string, std::string> h = {
        {"Accept",
         r.path.rfind("/api/", 0) == 0 || r.path.rfind("/transfer/", 0) == 0 ? kLegacy : kCloud},
        {"Content-Type", "application/json"}};
    // An empty session name sends no Authorization header. A name without a token makes at()
    // throw, so a misspelt session cannot pass for an anonymous request.
    if (!session.empty()) h["Authorization"] = "Bearer " + tokens_.at(session);
    for (const auto& [k, v] : r.headers) h[k] = v;
    httplib::Headers headers;
    std::string content_type;
    for (const auto& [k, v] : h) {
      // This is how a probe removes a default: an empty value in its headers replaces the default
      // above and is then skipped.
      if (v.empty()) continue;
      // Kept apart because httplib takes the content type as an argument of its own next to the
      // other headers.
      if (k == "Content-Type") {
        content_type = v;
      } else {
        headers.emplace(k, v);
      }
    }
    std::string body = r.body.is_null() ? "" : r.body.dump();
    // Dumping a JSON string would add quotes and escapes. Transfer chunks and descriptors need
    // their exact bytes, so they bypass the dump.
    if (r.body.is_string()) body = r.body.get<std::string>();
    httplib::Result res = [&] {
      // A GET ignores the request's body. Any method other than GET, POST and PUT is sent as
      // DELETE.
      if (r.method == "GET") return http.Get(r.path.c_str(), headers);
      if (r.method == "POST") return http.Post(r.path.c_str(), headers, body, content_type.c_str());
      if (r.method == "PUT") return http.Put(r.path.c_str(), headers, body, content_type.c_str());
      return http.Delete(r.path.c_str(), headers, body, content_type.c_str());
    }();
    Answer a;
    if (!res) return a;
    a.status = res->status;
    a.headers = res->headers;
    // The third argument turns parse errors into a discarded value instead of an exception, since
    // some answers carry no JSON.
    a.body = Json::parse(res->body, nullptr, false);
    return a;
  }

  // Sends and expects success; answers the body.
  static Json Must(const std::string& session, const Request& r) {
    Answer a = Send(session, r);
    // Reports a status of 300 or more and carries on. The body is still returned, so a caller that
    // indexes into it may fail again a few lines later.
    EXPECT_LT(a.status, 300) << r.method << " " << r.path << ": " << a.body.dump();
    return a.body;
  }

  static std::string Context(const std::string& org) { return orgs_.at(org); }

  // An entity made through the API; answers its id and the task of its creation.
  static std::pair<std::string, std::string> CreateEntity(const std::string& session,
                                                          const std::string& name,
                                                          const std::string& context = "") {
    // The creation answers 202 with a Location header naming a task, and not the entity. The
    // entity's id is then read from the task's owner.
    Request r{"POST", kApi + "/entityTypes/" + kType, {{"name", name}, {"entity", Json::object()}}};
    if (!context.empty()) r.headers["X-QUORIX-TARVEX-TENANT-CONTEXT"] = Context(context);
    Answer a = Send(session, r);
    EXPECT_EQ(a.status, 202) << a.body.dump();
    std::string task = a.Header("Location").substr(a.Header("Location").rfind('/') + 1);
    // Read through the control API on purpose. Reads through "/api/task" move a scripted task on,
    // as the hooks test shows, and a helper should not use up those steps.
    Json t = sim_->Control().Task(task);
    return {t["owner"]["id"].get<std::string>(), task};
  }

  // Gives the tag at the moment of the call. Any write to the entity after that can make it stale,
  // so it should be fetched as late as the test allows.
  static std::string Etag(const std::string& id) {
    return sim_->Control().Get("/__sim/rde/entities/" + id)["etag"];
  }

  static inline tests::support::InProcessSim* sim_ = nullptr;
  static inline std::map<std::string, std::string> tokens_;
  static inline std::map<std::string, std::string> users_;
  static inline std::map<std::string, std::string> orgs_;
};

struct Probe {
  const char* what;
  std::string session;
  Request request;
  int status;
};

// Sends the probes in the order listed, and some tables rely on that order. A wrong status is
// reported and the rest still run. `send` is a parameter because the fixture's Send is protected
// and this function is not a member.
void RunProbes(const std::vector<Probe>& probes,
               const std::function<Answer(const std::string&, const Request&)>& send) {
  for (const auto& p : probes) {
    Answer a = send(p.session, p.request);
    EXPECT_EQ(a.status, p.status) << p.what << ": " << p.request.method << " " << p.request.path
                                  << " as " << p.session << " -> " << a.body.dump();
    // A refusal must also carry the error code clients look at, so a 403 with another body fails
    // even though its status is right.
    if (a.status == 403) {
      EXPECT_EQ(a.body["minorErrorCode"], "ACCESS_TO_RESOURCE_IS_FORBIDDEN") << p.what;
    }
  }
}

// Rights, tenancy and entity tags on the entity store and the access areas.
TEST_F(ProbeTest, RightsTenancyAndEntityTags) {
  Json schema = {{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}};
  Must("admin", {"POST", kApi + "/entityTypes",
                 Json{{"vendor", "acme"},
                      {"nss", "probe"},
                      {"version", "1.0.0"},
                      {"name", "Probe"},
                      {"schema", schema}}});

  // The type's rights reach bob's role only once a bundle publishes them to Acme.
  Json rights =
      Must("admin",
           {"GET", kApi + "/rights?filter=" + Q("serviceNamespace==urn:tarvex:type:acme:probe") +
                       "&pageSize=128"})["values"];
  // Creating the type has also created three rights under its namespace. The test needs all of
  // them, so another number ends it here.
  ASSERT_EQ(rights.size(), 3u);
  Json refs = Json::array();
  for (const auto& r : rights) refs.push_back(Json{{"id", r["id"]}, {"name", r["name"]}});
  // With this header the provider acts inside Acme, so the role found and changed below is Acme's
  // copy.
  std::map<std::string, std::string> acme = {{"X-QUORIX-TARVEX-TENANT-CONTEXT", Context("Acme")}};
  Json bob_role =
      Must("admin", {"GET", kApi + "/roles?filter=" + Q("name==Probe*"), nullptr, acme});
  ASSERT_EQ(bob_role["values"].size(), 1u);
  std::string bob_role_id = bob_role["values"][0]["id"];
  // The same request is sent twice, first expecting 403 while the rights are unpublished, then
  // successfully once the bundle has brought them to Acme. That shows publication is what makes
  // the difference.
  Request grant{"PUT", kApi + "/roles/" + bob_role_id + "/rights", Json{{"values", refs}}, acme};
  Json bundle = Must("admin", {"POST", kApi + "/rightsBundles", Json{{"name", "Probe rights"}}});
  std::string bundle_id = bundle["id"];

  Json alice_role =
      Must("alice", {"GET", kApi + "/roles?filter=" + Q("name==Console*")})["values"][0];
  Json publish_ref = Must("admin", {"GET", kApi + "/rights?filter=" + Q("name==Catalog: Publish")});
  // Alice's attempt to add a right to her own role; the table below expects it to be refused.
  Request alice_grant{"PUT", kApi + "/roles/" + alice_role["id"].get<std::string>() + "/rights",
                      Json{{"values", {{{"id", publish_ref["values"][0]["id"]}}}}}};

  // Dave's session begins before the grant (with his first request).
  RunProbes(
      {
          {"a session's first request", "dave", {"GET", kApi + "/sessions/current"}, 200},
          {"unpublished rights on a tenant role", "admin", grant, 403},
      },
      Send);
  Must("admin", {"PUT", kApi + "/rightsBundles/" + bundle_id + "/rights", Json{{"values", refs}}});
  // The bundle is filled with the rights before it is published to the tenant. Both steps have to
  // be done when the grant is repeated.
  Must("admin", {"PUT", kApi + "/rightsBundles/" + bundle_id + "/tenants",
                 Json{{"values", {{{"name", "Acme"}}}}}});
  Must("admin", grant);

  // The four entities differ in organization and creator: one in the system organization, two made
  // by the provider inside Acme, and one made by bob as a tenant.
  auto [in_system, system_task] = CreateEntity("admin", "in-system");
  auto [in_acme, acme_task] = CreateEntity("admin", "in-acme", "Acme");
  auto [shared, shared_task] = CreateEntity("admin", "shared", "Acme");
  auto [by_bob, bob_task] = CreateEntity("bob", "by-bob");
  // Seeded through the control API because alice lacks the right to create one herself. It lets
  // the probes check that ownership alone is enough.
  Json owned = sim_->Control().Post("/__sim/rde/entities",
                                    {{"entityType", kType},
                                     {"name", "alice-owns"},
                                     {"state", "RESOLVED"},
                                     {"org", "Acme"},
                                     {"owner", {{"name", "alice"}, {"id", users_["alice"]}}}});
  std::string alice_owns = owned["record"]["id"];
  Must("admin", {"POST", kApi + "/entities/" + shared + "/accessControls",
                 Json{{"grantType", "MembershipAccessControlGrant"},
                      {"accessLevelId", "urn:tarvex:accessLevel:ReadOnly"},
                      {"memberId", users_["alice"]}}});
  // Only the entities made through the API are resolved here; the one owned by alice was seeded in
  // state RESOLVED.
  for (const auto& id : {in_system, in_acme, shared, by_bob}) {
    Must("admin", {"POST", kApi + "/entities/" + id + "/resolve"});
  }
  // A successful update renames the entity to "x", which the list checks at the end count on. The
  // content fits the schema, where "n" is an integer.
  auto put = [](const std::string& id, const std::string& etag) {
    Request r{"PUT", kApi + "/entities/" + id, Json{{"name", "x"}, {"entity", {{"n", 1}}}}};
    // Without a tag the header is left out altogether, which is the case that has to answer 428.
    if (!etag.empty()) r.headers["If-Match"] = etag;
    return r;
  };
  const std::string entities = kApi + "/entities/";
  const std::string list = kApi + "/entities/types/acme/probe";
  // Takes the request by value, so the one passed in keeps its headers and can be used again.
  auto with = [](Request r, const std::string& context) {
    r.headers["X-QUORIX-TARVEX-TENANT-CONTEXT"] = context;
    return r;
  };
  // The whole table is built before the first request goes out, so each Etag call reads the tag
  // from before any probe ran. That works because no entity is successfully written twice in it. A
  // second update of the same entity would need its own table.
  RunProbes(
      {
          // Rights.
          {"create a type without the right", "alice",
           Request{"POST", kApi + "/entityTypes",
                   Json{{"vendor", "acme"},
                        {"nss", "other"},
                        {"version", "1.0.0"},
                        {"name", "Other"},
                        {"schema", schema}}},
           403},
          {"create an entity without the type's right", "alice",
           Request{"POST", kApi + "/entityTypes/" + kType,
                   Json{{"name", "n"}, {"entity", Json::object()}}},
           403},
          {"read without the type's right", "alice", Request{"GET", entities + in_acme}, 403},
          {"update without the type's right", "alice", put(in_acme, Etag(in_acme)), 403},
          {"delete without the type's right", "alice",
           Request{"DELETE", entities + in_acme, nullptr, {{"If-Match", Etag(in_acme)}}}, 403},
          {"read with the type's right", "bob", Request{"GET", entities + in_acme}, 200},
          {"update with the type's right", "bob", put(in_acme, Etag(in_acme)), 200},
          {"read as owner", "alice", Request{"GET", entities + alice_owns}, 200},
          {"update as owner", "alice", put(alice_owns, Etag(alice_owns)), 200},
          {"read as grantee", "alice", Request{"GET", entities + shared}, 200},
          {"update as read-only grantee", "alice", put(shared, Etag(shared)), 403},
          {"own role gets a right", "alice", alice_grant, 403},
          {"rights catalogue without the right", "alice", Request{"GET", kApi + "/rights"}, 403},
          // Tenancy.
          {"another organization's entity", "bob", Request{"GET", entities + in_system}, 403},
          {"another organization's task", "carol", Request{"GET", "/api/task/" + acme_task}, 403},
          {"cancel another organization's task", "carol",
           Request{"POST", "/api/task/" + acme_task + "/action/cancel"}, 403},
          {"own organization's task", "bob", Request{"GET", "/api/task/" + bob_task}, 200},
          {"tenant names another organization", "carol", with({"GET", list}, Context("Acme")), 403},
          {"provider names no organization", "admin",
           with({"GET", list}, "00000000-0000-4000-8000-000000000000"), 403},
          {"provider in a tenant's context reads the tenant's", "admin",
           with({"GET", entities + in_acme}, Context("Acme")), 200},
          {"provider in a tenant's context", "admin",
           with({"GET", entities + in_system}, Context("Acme")), 403},
          // Entity tags.
          {"PUT without If-Match", "admin", put(in_system, ""), 428},
          {"PUT with a stale If-Match", "admin", put(in_system, "\"rde-0\""), 412},
          {"DELETE without If-Match", "admin", Request{"DELETE", entities + in_system}, 428},
          {"PUT with the tag", "admin", put(in_system, Etag(in_system)), 200},
      },
      Send);

  // A grant takes effect for sessions begun after it.
  RunProbes({{"a session begun before the grant", "dave", {"GET", entities + in_acme}, 403}}, Send);
  // Replacing the token starts a new session for the same user and role; only now do the rights
  // granted above count for dave.
  tokens_["dave"] = sim_->Control().NewAccessToken("dave", "Acme");
  RunProbes({{"after logging in again", "dave", {"GET", entities + in_acme}, 200}}, Send);

  // Lists hold only what the session may see.
  // (The updates above renamed three entities "x".)
  auto names = [&](const std::string& session, const Request& r) {
    // A multiset, because two entities can both be called "x" after the updates and a set would
    // merge them.
    std::multiset<std::string> out;
    Json page = Must(session, r);
    for (const auto& v : page["values"]) out.insert(v["name"].get<std::string>());
    return out;
  };
  Request all{"GET", list + "?pageSize=128"};
  // Three entities renamed "x", plus "shared" and "by-bob". Inside Acme's context the one from the
  // system organization drops out and four remain.
  EXPECT_EQ(names("admin", all).size(), 5u);
  EXPECT_EQ(names("admin", with(all, Context("Acme"))),
            (std::multiset<std::string>{"x", "x", "shared", "by-bob"}));
  // Alice has no right on the type. What she sees is the entity she owns, now called "x", and the
  // one granted to her, which her refused update did not rename.
  EXPECT_EQ(names("alice", all), (std::multiset<std::string>{"shared", "x"}));
  // Administering another organization gives carol nothing here, but the answer is an empty list
  // and not an error.
  EXPECT_TRUE(names("carol", all).empty());
}

// Filters, Accept, transfers, schema keywords and the journal.
TEST_F(ProbeTest, FiltersAcceptTransfersSchemasAndJournal) {
  auto transfer = sim_->Control().NewTransfer("f.bin", 10);
  // Send takes a path, so the simulator's base address is cut from the front of the transfer link.
  std::string path = transfer["url"].get<std::string>().substr(sim_->Url().size());
  // The bytes are passed as a JSON string so that Send puts them out unchanged. The default
  // content type is one the transfer route accepts; the last chunk uses another, and "text/plain"
  // is refused.
  auto chunk = [&](const std::string& range, const std::string& bytes,
                   const std::string& type = "application/*+xml;charset=utf-8") {
    return Request{"PUT", path, bytes, {{"Content-Range", range}, {"Content-Type", type}}};
  };
  // An empty Accept makes Send leave the header out, which has to give 406 on these routes.
  const std::string none = "";
  // The transfer probes form a sequence. The refused chunks at the start must leave nothing
  // stored, so "0 - 4" still counts as the first. Resending it is accepted only with identical
  // bytes and length, and "4-10" then completes the ten bytes. Reordering them would change the
  // expected answers.
  RunProbes(
      {
          {"unknown filter key",
           "admin",
           {"GET", kApi + "/entityTypes?filter=" + Q("nmae==x")},
           400},
          {"unbalanced parenthesis",
           "admin",
           {"GET", kApi + "/entityTypes?filter=" + Q("(name==x")},
           400},
          {"condition without ==", "admin", {"GET", kApi + "/rights?filter=" + Q("name=x")}, 400},
          {"keys compare exactly", "admin", {"GET", kApi + "/rights?filter=" + Q("NAME==x")}, 400},
          {"a known key", "admin", {"GET", kApi + "/entityTypes?filter=" + Q("name==x")}, 200},
          {"grouped conditions",
           "admin",
           {"GET", kApi + "/entityTypes?filter=" + Q("(name==x,name==y);vendor==z")},
           200},
          {"typed query, unknown key",
           "admin",
           {"GET", "/api/query?type=Ivra&filter=" + Q("nmae==x")},
           400},
          // A type's keys are its own, also while it has no records.
          {"typed query of an empty list, a key of its type",
           "admin",
           {"GET", "/api/query?type=catalogItem&filter=" + Q("catalog==urn:tarvex:catalog:x")},
           200},
          {"typed query, a key of another type",
           "admin",
           {"GET", "/api/query?type=Ivra&filter=" + Q("catalog==x")},
           400},
          // A query pair is split at its first "=" only.
          {"typed query, a filter sent with its \"=\" unescaped",
           "admin",
           {"GET", "/api/query?type=Ivra&filter=name==x"},
           200},
          {"a list filter sent with its \"=\" unescaped",
           "admin",
           {"GET", kApi + "/entityTypes?filter=name==x"},
           200},
          {"POST /interfaces without Accept",
           "admin",
           {"POST", kApi + "/interfaces", Json::object(), {{"Accept", none}}},
           406},
          {"DELETE /interfaces without Accept",
           "admin",
           {"DELETE", kApi + "/interfaces/x", nullptr, {{"Accept", none}}},
           406},
          {"POST behaviours without Accept",
           "admin",
           {"POST", kApi + "/interfaces/x/behaviors", Json::object(), {{"Accept", none}}},
           406},
          {"DELETE /entityTypes without Accept",
           "admin",
           {"DELETE", kApi + "/entityTypes/x", nullptr, {{"Accept", none}}},
           406},
          {"POST behaviour access controls without Accept",
           "admin",
           {"POST",
            kApi + "/entityTypes/x/behaviorAccessControls",
            Json::object(),
            {{"Accept", none}}},
           406},
          {"POST /oauth/provider/register without Accept",
           "admin",
           {"POST", "/oauth/provider/register", Json::object(), {{"Accept", none}}},
           406},
          // Transfers: the end is the offset past the last byte.
          {"inclusive-end range", "admin", chunk("bytes 0-3/10", "0123"), 416},
          {"range of another length", "admin", chunk("bytes 0 - 4 / 10", "012"), 416},
          {"not contiguous", "admin", chunk("bytes 4 - 10 / 10", "456789"), 416},
          {"no transfer content type", "admin", chunk("bytes 0 - 4 / 10", "0123", "text/plain"),
           415},
          {"first chunk", "admin", chunk("bytes 0 - 4 / 10", "0123"), 200},
          {"the same chunk again", "admin", chunk("bytes 0 - 4 / 10", "0123"), 200},
          {"resent with other bytes", "admin", chunk("bytes 0 - 4 / 10", "0124"), 409},
          {"resent with another length", "admin", chunk("bytes 0 - 3 / 10", "012"), 409},
          {"last chunk, compact form", "admin",
           chunk("bytes 4-10/10", "456789", "application/octet-stream"), 200},
      },
      Send);
  auto done = sim_->Control().Transfer(transfer["id"]);
  EXPECT_TRUE(done["complete"].get<bool>());
  // The hash is of the ten bytes 0123456789, so neither the repeated chunk nor a refused one left
  // a trace in the content.
  EXPECT_EQ(done["sha256"], "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");

  // Each schema keyword add-on types use refuses what a validating server refuses.
  Json schema = Json::parse(R"({
    "type": "object",
    "properties": {
      "tags": {"type": "array", "uniqueItems": true},
      "mail": {"type": "string", "format": "email"},
      "when": {"type": "string", "format": "date-time"},
      "site": {"type": "string", "format": "uri"},
      "ip": {"type": "string", "format": "ipv4"},
      "opts": {"type": "object", "minProperties": 1, "maxProperties": 2},
      "code": {"type": "string", "pattern": "^[A-Z]{3}$"},
      "kind": {"enum": ["a", "b"]},
      "fixed": {"const": 1},
      "one": {"oneOf": [{"type": "integer"}, {"type": "number", "minimum": 5}]},
      "any": {"anyOf": [{"type": "string"}, {"type": "integer"}]},
      "all": {"allOf": [{"type": "integer"}, {"minimum": 3}]}
    }
  })");
  Must("admin", {"POST", kApi + "/entityTypes",
                 Json{{"vendor", "acme"},
                      {"nss", "shapes"},
                      {"version", "1.0.0"},
                      {"name", "Shapes"},
                      {"schema", schema}}});
  struct Case {
    Json payload;
    // Otherwise the path of the offending member, with which the resolve message must begin.
    std::string problem;  // "" valid
  };
  // Most keywords get a value that passes and one that just misses. Objects with 0 and with 3
  // members fall on either side of the allowed 1 to 2. For "oneOf", 7 matches both branches and
  // 2.5 matches neither, and both are errors, since exactly one has to match.
  const std::vector<Case> cases = {
      {{{"tags", {"a", "b"}}}, ""},
      {{{"tags", {"a", "a"}}}, "/tags"},
      {{{"mail", "ops@example.com"}}, ""},
      {{{"mail", "ops.example.com"}}, "/mail"},
      {{{"when", "2026-12-17T08:00:00Z"}}, ""},
      {{{"when", "2026-13-17T08:00:00Z"}}, "/when"},
      {{{"site", "https://example.com/x"}}, ""},
      {{{"site", "example com"}}, "/site"},
      {{{"ip", "10.0.0.255"}}, ""},
      {{{"ip", "10.0.0.256"}}, "/ip"},
      {{{"opts", {{"a", 1}}}}, ""},
      {{{"opts", Json::object()}}, "/opts"},
      {{{"opts", {{"a", 1}, {"b", 2}, {"c", 3}}}}, "/opts"},
      {{{"code", "ABC"}}, ""},
      {{{"code", "AB1"}}, "/code"},
      {{{"kind", "c"}}, "/kind"},
      {{{"fixed", 2}}, "/fixed"},
      {{{"one", 7}}, "/one"},  // both branches match
      {{{"one", 2.5}}, "/one"},
      {{{"any", true}}, "/any"},
      {{{"all", 2}}, "/all"},
      {{{"all", 4}}, ""},
  };
  for (const auto& c : cases) {
    // Creation answers 202 for invalid content too; the verdict comes from the resolve that
    // follows. The cases can all use the name "s" because entities are told apart by id.
    Answer made = Send("admin", {"POST", kApi + "/entityTypes/urn:tarvex:type:acme:shapes:1.0.0",
                                 Json{{"name", "s"}, {"entity", c.payload}}});
    ASSERT_EQ(made.status, 202);
    std::string location = made.Header("Location");
    Json task = sim_->Control().Task(location.substr(location.rfind('/') + 1));
    Json resolved =
        Must("admin",
             {"POST", kApi + "/entities/" + task["owner"]["id"].get<std::string>() + "/resolve"});
    if (c.problem.empty()) {
      EXPECT_EQ(resolved["state"], "RESOLVED") << c.payload.dump() << resolved.dump();
    } else {
      EXPECT_EQ(resolved["state"], "RESOLUTION_ERROR") << c.payload.dump();
      // Comparing the start of the message with the path and a colon makes sure the right member
      // was blamed, not just that something failed.
      EXPECT_EQ(resolved["message"].get<std::string>().rfind(c.problem + ":", 0), 0u)
          << c.payload.dump() << ": " << resolved["message"];
    }
  }

  // The journal names each request's route in arrival order, and whether a fault fired; the
  // harness counts unknown routes and 5xx answers no fault injected.
  int64_t since = sim_->Control().Journal().back()["seq"];
  sim_->Control().AddFault({{"method", "GET"}, {"path", "/api/versions"}, {"status", 503}});
  Send("admin", {"GET", "/api/versions"});
  Send("admin", {"GET", kApi + "/nowhere"});
  // Holds the entries after `since`, so requests made earlier in the suite do not disturb the
  // indexes used below.
  Json journal = sim_->Control().Journal(since);
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["route"], "GET /api/versions");
  // The injected 503 is marked as faulted and so does not count as a problem of the simulator.
  EXPECT_TRUE(journal[0]["faulted"].get<bool>());
  EXPECT_EQ(journal[1]["route"], "unknown");
  EXPECT_FALSE(journal[1]["faulted"].get<bool>());
  EXPECT_LT(journal[0]["seq"].get<int64_t>(), journal[1]["seq"].get<int64_t>());
  // A rule with a request_body pattern passes over requests whose body lacks a match.
  sim_->Control().AddFault({{"method", "POST"},
                            {"path", kApi + "/nowhere"},
                            {"request_body", "\"pick\":\\s*true"},
                            {"status", 418}});
  // The body does not match the pattern, so the rule stays unused and the unknown path answers its
  // ordinary 404.
  EXPECT_EQ(Send("admin", {"POST", kApi + "/nowhere", Json{{"pick", false}}}).status, 404);
  EXPECT_EQ(Send("admin", {"POST", kApi + "/nowhere", Json{{"pick", true}}}).status, 418);
  // The same request as before gets 404 again: without a count, a rule is used up after one
  // request.
  EXPECT_EQ(Send("admin", {"POST", kApi + "/nowhere", Json{{"pick", true}}}).status, 404);
  journal = sim_->Control().Journal(since);
  ASSERT_EQ(journal.size(), 5u);
  // Entry 3 is the request that met the rule. Entries 2 and 4 are the two plain 404 answers around
  // it.
  EXPECT_EQ(journal[3]["fault"], "status");
  // The journal keeps the body as it was sent, in the compact form dump produces.
  EXPECT_EQ(journal[3]["body"], "{\"pick\":true}");
  // Cuts the journal back to the first two entries: the faulted 503 and one unknown route. Exactly
  // one problem is then expected, and it has to name "/nowhere".
  journal.erase(journal.begin() + 2, journal.end());
  auto problems = tests::support::JournalProblems(journal);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("/nowhere"), std::string::npos);
  // Made by hand, because the test has no way to make the simulator fail by itself. A 500 not
  // marked as faulted must count as a problem.
  Json failed = Json::array({Json{{"method", "GET"},
                                  {"path", "/x"},
                                  {"route", "GET /x"},
                                  {"status", 500},
                                  {"faulted", false}}});
  EXPECT_EQ(tests::support::JournalProblems(failed).size(), 1u);
  sim_->AllowJournalProblems();  // the unknown route above was called on purpose
}

// A holding rule keeps each request it takes waiting, visible in the journal and in its "held"
// count, until the test releases it; the request then goes on as the rule says. Removing the
// rules lets held requests go on too.
TEST_F(ProbeTest, AHoldingRuleKeepsRequestsUntilReleased) {
  auto& c = sim_->Control();
  Json before = c.Journal();
  // Starts from 0 if the journal has no entries yet, so the test also works when run alone.
  int64_t since = before.empty() ? 0 : before.back()["seq"].get<int64_t>();
  // This rule has no status, so a request it releases is served as usual and answers 200.
  int served = c.AddFault({{"method", "GET"}, {"path", "/api/versions"}, {"hold", true}})["id"];
  // A count of 2 covers the second and the third request below. After release, each answers 503
  // without being served.
  int refused = c.AddFault({{"method", "GET"},
                            {"path", kApi + "/cells"},
                            {"hold", true},
                            {"count", 2},
                            {"status", 503}})["id"];
  // A held request does not return until it is released, so it has to be sent from another thread
  // while this one goes on.
  std::thread first([&] { EXPECT_EQ(Send("admin", {"GET", "/api/versions"}).status, 200); });
  std::thread second([&] { EXPECT_EQ(Send("admin", {"GET", kApi + "/cells"}).status, 503); });
  // Waits until the request has really arrived. Without this, the journal below could be read too
  // early and the release could find nothing to let go.
  ASSERT_TRUE(c.AwaitHeld(served));
  ASSERT_TRUE(c.AwaitHeld(refused));
  Json held = c.Journal(since);
  ASSERT_EQ(held.size(), 2u);
  for (const auto& e : held) {
    // A waiting request already has its entry, with -1 in place of a status and "hold" as its
    // fault.
    EXPECT_EQ(e["status"], -1) << e.dump();
    EXPECT_EQ(e["fault"], "hold") << e.dump();
  }
  // Released, the first is served; the second rule answers its status.
  EXPECT_EQ(c.ReleaseFault(served)["held"], 1);
  // Joined before going on, so the thread's own check of its answer has finished.
  first.join();
  EXPECT_EQ(c.ReleaseFault(refused)["held"], 1);
  second.join();
  // Released requests no longer count as held, under either rule.
  for (const auto& f : c.Get("/__sim/faults")) EXPECT_EQ(f["held"], 0) << f.dump();
  // The next request the second rule takes waits for a release of its own, or for the rules'
  // removal, which lets it go on as the rule says.
  std::thread third([&] { EXPECT_EQ(Send("admin", {"GET", kApi + "/cells"}).status, 503); });
  ASSERT_TRUE(c.AwaitHeld(refused));
  c.ClearFaults();
  third.join();
  // The order of the first two entries depends on which thread came first, and two of the three
  // are equal, so they are compared as a multiset.
  std::multiset<std::string> answered;
  for (const auto& e : c.Journal(since)) {
    answered.insert(e["path"].get<std::string>() + " " + e["status"].dump() + " " +
                    e["fault"].get<std::string>());
  }
  // Once answered, an entry names what the rule finally did: "hold" for the rule that only
  // delayed, "status" for the one that gave its own answer.
  EXPECT_EQ(answered, (std::multiset<std::string>{"/api/versions 200 hold",
                                                  "/cloudapi/1.0.0/cells 503 status",
                                                  "/cloudapi/1.0.0/cells 503 status"}));
  // Clearing the rules removed this one, so its id is no longer known.
  EXPECT_THROW(c.ReleaseFault(refused), std::runtime_error);
}

// Rights on the landing zone's catalogs, media, templates, networks, Ivras and machines, and on
// UI plugins: a tenant without the route's right is refused, one holding it and the provider are
// served (all objects belong to Acme).
TEST_F(ProbeTest, LandingZoneAndPluginRights) {
  auto& c = sim_->Control();
  // Each key must match exactly one right of the catalogue, which the loop below asserts. Erin's
  // role receives these rights and no others from this test, so a route needing a right outside
  // the list would show up as a 403 for her.
  const std::vector<std::string> granted = {"RIGHT_CATALOG_VIEW_PRIVATE_SHARED_CATALOGS",
                                            "RIGHT_CATALOG_ITEM_TEMPLATE_MEDIA_VIEW",
                                            "RIGHT_ORGANIZATION_VIEW_ORGANIZATION_NETWORKS",
                                            "RIGHT_ORG_VDC_NETWORK_VIEW",
                                            "RIGHT_ORGANIZATION_VDC_VIEW",
                                            "RIGHT_IVRA_CHANGE_VM_PROPERTIES",
                                            "RIGHT_IVRA_VM_MANAGE",
                                            "RIGHT_UI_PLUGIN_VIEW"};
  std::map<std::string, std::string> acme = {{"X-QUORIX-TARVEX-TENANT-CONTEXT", Context("Acme")}};
  c.Post("/__sim/users",
         {{"name", "erin"}, {"password", "pw"}, {"org", "Acme"}, {"roles", {"Landing Reader"}}});
  Json refs = Json::array();
  for (const auto& key : granted) {
    Json found = Must("admin", {"GET", kApi + "/rights?filter=" + Q("bundleKey==" + key)});
    ASSERT_EQ(found["values"].size(), 1u) << key;
    refs.push_back(Json{{"id", found["values"][0]["id"]}, {"name", found["values"][0]["name"]}});
  }
  // Looked up in Acme's context, because the role of that organization is the one erin holds.
  Json role = Must("admin", {"GET", kApi + "/roles?filter=" + Q("name==Landing Reader"), nullptr,
                             acme})["values"];
  ASSERT_EQ(role.size(), 1u);
  Must("admin", {"PUT", kApi + "/roles/" + role[0]["id"].get<std::string>() + "/rights",
                 Json{{"values", refs}}, acme});
  // The token is made after the role has its rights, since a session keeps the rights it began
  // with.
  tokens_["erin"] = c.NewAccessToken("erin", "Acme");

  auto uuid = [](const Json& urn) {
    std::string s = urn.get<std::string>();
    return s.substr(s.size() - 36);
  };
  const std::map<std::string, std::string> legacy_body = {{"Content-Type", "application/*+json"}};
  // Adds the tenant context to the headers given. insert keeps entries that are already there, so
  // a content type passed in is not lost.
  auto in_acme = [&](std::map<std::string, std::string> h) {
    h.insert(acme.begin(), acme.end());
    return h;
  };
  Json vdc = c.Post("/__sim/vdcs", {{"name", "probe-vdc"}, {"org", "Acme"}});
  // The data centre is named by the URN its creation answered; the route accepts that form.
  Json network =
      c.Post("/__sim/networks", {{"name", "probe-net"}, {"org", "Acme"}, {"vdc", vdc["id"]}});
  Json catalog = c.Post("/__sim/catalogs", {{"name", "probe-catalog"}, {"org", "Acme"}});
  Json iso = c.Post("/__sim/catalog-items", {{"catalog", catalog["id"]}, {"name", "probe.iso"}});
  // The catalog item and the media it contains have separate ids. This is the media's, while the
  // catalog item route below uses the item's own.
  std::string media = uuid(iso["entity"]["id"]);

  // A template with one machine: the descriptor is uploaded through the API.
  Json item = Must(
      "admin",
      {"POST", "/api/catalog/" + uuid(catalog["id"]) + "/action/upload",
       Json{{"name", "probe-template"}, {"description", ""}},
       in_acme({{"Content-Type",
                 "application/vnd.quorix.tarvex.uploadIvraTemplateParams+json;charset=UTF-8"}})});
  std::string template_id = uuid(item["entity"]["id"]);
  Json pending = Must("admin", {"GET", "/api/IvraTemplate/ivraTemplate-" + template_id});
  // The upload link is taken from the first file, so the test has to stop here if the new template
  // lists none.
  ASSERT_FALSE(pending["files"]["file"].empty()) << pending.dump();
  std::string link = pending["files"]["file"][0]["link"][0]["href"];
  // The smallest descriptor this test needs: its single VirtualSystem becomes the one machine
  // asserted after the template is instantiated.
  const std::string descriptor =
      "<?xml version=\"1.0\"?><Envelope><VirtualSystem ovf:id=\"probe-vm\"></VirtualSystem>"
      "</Envelope>";
  const std::string size = std::to_string(descriptor.size());
  // The whole descriptor goes up in one chunk. The range ends at the offset past the last byte, so
  // the end and the total are both `size`.
  Must("admin", {"PUT",
                 link.substr(sim_->Url().size()),
                 descriptor,
                 {{"Content-Range", "bytes 0-" + size + "/" + size},
                  {"Content-Type", "application/octet-stream"}}});
  Json ivra = Must(
      "admin",
      {"POST", "/api/vdc/" + uuid(vdc["id"]) + "/action/instantiateIvraTemplate",
       Json{{"name", "probe-ivra"}, {"powerOn", false}, {"source", {{"id", item["entity"]["id"]}}}},
       in_acme(legacy_body)});
  ASSERT_EQ(ivra["children"]["vm"].size(), 1u) << ivra.dump();
  const std::string vm = "/api/Ivra/vm-" + uuid(ivra["children"]["vm"][0]["id"]);
  Json hardware = Must("admin", {"GET", vm + "/virtualHardwareSection"});
  // The section is read first and sent back whole with only "any" replaced, so the edit keeps what
  // the server had put there.
  hardware["any"] =
      Json::array({Json{{"_type", "ExtraConfigType"}, {"key", "guestinfo.probe"}, {"value", "1"}}});
  Json insert = {{"media",
                  {{"id", ""},
                   {"href", sim_->Url() + "/api/media/" + media},
                   {"name", "probe.iso"},
                   {"type", "application/vnd.quorix.tarvex.media+json"}}}};
  Json plugin =
      Must("admin", {"POST", "/cloudapi/extensions/ui",
                     Json{{"pluginName", "probe"}, {"vendor", "acme"}, {"version", "1.0.0"}}});
  const std::string ui = "/cloudapi/extensions/ui/" + plugin["id"].get<std::string>();

  // Each route as the tenant without the right, the tenant holding it and the provider.
  struct LandingRoute {
    const char* what;
    Request request;
    // The status for those allowed in: 200 for reads, 202 for the two edits that answer with a
    // task.
    int served;
  };
  const std::vector<LandingRoute> routes = {
      {"catalog", {"GET", "/api/catalog/" + uuid(catalog["id"])}, 200},
      {"catalog item", {"GET", "/api/catalogItem/" + uuid(iso["id"])}, 200},
      {"media", {"GET", "/api/media/" + media}, 200},
      {"template", {"GET", "/api/IvraTemplate/ivraTemplate-" + template_id}, 200},
      {"legacy network", {"GET", "/api/network/" + uuid(network["id"])}, 200},
      {"data-centre network",
       {"GET", kApi + "/orgVdcNetworks/" + network["id"].get<std::string>()},
       200},
      {"Ivra", {"GET", "/api/Ivra/ivra-" + uuid(ivra["id"])}, 200},
      {"machine", {"GET", vm}, 200},
      {"hardware section", {"GET", vm + "/virtualHardwareSection"}, 200},
      {"hardware edit", {"PUT", vm + "/virtualHardwareSection", hardware, legacy_body}, 202},
      {"media insertion", {"POST", vm + "/media/action/insertMedia", insert, legacy_body}, 202},
      {"UI plugins", {"GET", "/cloudapi/extensions/ui"}, 200},
      {"UI plugin tenants", {"GET", ui + "/tenants"}, 200},
  };
  std::vector<Probe> probes;
  for (const auto& r : routes) {
    // Four probes for each route: alice without the rights, erin with them, and the provider both
    // outside and inside Acme's context. A new route in the table is thereby tested from all four
    // sides.
    probes.push_back({r.what, "alice", r.request, 403});
    probes.push_back({r.what, "erin", r.request, r.served});
    probes.push_back({r.what, "admin", r.request, r.served});
    Request in_context = r.request;
    in_context.headers = in_acme(in_context.headers);
    probes.push_back({r.what, "admin", in_context, r.served});
  }
  // Managing plugins needs more than the viewing right.
  Request update{"PUT", ui,
                 Json{{"pluginName", "probe"},
                      {"vendor", "acme"},
                      {"version", "1.0.0"},
                      {"description", "d"},
                      {"license", ""},
                      {"link", ""},
                      {"tenant_scoped", true},
                      {"provider_scoped", true},
                      {"enabled", true}}};
  probes.push_back({"UI plugin update with the viewing right", "erin", update, 403});
  probes.push_back({"UI plugin update", "admin", update, 200});
  RunProbes(probes, Send);
}

// Every right the dispatcher checks belongs to a route the simulator has, and names a right of
// the catalogue.
TEST(RouteRightsTest, NameRoutesAndRights) {
  Router router;
  // The router is filled directly, without starting a server, because only the registered routes
  // are of interest here.
  for (const auto& m : Modules()) m.routes(router);
  State state;
  // Held while the catalogue of rights is read from the state.
  std::lock_guard<std::mutex> lock(state.mutex());
  std::set<std::string> keys;
  for (const auto& [id, right] : Access(state).rights) keys.insert(right["bundleKey"]);
  for (const auto& rr : RouteRights()) {
    // The pattern is compared as text, with its regular expression escapes. Changing a route's
    // pattern without changing its entry among the route rights fails here, before the right
    // silently stops applying to the route.
    bool found = std::any_of(router.routes().begin(), router.routes().end(), [&](const Route& r) {
      return r.method == rr.method && r.pattern_text == rr.pattern;
    });
    EXPECT_TRUE(found) << rr.method << " " << rr.pattern;
    EXPECT_EQ(keys.count(rr.bundle_key), 1u) << rr.bundle_key;
  }
}

// Entity type hooks, entity grants and their members, and what tenants may write and see.
// A member the type's schema marks restricted is stored, and no read hands it out: not the
// entity, not a list, not the answer to an update or a resolve; nor does a filter find it.
TEST_F(ProbeTest, RestrictedMembersAreStoredButNeverHandedOut) {
  const std::string type = "urn:tarvex:type:acme:keeper:1.0.0";
  Must("admin", {"POST", kApi + "/entityTypes",
                 Json::parse(R"({"vendor": "acme", "nss": "keeper", "version": "1.0.0",
                   "name": "Keeper", "schema": {"type": "object", "properties": {
                     "key": {"type": "string", "x-tarvex-restricted": ["private", "secure"]},
                     "inner": {"type": "object", "properties": {
                       "pin": {"type": "string", "x-tarvex-restricted": ["secure"]}}},
                     "label": {"type": "string"}}}})")});
  // One restricted member lies at the top level and one inside a nested object, so both depths are
  // covered.
  const Json content = {{"key", "s3cret"}, {"inner", {{"pin", "1234"}}}, {"label", "kept"}};
  Answer created = Send("admin", {"POST", kApi + "/entityTypes/" + type,
                                  Json{{"name", "keeper-1"}, {"entity", content}}});
  ASSERT_EQ(created.status, 202) << created.body.dump();
  std::string task = created.Header("Location").substr(created.Header("Location").rfind('/') + 1);
  std::string id = sim_->Control().Task(task)["owner"]["id"];
  // The nested object stays, but empty, because only its restricted member is removed. The
  // unrestricted label is untouched.
  const Json shown = {{"inner", Json::object()}, {"label", "kept"}};

  EXPECT_EQ(Must("admin", {"GET", kApi + "/entities/" + id})["entity"], shown);
  Json list = Must("admin", {"GET", kApi + "/entities/types/acme/keeper/1.0.0"});
  ASSERT_EQ(list["values"].size(), 1u);
  EXPECT_EQ(list["values"][0]["entity"], shown);
  // The value is the right one, yet nothing is found. A match would confirm the hidden content
  // even though no answer shows it.
  EXPECT_EQ(Must("admin", {"GET", kApi + "/entities/types/acme/keeper/1.0.0?filter=" +
                                      Q("entity.key==s3cret")})["values"]
                .size(),
            0u);
  EXPECT_EQ(Must("admin", {"POST", kApi + "/entities/" + id + "/resolve"})["entity"], shown);
  // The update sends the restricted members again, so the stored content should equal `content`
  // afterwards. The tag is read here, after the resolve above.
  Json updated = Must("admin", {"PUT",
                                kApi + "/entities/" + id,
                                Json{{"name", "keeper-1"}, {"entity", content}},
                                {{"If-Match", Etag(id)}}});
  EXPECT_EQ(updated["entity"], shown);
  // The server keeps them.
  EXPECT_EQ(sim_->Control().Get("/__sim/rde/entities/" + id)["record"]["entity"], content);
}

TEST_F(ProbeTest, HooksGrantsAndTenantWrites) {
  auto& c = sim_->Control();
  // Interface and type ids follow from vendor, nss and version, so the test can name them before
  // the objects exist.
  const std::string iface = "urn:tarvex:interface:acme:hooked:1.0.0";
  const std::string other = "urn:tarvex:interface:acme:unrelated:1.0.0";
  const std::string type = "urn:tarvex:type:acme:hooked:1.0.0";
  auto interface_of = [](const std::string& nss) {
    return Request{"POST", kApi + "/interfaces",
                   Json{{"vendor", "acme"}, {"nss", nss}, {"version", "1.0.0"}, {"name", nss}}};
  };
  auto behavior_of = [](const std::string& interface_id, const std::string& name) {
    return Request{"POST", kApi + "/interfaces/" + interface_id + "/behaviors",
                   Json{{"name", name}, {"execution", {{"type", "noop"}, {"id", name}}}}};
  };
  Must("admin", interface_of("hooked"));
  Must("admin", interface_of("unrelated"));
  std::string setup = Must("admin", behavior_of(iface, "setup"))["id"];
  std::string foreign = Must("admin", behavior_of(other, "foreign"))["id"];
  // The type implements only the first interface, which is what makes the behaviour of the other
  // one foreign to it. The interface and type ids are the same for any `hooks`.
  auto type_with = [&](const Json& hooks) {
    return Request{"POST", kApi + "/entityTypes",
                   Json{{"vendor", "acme"},
                        {"nss", "hooked"},
                        {"version", "1.0.0"},
                        {"name", "Hooked"},
                        {"schema", {{"type", "object"}}},
                        {"interfaces", {iface}},
                        {"hooks", hooks}}};
  };
  // Erin of Acme may edit entities of the type, Fred only view them; Gina is of another
  // organization.
  for (const auto& [role, right] :
       {std::pair{"Hooked Writer", "Edit"}, {"Hooked Reader", "View"}}) {
    // Each role gets a single right on the type, so the probes can separate writing from viewing.
    c.Post("/__sim/entityTypeRights", {{"vendor", "acme"},
                                       {"nss", "hooked"},
                                       {"name", "Hooked"},
                                       {"role", role},
                                       {"org", "Acme"},
                                       {"rights", {right}}});
  }
  for (const auto& [user, org, role] : {std::tuple{"erin", "Acme", "Hooked Writer"},
                                        {"fred", "Acme", "Hooked Reader"},
                                        {"gina", "Other", "Console Access Only"}}) {
    // The user's id is needed for the grants below. If another test has already stored an entry
    // under the same name, this one replaces it, and so does the token.
    users_[user] =
        c.Post("/__sim/users",
               {{"name", user}, {"password", "pw"}, {"org", org}, {"roles", {role}}})["id"];
    tokens_[user] = c.NewAccessToken(user, org);
  }

  // The first three creations must be refused and leave nothing behind, because the fourth creates
  // the type under the same id and expects 201.
  RunProbes(
      {
          {"a hook naming no behaviour", "admin",
           type_with({{"PostCreate", "urn:tarvex:behavior-interface:none:acme:hooked:1.0.0"}}),
           400},
          {"a hook naming another interface's behaviour", "admin",
           type_with({{"PreDelete", foreign}}), 400},
          {"a hook that is no text", "admin", type_with({{"PostCreate", 1}}), 400},
          {"hooks naming the type's behaviours", "admin",
           type_with({{"PostCreate", setup}, {"PreDelete", setup}}), 201},
      },
      Send);

  // The creation task runs the PostCreate hook before its result; a task rule still scripts it.
  auto create = [&](const std::string& name, const std::string& context = "") {
    Request r{"POST", kApi + "/entityTypes/" + type, {{"name", name}, {"entity", Json::object()}}};
    if (!context.empty()) r.headers["X-QUORIX-TARVEX-TENANT-CONTEXT"] = Context(context);
    return r;
  };
  // Answers the entity's id and its task. The id is read from the task's owner and is present even
  // when the hook fails.
  auto created = [&](const std::string& session, const std::string& name,
                     const std::string& context = "") {
    Answer a = Send(session, create(name, context));
    EXPECT_EQ(a.status, 202) << a.body.dump();
    std::string task = a.Header("Location").substr(a.Header("Location").rfind('/') + 1);
    return std::pair{c.Task(task)["owner"]["id"].get<std::string>(), task};
  };
  auto [in_acme, hooked_task] = created("admin", "in-acme", "Acme");
  // The control API shows the task without moving it on. The two reads that follow go through the
  // public route: the first still sees the hook running, the second the result.
  EXPECT_EQ(c.Task(hooked_task)["status"], "running");
  EXPECT_EQ(Must("admin", {"GET", "/api/task/" + hooked_task})["status"], "running");
  EXPECT_EQ(Must("admin", {"GET", "/api/task/" + hooked_task})["status"], "success");
  // A script with one error step replaces the normal course of a creation, so the next task ends
  // in error with no running step.
  c.Post("/__sim/rde/task-rules",
         {{"operation", "create"}, {"script", {{{"status", "error"}, {"error", "hook failed"}}}}});
  auto [failed, failed_task] = created("admin", "hook-fails", "Acme");
  EXPECT_EQ(c.Task(failed_task)["status"], "error");
  auto [in_system, system_task] = created("admin", "in-system");
  // Despite its name, this entity is granted to nobody. It serves as the counterexample that gina
  // must not be able to read.
  auto [readers, readers_task] = created("admin", "for-readers");

  auto grant = [](const std::string& id, const std::string& member,
                  const std::string& level = "ReadWrite") {
    return Request{"POST", kApi + "/entities/" + id + "/accessControls",
                   Json{{"grantType", "MembershipAccessControlGrant"},
                        {"accessLevelId", "urn:tarvex:accessLevel:" + level},
                        {"memberId", member}}};
  };
  auto resolve = [](const std::string& id) {
    return Request{"POST", kApi + "/entities/" + id + "/resolve"};
  };
  // The tag is read when the request is built, not when it is sent.
  auto remove = [](const std::string& id) {
    return Request{"DELETE", kApi + "/entities/" + id, nullptr, {{"If-Match", Etag(id)}}};
  };
  // The id of the global role. Users hold their organization's copy of it, so a grant to this id
  // also tests that the two are matched.
  std::string console_role = Must(
      "admin",
      {"GET", kApi + "/globalRoles?filter=" + Q("name==Console Access Only")})["values"][0]["id"];
  Must("admin", resolve(in_system));
  Must("admin", resolve(readers));
  // The order matters. Gina's grant has to succeed before its repetition can be refused and before
  // her read and resolve can pass, and alice's read depends on the grant to the global role. The
  // grants that name nobody come first and must leave no trace.
  RunProbes(
      {
          // Members.
          {"a grant to no user", "admin",
           grant(in_acme, "urn:tarvex:user:00000000-0000-4000-8000-000000000000"), 400},
          {"a grant to no role", "admin",
           grant(in_acme, "urn:tarvex:globalRole:00000000-0000-4000-8000-000000000000"), 400},
          {"a grant to an organization", "admin",
           grant(in_acme, "urn:tarvex:org:" + Context("Acme")), 400},
          {"a grant to a user", "admin", grant(in_acme, users_["gina"]), 201},
          {"the same grant twice", "admin", grant(in_acme, users_["gina"]), 400},
          {"a grant to a global role", "admin", grant(in_system, console_role, "ReadOnly"), 201},
          // Tenant writes: the type's Edit right, or owner, or a writing grantee.
          {"create with the type's Edit right", "erin", create("by-erin"), 202},
          {"create with the type's View right only", "fred", create("by-fred"), 403},
          {"resolve with the type's Edit right", "erin", resolve(in_acme), 200},
          {"grant with the type's Edit right", "erin", grant(in_acme, users_["fred"], "ReadOnly"),
           201},
          {"grant with the type's View right only", "fred",
           grant(in_acme, users_["erin"], "ReadOnly"), 403},
          {"delete with the type's View right only", "fred", remove(in_acme), 403},
          {"read with the type's View right", "fred", {"GET", kApi + "/entities/" + in_acme}, 200},
          // Visibility: the own organization's, and what is granted in any organization.
          {"another organization's entity granted to the user",
           "gina",
           {"GET", kApi + "/entities/" + in_acme},
           200},
          {"a writing grantee of another organization resolves", "gina", resolve(in_acme), 200},
          {"another organization's entity not granted",
           "gina",
           {"GET", kApi + "/entities/" + readers},
           403},
          {"granted to a role the user holds",
           "alice",
           {"GET", kApi + "/entities/" + in_system},
           200},
          {"a read-only grant writes nothing", "alice", resolve(in_system), 403},
          {"not granted to the user's role", "bob", {"GET", kApi + "/entities/" + in_system}, 403},
      },
      Send);
  Json listed = Must("gina", {"GET", kApi + "/entities/types/acme/hooked?pageSize=128"});
  // Granted to her, and to the global role she holds.
  std::multiset<std::string> names;
  for (const auto& v : listed["values"]) names.insert(v["name"].get<std::string>());
  // One entity reaches her by a grant to herself, the other by a grant to the role. The other two,
  // "hook-fails" and "for-readers", must not appear.
  EXPECT_EQ(names, (std::multiset<std::string>{"in-acme", "in-system"}));
  // Built in a table of its own so that the tag is read after the writes above. It also comes
  // last, since the earlier probes and the list need the entity.
  RunProbes({{"delete with the type's Edit right", "erin", remove(in_acme), 204}}, Send);
  (void)failed;
  (void)system_task;
  (void)readers_task;
}

}  // namespace
}  // namespace zandrel::sim
