// The whole life of an add-on made of the rights bundle, user and service account kinds (with
// roles): the binary against ostrane-sim, with runs killed (SIGKILL) while the server holds one of
// their requests, then run again; no secret the runs handle may reach their traces or the
// transaction log.
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "crypto/cipher.hpp"
#include "tests/e2e/kind_addon_env.hpp"

namespace zandrel::tests {
namespace {

// Version 1.0.0: a tenant role and a system role, a bundle published to the landing zone and the
// tenants, a landing-zone user holding the tenant role (named by the role's output) with a
// generated password, and a service account holding the system role. Version 1.1.0 renames the
// bundle and changes its rights, gives the user another full name and a new tenant role, moves
// the account's uri and ends with one more system role.
std::string AccessManifest(bool v11) {
  std::string bundle_name = v11 ? "Acme Rights 2" : "Acme Rights";
  std::string bundle_rights =
      v11 ? R"(["Catalog: Publish", "Disk: View"])" : R"(["Catalog: Publish"])";
  std::string out = std::string(v11 ? kUpgradesFrom10 : "") + R"(elements:
  - name: tenantrole
    type: role
    spec:
      name: Acme Operator
      rights: ["Catalog: Publish"]
  - name: sysrole
    type: role
    spec:
      name: Acme Robot
      systemScope: true
      rights: ["Catalog: Publish"]
)";
  if (v11) {
    out += R"(  - name: auditrole
    type: role
    spec:
      name: Acme Auditor
      rights: ["Disk: View"]
)";
  }
  out += R"(  - name: perms
    type: rights-bundle
    spec:
      name: )" +
         bundle_name + R"(
      description: Rights of the add-on
      rights: )" +
         bundle_rights + R"(
      publish:
        solutionLandingZone: true
        tenants: true
  - name: operator
    type: user
    spec:
      username: AcmeOps
      roleName: "{{ property `)" +
         std::string(v11 ? "auditrole" : "tenantrole") + R"(.name` }}"
      fullName: )" +
         (v11 ? "Acme Operations Team" : "Acme Operations") + R"(
  - name: robot
    type: service-account
    spec:
      name: Acme-Robot
      uri: https://acme.example/)" +
         (v11 ? "v2" : "v1") + R"(
      roleName: Acme Robot
      softwareVersion: "0"
)";
  if (v11) {
    out += R"(  - name: extras
    type: role
    spec:
      name: Acme Extra
      systemScope: true
      rights: ["Disk: View"]
)";
  }
  return out;
}

support::AddonFixtureOptions AccessAddon() {
  support::AddonFixtureOptions o;
  o.addon.manifest_extra = AccessManifest(false);
  return o;
}

const std::string kUsersPost = "/cloudapi/1\\.0\\.0/users";
const std::string kTokenPost = "/oauth/provider/token";

class AccessAddonTest : public ::testing::Test {
 protected:
  AccessAddonTest() : env_(AccessAddon()) { Prepare(env_); }
  ~AccessAddonTest() override {
    // The traces show the requests that carried the secrets.
    EXPECT_THAT(traces_, HasSubstr("/cloudapi/1.0.0/users"));
    EXPECT_THAT(traces_, HasSubstr("/oauth/provider/token"));
    ExpectNoSecretLeft(env_);
  }

  static void Prepare(KindAddonEnv& env) {
    for (const char* t : {"t1", "t2"}) env.control().Post("/__sim/orgs", {{"name", t}});
  }

  // Every run traces its HTTP traffic; the traces are kept for the secret check.
  ProcessResult Run(KindAddonEnv& env, const std::string& verb,
                    std::vector<std::string> more = {}) {
    more.push_back("--trace");
    ProcessResult r = env.Run(verb, std::move(more));
    traces_ += r.out + r.err;
    return r;
  }
  ProcessResult Run(const std::string& verb, std::vector<std::string> more = {}) {
    return Run(env_, verb, std::move(more));
  }

  // A property of the instance's bag, decrypted when secure; "" when absent.
  static std::string Property(KindAddonEnv& env, const std::string& key) {
    SimJson instance = env.Instance();
    if (instance.is_null() || !instance["properties"].contains(key)) return "";
    std::string stored = instance["properties"][key];
    const std::string secure = "secure@";
    if (stored.rfind(secure, 0) != 0) return stored;
    return SimJson::parse(crypto::NewCipher(kKey)->DecryptString(stored.substr(secure.size())))
        .get<std::string>();
  }

  // Collects every secret the server saw so far: passwords sent with new users, device codes
  // sent to the token endpoint, and the refresh token the instance holds.
  void CollectSecrets(KindAddonEnv& env) {
    for (const auto& post : env.control().Journal(0, kUsersPost, "POST")) {
      SimJson body = SimJson::parse(post["body"].get<std::string>(), nullptr, false);
      if (body.is_object() && body.contains("password")) secrets_.insert(body["password"]);
    }
    for (const auto& post : env.control().Journal(0, kTokenPost, "POST")) {
      std::string body = post["body"];
      auto at = body.find("device_code=");
      if (at == std::string::npos) continue;
      auto end = body.find('&', at);
      secrets_.insert(body.substr(at + 12, end == std::string::npos ? end : end - at - 12));
    }
    std::string token = Property(env, "robot.refreshToken");
    if (!token.empty()) secrets_.insert(token);
  }

  // The stored transaction-log entities.
  static std::string LogsText(KindAddonEnv& env) {
    std::string logs;
    for (const auto& e : env.Stored("solutions_add_on_saga")) logs += e.dump();
    return logs;
  }

  // No trace of the runs and no transaction-log entity holds one of the secrets.
  void ExpectNoSecretLeft(KindAddonEnv& env) {
    CollectSecrets(env);
    std::string logs = LogsText(env);
    EXPECT_FALSE(secrets_.empty());
    for (const auto& secret : secrets_) {
      ASSERT_GE(secret.size(), 8u);
      EXPECT_EQ(traces_.find(secret), std::string::npos) << "a run traced a secret";
      EXPECT_EQ(logs.find(secret), std::string::npos) << "a transaction log holds a secret";
    }
  }

  // What the server holds of the add-on, and what the instance records.
  static SimJson Summary(KindAddonEnv& env) {
    SimJson state = env.control().State();
    std::map<std::string, std::string> right_names;
    for (const auto& r : state["rights"]) right_names[r["id"]] = r["name"];
    SimJson out = {{"bundles", SimJson::array()}, {"accounts", SimJson::array()}};
    for (const auto& b : state["rightsBundles"]) {
      if (b["name"].get<std::string>().rfind("Acme", 0) != 0) continue;
      std::set<std::string> rights;
      for (const auto& id : b["rights"]) rights.insert(right_names[id]);
      out["bundles"].push_back({{"name", b["name"]},
                                {"description", b["description"]},
                                {"rights", rights},
                                {"tenants", b["tenants"]},
                                {"publishAll", b["publishAll"]}});
    }
    std::set<std::string> roles;
    for (const auto& r : state["roles"]) {
      if (r["name"].get<std::string>().rfind("Acme", 0) == 0) {
        roles.insert(r["name"].get<std::string>() + "@" + r["org"].get<std::string>());
      }
    }
    out["roles"] = roles;
    // The account's own user included.
    out["users"] = SimJson::object();
    for (const auto& u : state["users"]) {
      if (u["name"].get<std::string>().rfind("acme", 0) == 0) {
        out["users"][u["name"].get<std::string>()] = {{"org", u["org"]}, {"roles", u["roles"]}};
      }
    }
    for (const auto& a : state["serviceAccounts"]) {
      out["accounts"].push_back({{"name", a["name"]},
                                 {"uri", a["uri"]},
                                 {"role", a["role"]["name"]},
                                 {"status", a["status"]},
                                 {"pending", a["pendingDeviceCodes"]}});
    }
    out["records"] = SimJson(env.Records());
    out["status"] = env.Status();
    return out;
  }

  // The landing-zone user as the server's API shows it.
  static SimJson Operator(KindAddonEnv& env) {
    std::string token = env.control().NewAccessToken("admin");
    std::string org = env.control().OrgUuid(kLandingZone);
    SimJson found = env.control().ApiGet("/cloudapi/1.0.0/users?filter=username%3D%3Dacmeops",
                                         token, "urn:tarvex:org:" + org);
    if (found["values"].size() != 1) return SimJson();
    return found["values"][0];
  }

  // The user's password and the account's refresh token, as the instance holds them, log in.
  static void ExpectCredentialsLogIn(KindAddonEnv& env) {
    EXPECT_EQ(
        env.control().PasswordLogin("acmeops", kLandingZone, Property(env, "operator.password")),
        200);
    EXPECT_EQ(env.control().RefreshLogin(Property(env, "robot.refreshToken")), 200);
  }

  // What an uninterrupted creation with scope t1 leaves.
  static void ExpectCreated(const SimJson& summary) {
    EXPECT_EQ(summary["status"], "READY");
    EXPECT_EQ(summary["bundles"], SimJson::parse(R"([{"name": "Acme Rights",
        "description": "Rights of the add-on", "rights": ["Catalog: Publish"],
        "tenants": ["solutions", "t1"], "publishAll": false}])"));
    EXPECT_EQ(summary["roles"], SimJson::array({"Acme Operator@solutions", "Acme Robot@System"}));
    EXPECT_EQ(summary["users"], SimJson::parse(R"({
        "acme-robot": {"org": "System", "roles": ["Acme Robot"]},
        "acmeops": {"org": "solutions", "roles": ["Acme Operator"]}})"));
    EXPECT_EQ(summary["accounts"], SimJson::parse(R"([{"name": "acme-robot", "uri": "",
        "role": "Acme Robot", "status": "ACTIVE", "pending": 0}])"));
    EXPECT_EQ(summary["records"],
              SimJson::array({"Acme Operator own", "Acme Rights own", "Acme Robot own",
                              "acme-robot own", "acmeops own"}));
  }

  static void ExpectNothingLeft(KindAddonEnv& env) {
    SimJson summary = Summary(env);
    EXPECT_EQ(summary["bundles"], SimJson::array());
    EXPECT_EQ(summary["roles"], SimJson::array());
    EXPECT_EQ(summary["users"], SimJson::object());
    EXPECT_EQ(summary["accounts"], SimJson::array());
    EXPECT_TRUE(env.Instance().is_null());
  }

  KindAddonEnv env_;
  std::string traces_;
  std::set<std::string> secrets_;
};

void ToAccess11(KindAddonEnv& env) { env.fixture().addon().Rewrite("1.1.0", AccessManifest(true)); }

TEST_F(AccessAddonTest, CreatePublishUpgradeAndDeleteLeaveNothing) {
  ProcessResult r = Run("create", {"--scope", "t1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ExpectCreated(Summary(env_));
  ExpectCredentialsLogIn(env_);
  EXPECT_EQ(Operator(env_)["fullName"], "Acme Operations");
  EXPECT_EQ(Property(env_, "operator.username"), "acmeops");
  EXPECT_EQ(Property(env_, "perms.name"), "Acme Rights");
  // The client id is the account's.
  EXPECT_EQ("urn:tarvex:serviceAccount:" + Property(env_, "robot.clientId"),
            env_.control().State()["serviceAccounts"][0]["id"]);

  ProcessResult published = Run("publish", {"--scope", "t2"});
  ASSERT_EQ(published.exit_code, 0) << published.out << published.err;
  EXPECT_EQ(Summary(env_)["bundles"][0]["tenants"], SimJson::array({"solutions", "t2"}));

  ToAccess11(env_);
  ProcessResult up = Run("upgrade");
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  SimJson summary = Summary(env_);
  EXPECT_EQ(summary["status"], "READY");
  EXPECT_EQ(summary["bundles"], SimJson::parse(R"([{"name": "Acme Rights 2",
      "description": "Rights of the add-on", "rights": ["Catalog: Publish", "Disk: View"],
      "tenants": ["solutions", "t2"], "publishAll": false}])"));
  // The user keeps its role and gets the new one.
  EXPECT_EQ(summary["users"]["acmeops"]["roles"],
            SimJson::array({"Acme Operator", "Acme Auditor"}));
  EXPECT_EQ(Operator(env_)["fullName"], "Acme Operations Team");
  // The account's record changes, not its grant.
  EXPECT_EQ(summary["accounts"], SimJson::parse(R"([{"name": "acme-robot",
      "uri": "https://acme.example/v2", "role": "Acme Robot", "status": "ACTIVE", "pending": 0}])"));
  EXPECT_EQ(env_.control().Journal(0, "/oauth/provider/revoke.*").size(), 0u);
  ExpectCredentialsLogIn(env_);
  EXPECT_EQ(Property(env_, "perms.name"), "Acme Rights 2");
  EXPECT_EQ(
      summary["records"],
      SimJson::array({"Acme Auditor own", "Acme Extra own", "Acme Operator own",
                      "Acme Rights 2 own", "Acme Robot own", "acme-robot own", "acmeops own"}));
  CollectSecrets(env_);

  ProcessResult removed = Run("delete");
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  ExpectNothingLeft(env_);
}

TEST_F(AccessAddonTest, AFailedUpgradeRolledBackRestoresBundleUserAndAccount) {
  ProcessResult r = Run("create", {"--scope", "t1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson created = Summary(env_);
  ExpectCreated(created);
  SimJson user = Operator(env_);

  ToAccess11(env_);
  // The last element's role creation fails, after bundle, user and account were changed.
  env_.control().AddFault({{"method", "POST"},
                           {"path", "/cloudapi/1\\.0\\.0/roles"},
                           {"skip", 1},
                           {"count", 1},
                           {"status", 400}});
  ProcessResult up = Run("upgrade");
  ASSERT_NE(up.exit_code, 0) << up.out;
  SimJson failed = Summary(env_);
  EXPECT_EQ(failed["bundles"][0]["name"], "Acme Rights 2");
  EXPECT_EQ(failed["users"]["acmeops"]["roles"], SimJson::array({"Acme Operator", "Acme Auditor"}));
  EXPECT_EQ(failed["accounts"][0]["uri"], "https://acme.example/v2");
  ASSERT_THAT(LogsText(env_), HasSubstr("serviceAccount"));
  ExpectNoSecretLeft(env_);

  ProcessResult back = Run("rollback");
  ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
  EXPECT_EQ(Summary(env_), created);
  EXPECT_EQ(Operator(env_), user);
  ExpectCredentialsLogIn(env_);
  EXPECT_EQ(Property(env_, "perms.name"), "Acme Rights");

  env_.fixture().addon().Rewrite("1.0.0", AccessManifest(false));
  ProcessResult removed = Run("delete");
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  ExpectNothingLeft(env_);
}

TEST_F(AccessAddonTest, ALostUserRecordIsAdoptedWithANewPasswordAndDeleteRemovesIt) {
  KindAddonEnv reference(AccessAddon());
  Prepare(reference);
  ProcessResult r = Run(reference, "create", {"--scope", "t1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson expected = Summary(reference);
  ExpectCreated(expected);
  ExpectNoSecretLeft(reference);
  // How many saves of the instance come before the user's creation.
  int save = 0;
  for (const auto& e : reference.control().Journal()) {
    if (e["method"] == "POST" && e["path"] == "/cloudapi/1.0.0/users") break;
    if (e["method"] == "PUT" &&
        std::regex_match(e["path"].get<std::string>(), std::regex(kInstancePut))) {
      ++save;
    }
  }

  // The run dies while the server holds the save after the user's creation, which then fails:
  // the user exists, no record names it and its password is lost.
  ProcessResult killed;
  ASSERT_NO_FATAL_FAILURE(env_.CreateKilledAt({{"method", "PUT"},
                                               {"path", kInstancePut},
                                               {"skip", save},
                                               {"count", 1},
                                               {"hold", true},
                                               {"status", 400}},
                                              {"--scope", "t1", "--trace"}, &killed));
  traces_ += killed.out + killed.err;
  ASSERT_TRUE(env_.AwaitAnswered(kInstancePut));
  ASSERT_TRUE(Summary(env_)["users"].contains("acmeops"));
  EXPECT_EQ(env_.Records().count("acmeops own"), 0u);
  // The killed operation's log keeps the user's snapshot, without its password.
  ASSERT_THAT(LogsText(env_), HasSubstr("acmeops"));
  ExpectNoSecretLeft(env_);
  std::string lost = SimJson::parse(
      env_.control().Journal(0, kUsersPost, "POST")[0]["body"].get<std::string>())["password"];

  ProcessResult cancelled = Run("cancel");
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.out << cancelled.err;
  ProcessResult retried = Run("retry");
  ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  EXPECT_EQ(Summary(env_), expected);
  // One account, with a new password that logs in.
  EXPECT_NE(Property(env_, "operator.password"), lost);
  EXPECT_EQ(env_.control().PasswordLogin("acmeops", kLandingZone, lost), 401);
  ExpectCredentialsLogIn(env_);
  CollectSecrets(env_);
  secrets_.insert(lost);

  ProcessResult removed = Run("delete");
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  ExpectNothingLeft(env_);
}

TEST_F(AccessAddonTest, ARetryAfterAFailedExchangeAndExpiredCodesAuthorizesAgain) {
  env_.control().AddFault({{"method", "POST"},
                           {"path", kTokenPost},
                           {"count", 1},
                           {"status", 400},
                           {"body", {{"error", "temporarily_unavailable"}}}});
  ProcessResult r = Run("create", {"--scope", "t1"});
  ASSERT_NE(r.exit_code, 0) << r.out;
  EXPECT_EQ(env_.Instance()["status"], "FAILED");
  // The failed operation's log keeps the registration, not the code.
  ASSERT_THAT(LogsText(env_), HasSubstr("oauthClient"));
  ExpectNoSecretLeft(env_);
  env_.control().Post("/__sim/oauth/device-codes/expire", SimJson::object());

  ProcessResult retried = Run("retry");
  ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  ExpectCreated(Summary(env_));
  ExpectCredentialsLogIn(env_);
  // The stored code was refused as expired, and a new one was authorized and exchanged.
  std::vector<SimJson> exchanges;
  for (const auto& e : env_.control().Journal(0, kTokenPost, "POST")) {
    if (e["body"].get<std::string>().find("device_code=") != std::string::npos) {
      exchanges.push_back(e);
    }
  }
  ASSERT_EQ(exchanges.size(), 3u);
  EXPECT_EQ(exchanges[1]["status"], 400);
  EXPECT_EQ(exchanges[2]["status"], 200);
  EXPECT_NE(exchanges[1]["body"], exchanges[2]["body"]);
  EXPECT_EQ(env_.control().Journal(0, "/oauth/provider/register", "POST").size(), 1u);
}

TEST_F(AccessAddonTest, ARunKilledDuringTheGrantEndsAsAnUninterruptedOne) {
  // Killed while the server holds the approval of the account's device code; the server still
  // grants it.
  const std::string grant = "/cloudapi/1\\.0\\.0/deviceLookup/grant";
  ProcessResult killed;
  ASSERT_NO_FATAL_FAILURE(
      env_.CreateKilledAt({{"method", "POST"}, {"path", grant}, {"count", 1}, {"hold", true}},
                          {"--scope", "t1", "--trace"}, &killed));
  traces_ += killed.out + killed.err;
  ASSERT_TRUE(env_.AwaitAnswered(grant));
  ExpectNoSecretLeft(env_);

  ProcessResult cancelled = Run("cancel");
  ASSERT_EQ(cancelled.exit_code, 0) << cancelled.out << cancelled.err;
  ProcessResult retried = Run("retry");
  ASSERT_EQ(retried.exit_code, 0) << retried.out << retried.err;
  ExpectCreated(Summary(env_));
  ExpectCredentialsLogIn(env_);
  EXPECT_EQ(env_.control().Journal(0, "/oauth/provider/register", "POST").size(), 1u);
}

TEST_F(AccessAddonTest, ARetriedUpgradeKeepsItsFirstSnapshotsForTheRollback) {
  ProcessResult r = Run("create", {"--scope", "t1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  SimJson created = Summary(env_);
  SimJson user = Operator(env_);

  // The last element's role creation fails in the upgrade and again in its retry, which finds
  // bundle, user and account changed already.
  ToAccess11(env_);
  SimJson fault = {{"method", "POST"},
                   {"path", "/cloudapi/1\\.0\\.0/roles"},
                   {"skip", 1},
                   {"count", 1},
                   {"status", 400}};
  env_.control().AddFault(fault);
  ProcessResult up = Run("upgrade");
  ASSERT_NE(up.exit_code, 0) << up.out;
  env_.control().ClearFaults();
  fault["skip"] = 0;
  env_.control().AddFault(fault);
  ProcessResult again = Run("retry");
  ASSERT_NE(again.exit_code, 0) << again.out;
  EXPECT_EQ(Summary(env_)["bundles"][0]["name"], "Acme Rights 2");

  ProcessResult back = Run("rollback");
  ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
  EXPECT_EQ(Summary(env_), created);
  EXPECT_EQ(Operator(env_), user);
  ExpectCredentialsLogIn(env_);
}

}  // namespace
}  // namespace zandrel::tests
