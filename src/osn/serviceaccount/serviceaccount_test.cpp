/*
 * Runs the service account operations together with the OAuth device flow against a simulated
 * server. Most tests register a client, find the account made for it, and take it through request,
 * grant, redemption and revocation, checking the status or the refusal at each step. The request
 * journal shows what was sent, while settings and injected answers create expiry and misleading
 * replies. One test needs no server and checks the status rule alone.
 */
#include "osn/serviceaccount/serviceaccount.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osn/client_test_fixture.hpp"
#include "osn/oauth/oauth.hpp"
#include "osn/role/role.hpp"
#include "progress/progress.hpp"

namespace zandrel::osn::serviceaccount {
namespace {

using osn::testing::ErrorOf;
using ::testing::HasSubstr;

class ServiceAccountTest : public osn::testing::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Deleting an account shows a tracker while it waits, so progress output is silenced for the
    // tests.
    progress::SetSilent(true);
  }
  // Registers an OAuth client named `name` and answers the service account made for it.
  ServiceAccount Register(Client& admin, const std::string& name) {
    oauth::Client registration;
    registration.client_name = name;
    registration.software_id = "a3b1c2d4-0000-4000-8000-00000000beef";
    registration.software_version = "1.2.0";
    registration.client_uri = "https://vendor.example/addon";
    oauth::RegisterClient(admin, registration);
    // A UUID in text form has 36 characters: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(registration.client_id.size(), 36u);
    auto account = FindByName(admin, name, "");
    EXPECT_TRUE(account.has_value());
    // The UUID that ends the account's id is the OAuth client id, which is why the tests below
    // derive client_id from account.id.
    EXPECT_EQ(LastUuid(account->id), registration.client_id);
    return *account;
  }
};

// Follows one account through its whole life: CREATED, REQUESTED once a code is asked for, GRANTED
// once the user code is approved, ACTIVE once the device code is redeemed, and CREATED again after
// Revoke. The order matters, because each step uses the codes or the token from the one before.
TEST_F(ServiceAccountTest, DeviceFlowEndsWithARefreshTokenThatLogsIn) {
  auto admin = Connect();
  // The mixed-case name shows both that the account is stored in lower case and that the lookup
  // still finds it.
  ServiceAccount account = Register(*admin, "Acme-Addon-Robot");
  EXPECT_EQ(account.name, "acme-addon-robot");
  EXPECT_EQ(account.status, "CREATED");
  EXPECT_EQ(account.software_version, "1.2.0");
  auto find = Requests("GET", "/cloudapi/1\\.0\\.0/serviceAccounts").back();
  EXPECT_EQ(find["query"], "filter=name%3D%3Dacme-addon-robot");  // in lower case

  // The role is set before the authorization, so that the session opened later with the refresh
  // token can be checked against it.
  account.role = role::FindGlobalByName(*admin, "Organization Administrator")->reference;
  Update(*admin, account, "");
  // Update decoded the server's answer into `account`, so this reads the role as the server
  // returned it.
  EXPECT_EQ(account.role.name, "Organization Administrator");

  const std::string client_id = LastUuid(account.id);
  oauth::DeviceAuthorization authorization = oauth::RequestDeviceAuthorization(*admin, client_id);
  EXPECT_FALSE(authorization.device_code.empty());
  EXPECT_FALSE(authorization.user_code.empty());
  EXPECT_GT(authorization.expires_in, 0);
  EXPECT_EQ(Get(*admin, account.id, "").status, "REQUESTED");
  auto request = Requests("POST", "/oauth/provider/device_authorization").back();
  EXPECT_EQ(request["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(request["headers"]["accept"], "application/json");
  EXPECT_EQ(request["body"], "client_id=" + client_id);

  // Not approved yet: the server refuses the device code.
  EXPECT_THAT(ErrorOf([&] {
                oauth::RetrieveTokenByDeviceCode(*admin, client_id, authorization.device_code);
              }),
              HasSubstr("authorization_pending"));

  oauth::GrantDevice(*admin, authorization.user_code);
  EXPECT_EQ(Get(*admin, account.id, "").status, "GRANTED");
  auto grant = Requests("POST", "/cloudapi/1\\.0\\.0/deviceLookup/grant").back();
  EXPECT_EQ(json::Json::parse(grant["body"].get<std::string>()),
            (json::Json{{"userCode", authorization.user_code}}));

  // Another client cannot redeem the code.
  EXPECT_THAT(ErrorOf([&] {
                oauth::RetrieveTokenByDeviceCode(*admin, "00000000-0000-4000-8000-000000000000",
                                                 authorization.device_code);
              }),
              HasSubstr("invalid_grant"));
  // The refused attempts above also posted to the token endpoint; clearing the journal leaves only
  // the successful exchange to inspect.
  Control().ClearJournal();
  oauth::Token token =
      oauth::RetrieveTokenByDeviceCode(*admin, client_id, authorization.device_code);
  EXPECT_FALSE(token.refresh_token.empty());
  EXPECT_EQ(token.token_type, "Bearer");
  auto exchange = Requests("POST", "/oauth/provider/token").back();
  // The client is logged in as an administrator, yet the exchange must not carry that login: the
  // client id and device code alone identify the caller.
  EXPECT_FALSE(exchange["headers"].contains("authorization"));
  // The form body is compared as text, so field order and escaping count too; each colon of the
  // grant type appears as %3A.
  EXPECT_EQ(exchange["body"],
            "client_id=" + client_id + "&device_code=" + QueryEscape(authorization.device_code) +
                "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  // The local copy still has the status from before the grant, so the account is read again.
  account = Get(*admin, account.id, "");
  EXPECT_EQ(account.status, "ACTIVE");
  EXPECT_TRUE(account.IsActiveOrGranted());
  // A device code is redeemed once.
  EXPECT_THAT(ErrorOf([&] {
                oauth::RetrieveTokenByDeviceCode(*admin, client_id, authorization.device_code);
              }),
              HasSubstr("invalid_grant"));

  // The refresh token logs in as the service account, in its role.
  auto robot = admin->WithRefreshToken(token.refresh_token, "System");
  robot->LoadCurrentSession();
  auto session = robot->CurrentSessionOrFail();
  EXPECT_EQ(session->User().name, "acme-addon-robot");
  EXPECT_EQ(session->Role().name, "Organization Administrator");
  EXPECT_EQ(session->Role().id, account.role.id);

  // Revoked, the account may be authorized again and its refresh token no longer logs in.
  Revoke(*admin, account.id, "");
  EXPECT_EQ(Get(*admin, account.id, "").status, "CREATED");
  EXPECT_FALSE(Get(*admin, account.id, "").IsActiveOrGranted());
  // The error comes from WithRefreshToken itself, without a session being loaded.
  EXPECT_THAT(ErrorOf([&] { admin->WithRefreshToken(token.refresh_token, "System"); }),
              HasSubstr("invalid_grant"));
  EXPECT_NO_THROW(oauth::RequestDeviceAuthorization(*admin, client_id));
}

// The grant alone blocks a new request: the device code is never redeemed here, so the account is
// GRANTED and not yet ACTIVE when the second request is refused.
TEST_F(ServiceAccountTest, AnAuthorizedAccountMustBeRevokedBeforeAskingAgain) {
  auto admin = Connect();
  ServiceAccount account = Register(*admin, "granted-robot");
  const std::string client_id = LastUuid(account.id);
  auto authorization = oauth::RequestDeviceAuthorization(*admin, client_id);
  oauth::GrantDevice(*admin, authorization.user_code);
  EXPECT_THAT(ErrorOf([&] { oauth::RequestDeviceAuthorization(*admin, client_id); }),
              HasSubstr("already authorized"));
  // A user code is approved once.
  EXPECT_THAT(ErrorOf([&] { oauth::GrantDevice(*admin, authorization.user_code); }),
              HasSubstr("user code is not valid"));
  Revoke(*admin, account.id, "");
  EXPECT_NO_THROW(oauth::RequestDeviceAuthorization(*admin, client_id));
}

TEST_F(ServiceAccountTest, DeleteWaitsForTheTask) {
  auto admin = Connect();
  ServiceAccount account = Register(*admin, "short-lived-robot");
  EXPECT_EQ(FindById(*admin, account.id, "")->name, "short-lived-robot");
  // Clears the requests made so far, so the count below covers only the deletion.
  Control().ClearJournal();
  Delete(*admin, account.id, "");
  // Two or more reads mean that the wait went on after the first answer about the task.
  EXPECT_GE(Count("GET", "/api/task/.*"), 2u);  // followed to its end
  EXPECT_FALSE(FindByName(*admin, "short-lived-robot", ""));
  EXPECT_FALSE(FindById(*admin, account.id, ""));
  // Get raises an error for an account that is gone, where the two lookups answer none.
  EXPECT_THAT(ErrorOf([&] { Get(*admin, account.id, ""); }), HasSubstr("404"));
}

// Checks that a scope holding a role URN gives the new account that role, and that the role
// reaches the session opened with its token. The part after the last colon is the escaped role
// name, so "Robot%20Operator" names "Robot Operator".
TEST_F(ServiceAccountTest, RegistrationScopeNamesTheRole) {
  auto admin = Connect();
  role::Role operators;
  // This role must exist before the first case is registered, since a scope naming an unknown role
  // is refused.
  operators.reference.name = "Robot Operator";
  role::Create(*admin, operators, "");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"urn:tarvex:role:Robot%20Operator", "Robot Operator"},  // a system role, escaped
      {"urn:tarvex:role:System%20Administrator", "System Administrator"},
      {"urn:tarvex:role:Organization%20Administrator", "Organization Administrator"},  // global
  };
  int n = 0;
  for (const auto& [scope, role_name] : cases) {
    oauth::Client registration;
    // The counter gives each case its own name, from scoped-robot-1 to scoped-robot-3, so a lookup
    // cannot find the account of an earlier case.
    registration.client_name = "scoped-robot-" + std::to_string(++n);
    registration.software_id = "a3b1c2d4-0000-4000-8000-00000000beef";
    registration.scope = scope;
    oauth::RegisterClient(*admin, registration);
    auto account = FindByName(*admin, registration.client_name, "");
    // Stops the test when no account is found, because the next lines dereference it.
    ASSERT_TRUE(account) << scope;
    EXPECT_EQ(account->role.name, role_name) << scope;
    // The account's tokens carry the role.
    const std::string client_id = registration.client_id;
    auto authorization = oauth::RequestDeviceAuthorization(*admin, client_id);
    oauth::GrantDevice(*admin, authorization.user_code);
    auto token = oauth::RetrieveTokenByDeviceCode(*admin, client_id, authorization.device_code);
    auto robot = admin->WithRefreshToken(token.refresh_token, "System");
    robot->LoadCurrentSession();
    EXPECT_EQ(robot->CurrentSessionOrFail()->Role().name, role_name) << scope;
    Delete(*admin, account->id, "");
  }
  // The first scope has the right form but names no existing role; the second is not a role URN.
  // Both registrations must fail and leave no account behind, which also lets the two rounds share
  // one name.
  for (const std::string scope : {"urn:tarvex:role:No%20Such%20Role", "openid"}) {
    oauth::Client registration;
    registration.client_name = "unscoped-robot";
    registration.software_id = "a3b1c2d4-0000-4000-8000-00000000beef";
    registration.scope = scope;
    EXPECT_THAT(ErrorOf([&] { oauth::RegisterClient(*admin, registration); }),
                HasSubstr("invalid_client_metadata"))
        << scope;
    EXPECT_FALSE(FindByName(*admin, "unscoped-robot", ""));
  }
}

// Covers two ways for a code to end: a lifetime of zero, which makes it stale at once without any
// waiting, and the control API, which ends a code already granted.
TEST_F(ServiceAccountTest, DeviceCodesExpire) {
  auto admin = Connect();
  ServiceAccount account = Register(*admin, "expiring-robot");
  const std::string client_id = LastUuid(account.id);
  // The announced lifetime is the setting's; a code past it is refused as expired.
  Control().Settings({{"device_code_expires_in", 0}});
  auto stale = oauth::RequestDeviceAuthorization(*admin, client_id);
  EXPECT_EQ(stale.expires_in, 0);
  EXPECT_THAT(ErrorOf([&] { oauth::GrantDevice(*admin, stale.user_code); }),
              HasSubstr("user code is not valid"));
  EXPECT_THAT(
      ErrorOf([&] { oauth::RetrieveTokenByDeviceCode(*admin, client_id, stale.device_code); }),
      HasSubstr("expired_token"));

  Control().Settings({{"device_code_expires_in", 600}});
  // No Revoke is needed before this request, because the stale code was never granted.
  auto authorization = oauth::RequestDeviceAuthorization(*admin, client_id);
  EXPECT_EQ(authorization.expires_in, 600);
  oauth::GrantDevice(*admin, authorization.user_code);
  // The control API ends every code at once, granted or not.
  Control().Post("/__sim/oauth/device-codes/expire", json::Json::object());
  EXPECT_THAT(ErrorOf([&] {
                oauth::RetrieveTokenByDeviceCode(*admin, client_id, authorization.device_code);
              }),
              HasSubstr("expired_token"));
  // Revoked, the account asks again and the new code works.
  Revoke(*admin, account.id, "");
  auto fresh = oauth::RequestDeviceAuthorization(*admin, client_id);
  oauth::GrantDevice(*admin, fresh.user_code);
  EXPECT_FALSE(
      oauth::RetrieveTokenByDeviceCode(*admin, client_id, fresh.device_code).refresh_token.empty());
  Delete(*admin, account.id, "");
}

// Capitals matter: "ACTIVE" counts and "active" does not, and an empty status is not authorized.
TEST(ServiceAccountStatus, ActiveOrGranted) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ACTIVE", true},   {"GRANTED", true},    {"active", false}, {"Granted", false},
      {"CREATED", false}, {"REQUESTED", false}, {"", false}};
  for (const auto& [status, want] : cases) {
    ServiceAccount a;
    a.status = status;
    EXPECT_EQ(a.IsActiveOrGranted(), want) << status;
  }
}

TEST_F(ServiceAccountTest, FindByIdAnswersOnlyTheAccountAsked) {
  auto admin = Connect();
  ServiceAccount account = Register(*admin, "found-by-id-robot");
  EXPECT_EQ(FindById(*admin, account.id, "")->name, "found-by-id-robot");
  // With the journal emptied, a count of zero proves that the empty id was answered without a
  // request.
  Control().ClearJournal();
  EXPECT_FALSE(FindById(*admin, "", ""));
  EXPECT_EQ(Count("GET", "/cloudapi/1\\.0\\.0/serviceAccounts"), 0u);
  // A well-formed record with a different id, served below as if the filter had matched it.
  json::Json other = {{"name", "other-robot"},
                      {"id", "urn:tarvex:serviceAccount:11111111-1111-4111-8111-111111111111"}};
  Control().AddFault({{"method", "GET"},
                      {"path", "/cloudapi/1\\.0\\.0/serviceAccounts"},
                      {"status", 200},
                      {"body",
                       {{"resultTotal", 1},
                        {"pageCount", 1},
                        {"page", 1},
                        {"pageSize", 25},
                        {"values", {other}}}}});
  // The injected page holds one account, but its id differs from the one asked for, so FindById
  // rejects it and answers none.
  EXPECT_FALSE(FindById(*admin, account.id, ""));
}

}  // namespace
}  // namespace zandrel::osn::serviceaccount
