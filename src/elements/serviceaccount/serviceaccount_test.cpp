// The service-account kind against the simulator, through the element dispatch over a real
// instance entity and transaction-log entry.
#include "elements/serviceaccount/serviceaccount.hpp"
#include "elements/elements.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "logging/logging.hpp"
#include "osn/oauth/oauth.hpp"
#include "osn/role/role.hpp"
#include "osn/serviceaccount/serviceaccount.hpp"
#include "tests/support/element_kind_fixture.hpp"

namespace zandrel::elements::serviceaccount {
namespace {

using json::Json;
using osn::serviceaccount::ServiceAccount;
using osn::testing::ErrorOf;
using ::testing::HasSubstr;
using ::testing::Not;

// RegisterAll runs before every lookup, so a test can run alone or in any order; this relies on
// repeated registration being harmless.
const Type& Kind() {
  RegisterAll();
  return *element::GetManifestType("service-account");
}

// Gives each test its own role and account name through a shared counter, so accounts left on the
// simulator by one test do not take the name of the next. The element is called "robot"
// throughout, which is why outputs are read under the prefix "robot.".
class ServiceAccountKindTest : public tests::support::ElementKindTest {
 protected:
  void SetUp() override {
    ElementKindTest::SetUp();
    ++counter_;
    role_ = NewSystemRole("Robot Operator " + std::to_string(counter_));
    name_ = "Acme-Robot-" + std::to_string(counter_);
  }

  // The reference is read after the creation because tests compare its id with the role id of the
  // account.
  osn::EntityReference NewSystemRole(const std::string& name) {
    osn::role::Role role;
    role.reference.name = name;
    osn::role::Create(*client_, role, "");
    return role.reference;
  }

  // The smallest spec the tests need: without softwareId a creation draws a random UUID, and
  // without uri an upgrade clears the account's uri.
  Json Spec() { return Json{{"name", name_}, {"roleName", role_.name}}; }

  // The version goes into the manifest, and that is what the handlers send as the software
  // version, whatever softwareVersion the spec holds.
  void Run(element::Operation op, const Json& spec, const std::string& version = "1.0.0") {
    RunElement(Kind(), op, ManifestOf("robot", "service-account", spec, version));
  }

  // Passes the name in mixed case although the account carries it in lower case, so the tests rely
  // on the lookup bridging the two.
  std::optional<ServiceAccount> Account() {
    return osn::serviceaccount::FindByName(*client_, name_, "");
  }
  // A missing output, a null one and one that is not text all read as "". Secrets come back in
  // plain form here, while the record itself holds their encrypted form.
  std::string Output(const std::string& key) {
    auto value = bag_->WithPrefix("robot.")->Get(key);
    return value && value->is_string() ? value->get<std::string>() : "";
  }
  // The user and role the refresh token logs in with, or the failure text.
  std::string LoginWith(const std::string& refresh_token) {
    // One string serves both outcomes: a login yields, for example, "acme-robot-3 as Robot
    // Operator 3", a refusal the error text, so a test can match either without a second helper.
    std::string out;
    std::string error = ErrorOf([&] {
      auto robot = client_->WithRefreshToken(refresh_token, "System");
      robot->LoadCurrentSession();
      auto session = robot->CurrentSessionOrFail();
      out = session->User().name + " as " + session->Role().name;
    });
    return error.empty() ? out : error;
  }
  // The path is a pattern, hence the escaped dots in the callers. The count covers requests since
  // the journal was last cleared.
  size_t Sent(const std::string& method, const std::string& path) {
    return Control().Journal(0, path, method).size();
  }
  // A refusal of the token endpoint with this OAuth error, `count` times.
  void RefuseExchange(const std::string& error, int count = 1) {
    // The error field of the body is what decides between authorizing once more and giving up.
    // After `count` refusals the endpoint answers normally again, which the retries in these tests
    // depend on.
    Control().AddFault(
        {{"method", "POST"},
         {"path", "/oauth/provider/token"},
         {"count", count},
         {"status", 400},
         {"body", {{"error", error}, {"error_description", "refused by the test"}}}});
  }

  osn::EntityReference role_;
  std::string name_;
  static inline int counter_ = 0;
};

TEST_F(ServiceAccountKindTest, OneCreateRegistersGrantsAndExchanges) {
  NewInstance();
  NewLogEntry("create/element/robot");
  // A role name with blanks makes the escaping visible: with the counter at 1, "Robot Operator 1
  // with blanks" must be sent as "Robot%20Operator%201%20with%20blanks".
  role_ = NewSystemRole("Robot Operator " + std::to_string(counter_) + " with blanks");
  // Cleared after the role was created, so that the checks below see just the requests of the
  // creation.
  Control().ClearJournal();
  Run(element::Operation::kCreate, Spec(), "2.3.4");

  auto account = Account();
  ASSERT_TRUE(account);
  EXPECT_EQ(account->name, "acme-robot-" + std::to_string(counter_));
  EXPECT_EQ(account->status, "ACTIVE");
  EXPECT_EQ(account->role.id, role_.id);
  EXPECT_EQ(account->software_version, "2.3.4");
  EXPECT_EQ(account->software_id.size(), 36u);  // a random UUID
  EXPECT_EQ(account->organization.name, "System");

  // The registration as sent: the name as written, the role's name escaped in the scope.
  auto reg = Control().Journal(0, "/oauth/provider/register", "POST");
  ASSERT_EQ(reg.size(), 1u);
  Json sent = Json::parse(reg[0]["body"].get<std::string>());
  EXPECT_EQ(sent["client_name"], name_);
  EXPECT_EQ(sent["scope"],
            "urn:tarvex:role:Robot%20Operator%20" + std::to_string(counter_) + "%20with%20blanks");
  EXPECT_EQ(sent["software_version"], "2.3.4");
  // This snapshot is written before the registration is sent; a retry uses it to recognize the
  // account as its own.
  EXPECT_EQ(StoredLogData()["oauthClient"]["client_name"], name_);

  // Outputs: the client id in plain form (saved with the resource record), the device code and
  // refresh token encrypted (in the record the engine saves after the step).
  instance::Instance stored = StoredInstance();
  EXPECT_EQ(stored.properties->at("robot.clientId"), Json(osn::LastUuid(account->id)));
  for (const char* key : {"robot.deviceCode", "robot.refreshToken"}) {
    ASSERT_TRUE(record_->properties->count(key)) << key;
    // rfind with position 0 matches at the very start or not at all, so this tests for the prefix
    // "secure@".
    EXPECT_EQ(record_->properties->at(key).get<std::string>().rfind("secure@", 0), 0u) << key;
  }
  ASSERT_EQ(stored.resources.size(), 1u);
  EXPECT_EQ(stored.resources[0]->ref, account->id);
  EXPECT_EQ(LoginWith(Output("refreshToken")), account->name + " as " + role_.name);

  // No secret reached the transaction data.
  std::string data = StoredLogData().dump();
  // If the output were missing, the empty string would be found in any text and the check would
  // fail, so a lost secret cannot pass unnoticed.
  EXPECT_THAT(data, Not(HasSubstr(Output("refreshToken"))));
  EXPECT_THAT(data, Not(HasSubstr(Output("deviceCode"))));

  // Every call was made without an organization context.
  for (const auto& r : Control().Journal(0, "/(cloudapi|oauth)/.*")) {
    if (std::string(r["path"]).find("/entities") != std::string::npos) continue;
    EXPECT_FALSE(r["headers"].contains("x-quorix-tarvex-tenant-context")) << r["path"];
  }

  // Another instance finds the name taken.
  NewInstance();
  NewLogEntry("create/element/robot");
  EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kCreate, Spec()); }),
            "service account acme-robot-" + std::to_string(counter_) + " already exist");
}

TEST_F(ServiceAccountKindTest, CreateRefusesAnUnknownRoleAndABrokenSnapshot) {
  NewInstance();
  NewLogEntry("create/element/robot");
  Json spec = {{"name", name_}, {"roleName", "No Such Role"}};
  EXPECT_EQ(ErrorOf([&] { Run(element::Operation::kCreate, spec); }),
            "role 'No Such Role' does not exist");
  // An array cannot decode as a client. The snapshot is read ahead of the account lookup, so the
  // run must stop with no POST sent and no account made.
  log_->SetData(Json{{"oauthClient", Json::array({1, 2})}});
  Control().ClearJournal();
  EXPECT_THAT(ErrorOf([&] { Run(element::Operation::kCreate, Spec()); }),
              HasSubstr("transaction data 'oauthClient'"));
  EXPECT_EQ(Sent("POST", ".*"), 0u);
  EXPECT_FALSE(Account());
}

TEST_F(ServiceAccountKindTest, ActiveAccountWithoutADeviceCodeIsAuthorizedAgain) {
  NewInstance();
  NewLogEntry("create/element/robot");
  Run(element::Operation::kCreate, Spec());
  std::string first_token = Output("refreshToken");
  // Imitates a run whose device code was lost: the account is ACTIVE but nothing stored shows who
  // approved it, so the handler must revoke and start a new grant.
  bag_->WithPrefix("robot.")->Set("deviceCode", nullptr);

  Control().ClearJournal();
  // The same log entry still holds the registration snapshot, so the account is adopted instead of
  // reported as existing. The old refresh token is still stored, but a fresh grant forces a new
  // exchange anyway.
  Run(element::Operation::kCreate, Spec());  // the retry adopts the account
  EXPECT_EQ(Sent("POST", "/cloudapi/1\\.0\\.0/serviceAccounts/.*/revoke"), 1u);
  EXPECT_EQ(Sent("POST", "/oauth/provider/register"), 0u);
  EXPECT_EQ(Account()->status, "ACTIVE");
  EXPECT_FALSE(Output("deviceCode").empty());
  std::string second_token = Output("refreshToken");
  EXPECT_NE(second_token, first_token);
  // The revoke ended the first token, which is why keeping it after a new grant would leave the
  // add-on unable to log in.
  EXPECT_THAT(LoginWith(first_token), HasSubstr("invalid_grant"));
  EXPECT_THAT(LoginWith(second_token), HasSubstr(" as " + role_.name));
  EXPECT_EQ(StoredInstance().resources.size(), 1u);
}

TEST_F(ServiceAccountKindTest, RetryAfterAFailedExchangeRedeemsTheStoredCode) {
  NewInstance();
  NewLogEntry("create/element/robot");
  // "slow_down" is neither of the two errors that lead to a new authorization, so it is rethrown.
  // The device code was stored before the approval and the exchange, and therefore survives the
  // failure.
  RefuseExchange("slow_down");
  EXPECT_THAT(ErrorOf([&] { Run(element::Operation::kCreate, Spec()); }), HasSubstr("slow_down"));
  EXPECT_EQ(Account()->status, "GRANTED");
  std::string code = Output("deviceCode");
  ASSERT_FALSE(code.empty());

  Control().ClearJournal();
  Run(element::Operation::kCreate, Spec());
  EXPECT_EQ(Sent("POST", "/oauth/provider/device_authorization"), 0u);  // the stored code served
  EXPECT_EQ(Output("deviceCode"), code);
  EXPECT_THAT(LoginWith(Output("refreshToken")), HasSubstr(" as " + role_.name));
}

TEST_F(ServiceAccountKindTest, AnExpiredOrRedeemedCodeIsAuthorizedOnceMore) {
  // Both ways leave a stored code that can no longer be exchanged. The name carries the way, since
  // a second new instance could not create an account under a name already taken.
  for (const std::string way : {"expired", "redeemed"}) {
    SCOPED_TRACE(way);
    name_ = "Acme-Robot-" + std::to_string(counter_) + "-" + way;
    NewInstance();
    NewLogEntry("create/element/robot");
    // This refusal ends the first run after the grant, leaving an approved code that has not been
    // redeemed and no refresh token.
    RefuseExchange("temporarily_unavailable");
    EXPECT_THAT(ErrorOf([&] { Run(element::Operation::kCreate, Spec()); }),
                HasSubstr("temporarily_unavailable"));
    std::string stale = Output("deviceCode");
    if (way == "expired") {
      Control().Post("/__sim/oauth/device-codes/expire", Json::object());
    } else {
      // The server carried the exchange out but its answer was lost.
      osn::oauth::RetrieveTokenByDeviceCode(*client_, Output("clientId"), stale);
    }
    Control().ClearJournal();
    Run(element::Operation::kCreate, Spec());
    EXPECT_EQ(Sent("POST", "/cloudapi/1\\.0\\.0/serviceAccounts/.*/revoke"), 1u);
    EXPECT_EQ(Sent("POST", "/oauth/provider/device_authorization"), 1u);
    // One request fails with the stale code and the other succeeds with the new one. A count of 1
    // would mean the stored code was never tried.
    EXPECT_EQ(Sent("POST", "/oauth/provider/token"), 2u);
    EXPECT_NE(Output("deviceCode"), stale);
    EXPECT_THAT(LoginWith(Output("refreshToken")), HasSubstr(" as " + role_.name));
    EXPECT_EQ(Account()->status, "ACTIVE");
  }
}

TEST_F(ServiceAccountKindTest, ASecondRefusalEndsTheOperation) {
  NewInstance();
  NewLogEntry("create/element/robot");
  // Two refusals use up both exchanges of a run: the first is caught and leads to a revoke and a
  // new code, the second happens outside the try block and ends the operation.
  RefuseExchange("expired_token", 2);
  EXPECT_THAT(ErrorOf([&] { Run(element::Operation::kCreate, Spec()); }),
              HasSubstr("expired_token"));
  EXPECT_EQ(Sent("POST", "/cloudapi/1\\.0\\.0/serviceAccounts/.*/revoke"), 1u);
  EXPECT_EQ(Sent("POST", "/oauth/provider/token"), 2u);
  EXPECT_TRUE(Output("refreshToken").empty());
  // A later retry completes with the code it stored.
  Run(element::Operation::kCreate, Spec());
  EXPECT_THAT(LoginWith(Output("refreshToken")), HasSubstr(" as " + role_.name));
}

TEST_F(ServiceAccountKindTest, UpgradeChangesTheRecordOfAnActiveAccountNotItsGrant) {
  NewInstance();
  NewLogEntry("create/element/robot");
  // The uri is the upgrade's to apply: the registration leaves it empty.
  Json spec = Spec();
  spec["uri"] = "https://vendor.example/one";
  spec["softwareId"] = "11111111-2222-4333-8444-555555555555";
  Run(element::Operation::kCreate, spec);
  std::string token = Output("refreshToken");
  // Taken before the upgrade as the reference for the fields that must stay and for the empty uri.
  ServiceAccount before = *Account();

  osn::EntityReference other = NewSystemRole("Robot Auditor " + std::to_string(counter_));
  NewLogEntry("upgrade/element/robot");
  Json next = {{"name", name_},
               {"roleName", other.name},
               {"uri", "https://vendor.example/two"},
               {"softwareVersion", "9.9.9"}};
  Control().ClearJournal();
  Run(element::Operation::kUpgrade, next, "1.1.0");
  ServiceAccount after = *Account();
  EXPECT_EQ(after.uri, "https://vendor.example/two");
  EXPECT_EQ(after.role.id, other.id);
  EXPECT_EQ(after.software_version, "1.1.0");        // the add-on's, not the spec's
  EXPECT_EQ(after.software_id, before.software_id);  // an empty spec value leaves it alone
  // An ACTIVE account returns before the grant step, so changing its role or uri costs neither a
  // new code nor a new token.
  EXPECT_EQ(Sent("POST", "/oauth/.*"), 0u);
  EXPECT_EQ(Sent("POST", "/cloudapi/1\\.0\\.0/serviceAccounts/.*/revoke"), 0u);
  EXPECT_EQ(Output("refreshToken"), token);
  EXPECT_EQ(before.uri, "");
  EXPECT_EQ(StoredLogData()["serviceAccount"]["uri"], "");
  EXPECT_EQ(StoredLogData()["serviceAccount"]["role"]["id"], role_.id);

  // A retried upgrade keeps its first snapshot; the rollback restores it.
  Run(element::Operation::kUpgrade, next, "1.1.0");
  // By the second run the account already has the other role. Writing the snapshot again would
  // store that role, and the rollback would then restore the upgraded state.
  EXPECT_EQ(StoredLogData()["serviceAccount"]["role"]["id"], role_.id);
  Run(element::Operation::kRollbackUpgrade, next, "1.1.0");
  ServiceAccount restored = *Account();
  EXPECT_EQ(restored.uri, "");
  EXPECT_EQ(restored.role.id, role_.id);
  EXPECT_EQ(restored.software_version, "1.0.0");
  EXPECT_EQ(Output("clientId"), osn::LastUuid(restored.id));

  // An account that is not active gets its grant and token again.
  osn::serviceaccount::Revoke(*client_, restored.id, "");
  NewLogEntry("upgrade2/element/robot");
  Run(element::Operation::kUpgrade, next, "1.1.0");
  EXPECT_EQ(Account()->status, "ACTIVE");
  EXPECT_NE(Output("refreshToken"), token);
  EXPECT_THAT(LoginWith(Output("refreshToken")), HasSubstr(" as " + other.name));
}

TEST_F(ServiceAccountKindTest, RollbackOfASnapshotWithoutIdFailsNamingTheAccount) {
  NewInstance();
  NewLogEntry("upgrade/element/robot");
  // The name is filled in but the id is empty, so the error can name the account while the lookup
  // by id is never attempted; the GET count below confirms that.
  log_->SetData(Json{{"serviceAccount", {{"name", "vanished-robot"}, {"id", ""}}}});
  Control().ClearJournal();
  EXPECT_THAT(ErrorOf([&] { Run(element::Operation::kRollbackUpgrade, Spec()); }),
              HasSubstr("service account 'vanished-robot'"));
  EXPECT_EQ(Sent("GET", "/cloudapi/1\\.0\\.0/serviceAccounts"), 0u);
}

// An upgrade that found no record of the element registered the account: there is no earlier
// state, so its rollback removes what the upgrade made, with the record, and runs again
// harmlessly. The registration snapshot tells, also after a retried upgrade snapshotted the
// account it had made.
TEST_F(ServiceAccountKindTest, RollbackRemovesTheAccountTheUpgradeCreated) {
  // The states in which a failed upgrade can leave the account and its record. The number of the
  // state becomes part of the account name, keeping the rounds apart.
  enum class Left { kRecorded, kRetried, kUnrecorded, kGone, kNeverMade };
  const std::vector<std::pair<const char*, Left>> cases = {
      {"recorded", Left::kRecorded},
      {"recorded and upgraded again after a failed exchange", Left::kRetried},
      {"run stopped between the registration and the record", Left::kUnrecorded},
      {"deleted by someone meanwhile", Left::kGone},
      {"registration refused", Left::kNeverMade},
  };
  for (const auto& [what, left] : cases) {
    SCOPED_TRACE(what);
    name_ = "Acme-Robot-" + std::to_string(counter_) + "-" + std::to_string(static_cast<int>(left));
    NewInstance();
    NewLogEntry("upgrade/element/robot");
    // The registration snapshot is stored before the request is sent, so it exists even though the
    // server refused. The rollback then finds no account of that name and must end quietly.
    if (left == Left::kNeverMade) {
      Control().AddFault(
          {{"method", "POST"}, {"path", "/oauth/provider/register"}, {"status", 400}});
      EXPECT_THAT(ErrorOf([&] { Run(element::Operation::kUpgrade, Spec(), "1.1.0"); }),
                  HasSubstr("400"));
      Control().ClearFaults();
      ASSERT_FALSE(Account());
    } else {
      // The first upgrade registers and records the account, then fails at the exchange. The next
      // one finds the record and takes the update path, so the log holds both snapshots and the
      // registration one must win.
      if (left == Left::kRetried) {
        RefuseExchange("slow_down");
        EXPECT_THAT(ErrorOf([&] { Run(element::Operation::kUpgrade, Spec(), "1.1.0"); }),
                    HasSubstr("slow_down"));
      }
      Run(element::Operation::kUpgrade, Spec(), "1.1.0");  // no record: it registers one
      ASSERT_TRUE(Account());
      const std::string id = Account()->id;
      ASSERT_EQ(StoredInstance().resources.size(), 1u);
      if (left == Left::kRetried) {
        ASSERT_EQ(StoredLogData()["serviceAccount"]["id"], id);
      }
      // Dropping the record while the account stays leaves the rollback just the registered name
      // to go by: it looks the account up, records it again and then deletes it.
      if (left == Left::kUnrecorded) {
        ContextFor("robot", ManifestOf("robot", "service-account", Spec())).RemoveResource(id);
      }
      // Here the record stays but names a missing account; the rollback skips the deletion and
      // still has to drop the record.
      if (left == Left::kGone) osn::serviceaccount::Delete(*client_, id, "");
    }
    Control().ClearJournal();
    Run(element::Operation::kRollbackUpgrade, Spec(), "1.1.0");
    EXPECT_FALSE(Account());
    EXPECT_TRUE(StoredInstance().resources.empty());
    // A DELETE is expected where the account still exists when the rollback starts, which holds
    // for the recorded, retried and unrecorded states.
    const bool present = left != Left::kGone && left != Left::kNeverMade;
    EXPECT_EQ(Sent("DELETE", "/cloudapi/1\\.0\\.0/serviceAccounts/.*"), present ? 1u : 0u);
    EXPECT_EQ(Sent("POST", ".*"), 0u);

    // Run again (a rollback stopped after this step): nothing is left to remove.
    Control().ClearJournal();
    Run(element::Operation::kRollbackUpgrade, Spec(), "1.1.0");
    EXPECT_EQ(Sent("DELETE", ".*"), 0u);
  }
}

TEST_F(ServiceAccountKindTest, UpgradeAppliesAGivenSoftwareIdAndRollbackRestoresIt) {
  NewInstance();
  NewLogEntry("create/element/robot");
  Run(element::Operation::kCreate, Spec());
  // The random UUID drawn at creation, since the spec gives no software id; the rollback has to
  // bring back exactly this value.
  const std::string registered = Account()->software_id;

  NewLogEntry("upgrade/element/robot");
  Json next = Spec();
  next["softwareId"] = "11111111-2222-4333-8444-555555555555";
  Run(element::Operation::kUpgrade, next, "1.1.0");
  EXPECT_EQ(Account()->software_id, "11111111-2222-4333-8444-555555555555");
  Run(element::Operation::kRollbackUpgrade, next, "1.1.0");
  EXPECT_EQ(Account()->software_id, registered);

  // The server keeps the software id the registration required.
  ServiceAccount emptied = *Account();
  // Shows why an upgrade passes over an empty software id in the spec: copying it to the account
  // would have the whole update refused.
  emptied.software_id.clear();
  EXPECT_THAT(ErrorOf([&] { osn::serviceaccount::Update(*client_, emptied, ""); }),
              HasSubstr("softwareId must not be empty"));
  EXPECT_EQ(Account()->software_id, registered);
}

TEST_F(ServiceAccountKindTest, RemoveDeletesAndSkipsGoneAccounts) {
  NewInstance();
  NewLogEntry("create/element/robot");
  Run(element::Operation::kCreate, Spec());
  // Adds a second record whose account does not exist on the server. Removal must drop this record
  // too without sending a DELETE for it, hence one DELETE and no records left.
  instance::NewResourceStore(record_, {})
      ->Add("urn:tarvex:serviceAccount:00000000-0000-4000-8000-000000000000", "gone", "robot",
            "admin", false);
  NewLogEntry("delete/element/robot");
  Control().ClearJournal();
  Run(element::Operation::kRemove, Spec());
  EXPECT_FALSE(Account());
  EXPECT_EQ(Sent("DELETE", "/cloudapi/1\\.0\\.0/serviceAccounts/.*"), 1u);
  EXPECT_TRUE(StoredInstance().resources.empty());
  // The outputs stay.
  EXPECT_FALSE(Output("clientId").empty());
}

TEST_F(ServiceAccountKindTest, SecretsReachNoLogLine) {
  std::ostringstream out;
  logging::Configuration config;
  config.level = logging::LogLevel::kTrace;
  // Both outputs go to the same buffer at trace level, so the most detailed lines are searched as
  // well.
  config.out = &out;
  config.err = &out;
  logging::Configure(config);
  NewInstance();
  NewLogEntry("create/element/robot");
  // The refusal sends the run through the revoke, the second grant and the second exchange, so
  // their log lines are covered too.
  RefuseExchange("invalid_grant");  // through the path that authorizes once more
  Run(element::Operation::kCreate, Spec());
  // Logging is reset before the local stream goes out of scope, because the configuration holds a
  // pointer to it.
  logging::Configure(logging::Configuration{});
  ASSERT_FALSE(Output("refreshToken").empty());
  EXPECT_THAT(out.str(), HasSubstr("HTTP request"));  // trace lines were written
  EXPECT_THAT(out.str(), Not(HasSubstr(Output("refreshToken"))));
  EXPECT_THAT(out.str(), Not(HasSubstr(Output("deviceCode"))));
  EXPECT_THAT(StoredLogData().dump(), Not(HasSubstr(Output("deviceCode"))));
}

}  // namespace
}  // namespace zandrel::elements::serviceaccount
