/*
 * Runs a real client against an in-process simulator over https and checks both sides: what the
 * client returns or throws, and which requests the simulator wrote to its journal. A typical test
 * takes Config(), changes it, connects, sets up a fault or a setting through Control(), sends a
 * request and then looks at the journal with Count and Requests. Connecting already sends requests
 * of its own (versions, login, cells), so a test that counts later requests clears the journal
 * after Connect, and one that targets the cells list adds its fault after it. Retry waits are read
 * from a fake clock.
 */
#include "osn/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <tuple>

#include "crypto/certificate.hpp"
#include "logging/logging.hpp"
#include "osn/client_test_fixture.hpp"
#include "osn/https_transport.hpp"
#include "osn/stages.hpp"
#include "tests/support/tcp_proxy.hpp"
#include "utils/test_temp_dir.hpp"

namespace zandrel::osn {
namespace {

using testing::ErrorOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds nothing to the fixture: Config, Connect, Control, Sim, Count, Requests and clock_, used
// unqualified below, are inherited from it.
class ClientTest : public testing::SimTest {};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer getenv returns need not stay
    // valid once the variable is changed.
    if (const char* old = getenv(name)) old_ = old;
    // The 1 makes setenv replace a value that is already there; with 0 it would leave it and the
    // test would run with the machine's own setting.
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Kept as a bare pointer and used again in the destructor, so the name must outlive the object.
  // The tests pass string literals.
  const char* name_;
  // Without a value the variable was not set at all, which differs from being set to an empty
  // text: the destructor then removes it instead of setting it.
  std::optional<std::string> old_;
};

// Waits in whole seconds.
std::vector<int> Seconds(const std::vector<utils::Duration>& waits) {
  std::vector<int> out;
  for (auto d : waits) {
    // duration_cast cuts toward zero, so a wait of 2900 ms is listed as 2. Expectations therefore
    // compare whole seconds, one entry for each wait in its order.
    out.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  }
  return out;
}

// Uses the first certificate in the text, so a chain must begin with the wanted one, and `pem`
// must hold at least one: front() is undefined on an empty list.
std::string Thumbprint(const std::string& pem) {
  return crypto::GetCertificateThumbprint(crypto::DecodeCertificates(pem).front());
}

TEST_F(ClientTest, TrustsTheCertificateFileAndRecordsTheServerThumbprint) {
  auto client = Connect();
  // Certificates() gives the PEM text without the newline that ends the simulator's, so one is
  // added before comparing.
  EXPECT_EQ(client->Certificates() + "\n", Sim().CaPem());
  // The thumbprint is that of the certificate the server presents, not of the CA that was used to
  // trust it.
  EXPECT_EQ(client->Thumbprint(), Thumbprint(Sim().server().ServerCertificatePem()));
  EXPECT_EQ(client->Host(), "127.0.0.1");
  EXPECT_EQ(client->Port(), Sim().Port());
  EXPECT_EQ(client->Organization(), "system");
}

TEST_F(ClientTest, TrustsTheServerLeafGivenAsText) {
  ClientConfig config = Config();
  // The CA file is taken out so that the leaf certificate given as text is the sole ground for
  // trust.
  config.certificate_file.clear();
  // Blank lines around the block must do no harm, and they must not come back: the expectation
  // below compares with the bare certificate.
  config.certificate = "\n\n" + Sim().server().ServerCertificatePem() + "\n";
  auto client = Connect(config);
  EXPECT_EQ(client->Certificates() + "\n", Sim().server().ServerCertificatePem());
  EXPECT_NO_THROW(client->Get({.url = "/cloudapi/1.0.0/cells", .expected_status_codes = {200}}));
}

TEST_F(ClientTest, TrustsTheSystemStore) {
  // Points the system store at the simulator's CA. It has to be set before Connect reads the
  // store, and it stays set for the request after it.
  ScopedEnv cert_file("SSL_CERT_FILE", Sim().CaFile());
  ClientConfig config = Config();
  config.certificate_file.clear();
  auto client = Connect(config);
  EXPECT_EQ(client->Certificates(), "");
  EXPECT_NO_THROW(client->Get({.url = "/cloudapi/1.0.0/cells", .expected_status_codes = {200}}));
}

TEST_F(ClientTest, RefusesServersItDoesNotTrust) {
  utils::testing::TempDir dir;
  tests::support::InProcessSim other;  // another CA
  {
    // The system store does not hold the simulator's CA.
    ScopedEnv cert_file("SSL_CERT_FILE", other.CaFile());
    // Both places are redirected, the file to a foreign CA and the directory to a fresh temporary
    // one, so that certificates installed on the machine cannot affect the result.
    ScopedEnv cert_dir("SSL_CERT_DIR", dir.path());
    ClientConfig config = Config();
    config.certificate_file.clear();
    EXPECT_THAT(ErrorOf([&] { Connect(config); }), HasSubstr("certificate verification failed"));
  }
  // Supplied certificates replace the system store entirely.
  ClientConfig config = Config();
  config.certificate_file = other.CaFile();
  EXPECT_THAT(ErrorOf([&] { Connect(config); }), HasSubstr("certificate verification failed"));
  // Covers both attempts above: each was refused before any request was sent, and so before a
  // login could have carried the password.
  EXPECT_EQ(Count("", ".*"), 0u);
}

TEST_F(ClientTest, RefusesAServerCertificateForAnotherName) {
  sim::Options options;
  options.certificate_names = {"other.example"};
  tests::support::InProcessSim misnamed(options);
  ClientConfig config = Config();
  config.port = misnamed.Port();
  config.certificate_file = misnamed.CaFile();
  EXPECT_THAT(ErrorOf([&] { Connect(config); }), HasSubstr("certificate verification failed"));

  // The HTTPS transport checks the name on its own, too.
  HttpsTransport transport(platform::TrustStore::FromPem(misnamed.CaPem()));
  HttpRequest request;
  request.method = "GET";
  request.url = misnamed.Url("/api/versions");
  request.header.Set("Accept", "application/*+json");
  // Without a client around it, the transport reports the failure with the request's method and
  // URL in front.
  EXPECT_THAT(ErrorOf([&] { transport.RoundTrip(request); }),
              HasSubstr("Get \"" + misnamed.Url("/api/versions") + "\""));
  // The journal is written by the server while it runs, so it is read under the state's mutex.
  // Count() is no help here: it asks the fixture's simulator, not this one.
  std::lock_guard<std::mutex> lock(misnamed.server().state().mutex());
  EXPECT_TRUE(misnamed.server().state().journal.empty());
}

TEST_F(ClientTest, ReportsAnUnreachableServer) {
  ClientConfig config = Config();
  {
    // Lives just long enough to be given a port. Once it is destroyed nothing listens there, so
    // the connection is refused at once and the whole message can be compared.
    tests::support::InProcessSim gone;
    config.port = gone.Port();
  }
  // The cause follows the address.
  EXPECT_EQ(ErrorOf([&] { Connect(config); }),
            "ostrane endpoint is not reachable: 127.0.0.1:" + std::to_string(config.port) +
                ": connection refused (nothing listens on that port)");
  // The message shows the port really tried, 443 for 0. The cause after it depends on the machine,
  // so only the beginning is compared.
  config.port = 0;
  EXPECT_THAT(ErrorOf([&] { Connect(config); }),
              StartsWith("ostrane endpoint is not reachable: 127.0.0.1:443: "));
}

TEST_F(ClientTest, CertificateErrors) {
  ClientConfig config = Config();
  // The path has to be in the message, or the user could not tell which file failed to load.
  config.certificate_file = "/nonexistent/ca.pem";
  EXPECT_THAT(ErrorOf([&] { Connect(config); }), HasSubstr("/nonexistent/ca.pem"));
  config = Config();
  // The PEM markers are right, so the failure has to come from the content between them. Its text
  // is left open.
  config.certificate = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  EXPECT_NE(ErrorOf([&] { Connect(config); }), "");
}

TEST_F(ClientTest, LogsInWithEveryKindOfCredentials) {
  // `config` is a function, not a value, so that a row which needs a token has it made by
  // Control() only when the row runs.
  struct Case {
    std::string name;
    std::function<ClientConfig()> config;
    std::string login_path;  // "" for none
    std::string user;
    bool owns_token;
  };
  // The organization picks the endpoint. For the provider it is sessions/provider or
  // oauth/provider/token; for the tenant Acme it is sessions, with the name in the user, or
  // oauth/tenant/Acme/token, with the name in the path.
  std::vector<Case> cases = {
      {"provider password", [&] { return Config(); }, "/cloudapi/1.0.0/sessions/provider",
       "admin@System", true},
      {"tenant password",
       [&] {
         ClientConfig c = Config();
         c.username = testing::kTenantUser;
         c.password = testing::kTenantPassword;
         c.organization = testing::kTenantOrg;
         return c;
       },
       "/cloudapi/1.0.0/sessions", "alice@Acme", true},
      {"provider refresh token",
       [&] {
         ClientConfig c = Config();
         // Cleared so that the token is the only credential the client holds.
         c.username.clear();
         c.password.clear();
         c.auth_token = Control().NewRefreshToken(testing::kAdmin);
         return c;
       },
       "/oauth/provider/token", "admin@System", true},
      {"tenant refresh token",
       [&] {
         ClientConfig c = Config();
         c.username.clear();
         c.password.clear();
         c.organization = testing::kTenantOrg;
         c.auth_token = Control().NewRefreshToken(testing::kTenantUser, testing::kTenantOrg);
         return c;
       },
       "/oauth/tenant/Acme/token", "alice@Acme", true},
      {"JSON web token",
       [&] {
         ClientConfig c = Config();
         c.username.clear();
         c.password.clear();
         c.auth_token = Control().NewAccessToken(testing::kAdmin);
         return c;
       },
       "", "admin@System", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig config = c.config();
    // Comes after c.config(), which may have asked the simulator for a token, and before Connect,
    // so the counts below belong to this one connection.
    Control().ClearJournal();
    auto client = Connect(config);
    EXPECT_EQ(client->CurrentSessionOrFail()->UserNameWithOrg(), c.user);
    // Ownership decides what CloseMySession does: a token the client obtained itself is logged
    // out, one it was handed is left alone.
    EXPECT_EQ(client->HasAccessTokenOwnership(), c.owns_token);
    EXPECT_EQ(Count("POST", "/cloudapi/1\\.0\\.0/sessions.*|/oauth/.*"),
              c.login_path.empty() ? 0u : 1u);
    if (!c.login_path.empty()) {
      auto login = Requests("POST", "/cloudapi/1\\.0\\.0/sessions.*|/oauth/.*")[0];
      EXPECT_EQ(login["path"], c.login_path);
      // A login may carry an authorization header, but not a bearer token, since none is held yet.
      // rfind with position 0 tests for a beginning, and contains() comes first because reading a
      // missing header as a string would fail.
      EXPECT_FALSE(login["headers"].contains("authorization") &&
                   login["headers"]["authorization"].get<std::string>().rfind("Bearer", 0) == 0);
    }
    // A password login answers with the session: it is not read again.
    EXPECT_EQ(Count("GET", "/cloudapi/1\\.0\\.0/sessions/current"),
              c.name.ends_with("password") ? 0u : 1u);
    if (c.name == "JSON web token") {
      auto first = Requests("GET", "/cloudapi/1\\.0\\.0/sessions/current")[0];
      EXPECT_EQ(first["headers"]["authorization"], "Bearer " + config.auth_token);
    }
    if (c.name.find("refresh") != std::string::npos) {
      auto login = Requests("POST", "/oauth/.*")[0];
      EXPECT_EQ(login["headers"]["content-type"], "application/x-www-form-urlencoded");
      // The token is compared as it stands, which works as long as it has no character that form
      // encoding would change.
      EXPECT_EQ(login["body"], "grant_type=refresh_token&refresh_token=" + config.auth_token);
    }
    if (c.name == "provider password") {
      auto login = Requests("POST", "/cloudapi/1\\.0\\.0/sessions/provider")[0];
      // The user name and password are not in the body, which is the JSON text null as for any
      // Post without one.
      EXPECT_EQ(login["body"], "null");
      // An ordinary JSON Post sends plain "application/json"; the login adds the API version, here
      // the negotiated 38.1.
      EXPECT_EQ(login["headers"]["content-type"], "application/json;version=38.1");
    }
  }
}

TEST_F(ClientTest, ALoginAnswerWithoutTheWholeSessionIsFollowedByTheSessionRead) {
  // What some servers answer a login with: the session without its organization or roles.
  const std::vector<std::vector<std::string>> partial = {
      {"id", "user"},
      {"id", "user", "org", "location", "roles"},
      {"id", "org", "roles", "roleRefs"},
  };
  for (const auto& members : partial) {
    SCOPED_TRACE(::testing::PrintToString(members));
    Control().Settings({{"login_answer_members", members}});
    Control().ClearJournal();
    auto client = Connect(Config());
    // One gap is enough to cause the read, and it happens once. The second row has user,
    // organization and roles but no roleRefs; the third has roleRefs but no user or location.
    EXPECT_EQ(Count("GET", "/cloudapi/1\\.0\\.0/sessions/current"), 1u);
    auto session = client->CurrentSessionOrFail();
    EXPECT_EQ(session->UserNameWithOrg(), "admin@System");
    EXPECT_FALSE(session->Org().id.empty());
    EXPECT_THAT(session->Role().id, HasSubstr("urn:tarvex:role:"));
    EXPECT_EQ(session->Role().name, "System Administrator");
  }
  // The whole session in the answer needs no second read.
  Control().Settings({{"login_answer_members", nullptr}});
  Control().ClearJournal();
  auto client = Connect(Config());
  EXPECT_EQ(Count("GET", "/cloudapi/1\\.0\\.0/sessions/current"), 0u);
  EXPECT_FALSE(client->CurrentSessionOrFail()->Role().id.empty());
}

TEST_F(ClientTest, LoginFailures) {
  ClientConfig config = Config();
  config.password = "wrong";
  std::string error = ErrorOf([&] { Connect(config); });
  // The server's own explanation has to reach the user.
  EXPECT_THAT(error, HasSubstr("Invalid credentials"));

  config = Config();
  config.username.clear();
  config.password.clear();
  EXPECT_EQ(ErrorOf([&] { Connect(config); }),
            "Ostrane refresh token or username/password must be provided");
}

TEST_F(ClientTest, ClassifiesTokens) {
  struct Case {
    std::string token;
    bool jwt;
  };
  // The second part decides alone: "header" and "abc" are accepted as first parts without being
  // looked at, and a third part may be absent. In the last row the second part is empty, and an
  // empty text is not valid JSON. A single padding character already makes the token count as a
  // refresh token.
  const std::vector<Case> cases = {
      {"eyJhbGciOiJub25lIn0.eyJzdWIiOiJ4In0.c2ln", true},
      {"header.eyJzdWIiOiJ4In0", true},  // two parts are enough
      {"abc.MTIz.x", true},              // "123" is valid JSON
      {"plainrefreshtoken", false},      // no dot
      {"a.eyJzdWIiOiJ4In0=.c", false},   // padded
      {"a.e30+.c", false},               // not base64url
      {"a.bm90IGpzb24.c", false},        // "not json"
      {"a..c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsJsonWebToken(c.token), c.jwt) << c.token;
}

TEST_F(ClientTest, NegotiatesTheHighestApiVersion) {
  // The highest is chosen by comparing versions, not by position: 37.1 wins over 36.0 before it
  // and 37.0.0-alpha after it.
  Control().Settings({{"api_versions", {"36.0", "37.1", "37.0.0-alpha"}}});
  auto client = Connect();
  EXPECT_EQ(client->ApiVersion(), "37.1");
  auto versions = Requests("GET", "/api/versions");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]["headers"]["accept"], "application/*+json");

  Control().ClearJournal();
  ClientConfig config = Config();
  // A version given in the configuration is taken as it is, and the server is not asked for its
  // list. That saves a request, but also means the choice is not compared with what the server
  // offers at this point.
  config.api_version = "36.0";
  EXPECT_EQ(Connect(config)->ApiVersion(), "36.0");
  EXPECT_EQ(Count("GET", "/api/versions"), 0u);

  // With an empty list there is nothing to choose from, so the connection fails instead of falling
  // back on some built-in version.
  Control().Settings({{"api_versions", std::vector<std::string>{}}});
  EXPECT_EQ(ErrorOf([&] { Connect(); }), "unable to get Ostrane API versions");
}

TEST_F(ClientTest, ReadsTheProductVersion) {
  struct Case {
    std::string product_version;
    bool forbidden;
    bool accept_missing;
    std::string want;  // version text, or an error part
    bool supports;
  };
  const std::vector<Case> cases = {
      {"10.6.0.1", false, false, "10.6.0.1", true},
      {"10.4.1.0", false, false, "10.4.1.0", true},
      {"10.4.1", false, false, "10.4.1", true},
      {"10.4.0.99", false, false, "10.4.0.99", false},
      {"10.6.0", true, true, "0.0.0-MISSING", false},
      {"10.6.0", true, false, "error:rights [Cells: View]", false},
      {"ten", false, false, "error:malformed version: ten", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product_version);
    Control().Settings({{"product_version", c.product_version}, {"cells_forbidden", c.forbidden}});
    ClientConfig config = Config();
    config.accept_missing_product_version = c.accept_missing;
    // In the rows that must fail, "error:" is a mark of the table only; substr(6) cuts it off and
    // leaves the text to find in the message. Connect throws there, so no client is left to
    // inspect and the loop goes on.
    if (c.want.rfind("error:", 0) == 0) {
      EXPECT_THAT(ErrorOf([&] { Connect(config); }), HasSubstr(c.want.substr(6)));
      continue;
    }
    auto client = Connect(config);
    EXPECT_EQ(client->ProductVersion().String(), c.want);
    EXPECT_EQ(client->SupportsSolutionsOrganization(), c.supports);
  }
  // The journal is not cleared between the rows, so it holds the reads of all of them; the first
  // one stands for the rest.
  auto cells = Requests("GET", "/cloudapi/1\\.0\\.0/cells");
  ASSERT_FALSE(cells.empty());
  EXPECT_EQ(cells[0]["query"], "pageSize=1");
}

TEST_F(ClientTest, BuildsUrlsAndCopies) {
  auto client = Connect();
  std::string base = "https://127.0.0.1:" + std::to_string(Sim().Port());
  EXPECT_EQ(client->Url("/api/x"), base + "/api/x");
  // A missing slash is put in, and an empty path leads to the root.
  EXPECT_EQ(client->Url("api/x"), base + "/api/x");
  EXPECT_EQ(client->Url(""), base + "/");
  // Url() does not judge the host. Whether credentials may go there is decided when a request is
  // sent, by CheckCredentialTarget.
  EXPECT_EQ(client->Url("https://elsewhere/x"), "https://elsewhere/x");

  // Compares pointers: the caller gets this very object, so a later login or logout through either
  // one shows in both. Only a real change of the setting makes a copy.
  EXPECT_EQ(client->WithLogging(true), client);
  auto quiet = client->WithLogging(false);
  EXPECT_NE(quiet, client);
  EXPECT_TRUE(quiet->SkipsLogging());
  EXPECT_EQ(quiet->WithLogging(false), quiet);
  // The copy starts with the token already held and needs no login of its own. After that, a
  // renewal in one is not seen by the other.
  EXPECT_EQ(quiet->AccessToken(), client->AccessToken());

  auto alice =
      client->WithCredentials(testing::kTenantUser, testing::kTenantPassword, testing::kTenantOrg);
  EXPECT_EQ(alice->CurrentSessionOrFail()->UserNameWithOrg(), "alice@Acme");
  EXPECT_NE(alice->AccessToken(), client->AccessToken());
  // The login as another user must not touch the client it was copied from.
  EXPECT_EQ(client->CurrentSessionOrFail()->UserNameWithOrg(), "admin@System");

  auto via_token = client->WithRefreshToken(Control().NewRefreshToken(testing::kAdmin), "");
  EXPECT_EQ(via_token->Organization(), "system");
  EXPECT_EQ(via_token->CurrentSessionOrFail()->UserNameWithOrg(), "admin@System");

  // The copy logs in before it is returned, so bad credentials fail here and not at its first
  // request.
  EXPECT_THAT(ErrorOf([&] { client->WithCredentials("nobody", "x", ""); }),
              HasSubstr("Invalid credentials"));
}

TEST_F(ClientTest, RenewsTheTokenOnceOn401) {
  auto client = Connect();
  std::string old_token = client->AccessToken();
  Control().ExpireTokens();
  // Drops the login and reads of Connect, so that the counts below show the renewal alone.
  Control().ClearJournal();
  EXPECT_NO_THROW(client->Get({.url = "/cloudapi/1.0.0/cells", .expected_status_codes = {200}}));
  EXPECT_NE(client->AccessToken(), old_token);
  EXPECT_EQ(Count("POST", "/cloudapi/1\\.0\\.0/sessions/provider"), 1u);
  // The send that met the 401 and the one repeated with the new token.
  EXPECT_EQ(Count("GET", "/cloudapi/1\\.0\\.0/cells"), 2u);

  // A second 401 after the renewal goes back to the caller.
  Control().ClearJournal();
  // The count of 2 covers the first send and the repeat after the renewal. With 1 the repeat would
  // succeed and the caller would see no error.
  Control().AddFault(
      {{"method", "GET"}, {"path", "/cloudapi/1\\.0\\.0/cells"}, {"status", 401}, {"count", 2}});
  try {
    client->Get({.url = "/cloudapi/1.0.0/cells", .expected_status_codes = {200}});
    FAIL() << "expected a 401";
  } catch (const UnexpectedStatusError& e) {
    EXPECT_EQ(e.StatusCode(), 401);
    EXPECT_EQ(e.response().status, "401 Unauthorized");
  }
  // Two 401 answers, one login: a request renews the token once at most, or a server that refuses
  // every token would keep it logging in without end.
  EXPECT_EQ(Count("POST", "/cloudapi/1\\.0\\.0/sessions/provider"), 1u);
}

TEST_F(ClientTest, AJsonWebTokenIsNeverRenewed) {
  ClientConfig config = Config();
  config.username.clear();
  config.password.clear();
  config.auth_token = Control().NewAccessToken(testing::kAdmin);
  auto client = Connect(config);
  // A web token is used as it was given, and it leaves nothing to log in with once it is no longer
  // accepted.
  EXPECT_FALSE(client->CanRenewAccessToken());
  EXPECT_FALSE(client->InvalidateAccessToken());
  Control().ExpireTokens();
  EXPECT_EQ(ErrorOf([&] {
              client->Get({.url = "/cloudapi/1.0.0/cells", .expected_status_codes = {200}});
            }).find("the access token is not valid") != std::string::npos,
            true);
  // The journal was not cleared, so this covers the connection as well as the failed request.
  EXPECT_EQ(Count("POST", "/cloudapi/1\\.0\\.0/sessions.*|/oauth/.*"), 0u);
}

TEST_F(ClientTest, ManyWorkersMeetingA401LogInOnce) {
  auto client = Connect();
  Control().ExpireTokens();
  Control().ClearJournal();
  // The first answers are slow, so every worker meets the 401 before any renewal is done.
  Control().AddFault(
      {{"method", "GET"}, {"path", "/cloudapi/1\\.0\\.0/cells"}, {"delay_ms", 100}, {"count", 8}});
  std::vector<std::thread> workers;
  // Atomic because the workers count at the same time; the expectations run on the main thread
  // after all of them have ended.
  std::atomic<int> failures{0};
  // Eight workers match the count of the fault: each first send is delayed by 100 ms, and the
  // repeats after the login are not.
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      // An exception that left the thread's function would end the whole test program through
      // std::terminate, so it is caught and counted.
      try {
        client->Get({.url = "/cloudapi/1.0.0/cells", .expected_status_codes = {200}});
      } catch (...) {
        ++failures;
      }
    });
  }
  // The workers use `client` and `failures` by reference, so they must end before either goes out
  // of scope and before the journal is read.
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  // All eight 401s were answered to the same token. That token is passed to
  // RenewAfterUnauthorized, which is how the client can tell that one login serves them all.
  EXPECT_EQ(Count("POST", "/cloudapi/1\\.0\\.0/sessions/provider"), 1u);
  EXPECT_EQ(Count("GET", "/cloudapi/1\\.0\\.0/sessions/current"), 0u);  // the login's answer
}

TEST_F(ClientTest, RetriesTransientFailures) {
  struct Case {
    std::string name;
    tests::support::SimJson fault;  // "method" defaults to GET
    int retry_count;
    int want_sends;
    int want_status;              // 0: no unexpected status
    std::string want_error;       // "" none; else another error, its message starting so
    std::vector<int> want_waits;  // seconds
  };
  const std::string get_error = "Get \"" + Sim().Url("/cloudapi/1.0.0/cells") + "\": ";
  const std::string post_error = "Post \"" + Sim().Url("/cloudapi/1.0.0/cells") + "\": ";
  // A retry count of 5 allows 6 sends, with waits that start at 2 s and double. Five 503s are used
  // up by the first five sends, so the sixth succeeds after 2+4+8+16+32 = 62 s; with six, the last
  // 503 goes to the caller. 429 is repeated as well, while 404, 409 and 412 are returned at once.
  const std::vector<Case> cases = {
      {"five 503", {{"status", 503}, {"count", 5}}, 5, 6, 0, "", {2, 4, 8, 16, 32}},
      {"six 503", {{"status", 503}, {"count", 6}}, 5, 6, 503, "", {2, 4, 8, 16, 32}},
      {"412", {{"status", 412}, {"count", 1}}, 5, 1, 412, "", {}},
      {"404", {{"status", 404}, {"count", 1}}, 5, 1, 404, "", {}},
      {"409", {{"status", 409}, {"count", 1}}, 5, 1, 409, "", {}},
      {"no retry stage", {{"status", 503}, {"count", 1}}, 0, 1, 503, "", {}},
      {"429", {{"status", 429}, {"count", 1}}, 5, 2, 0, "", {2}},
      // The server answered, so the request may have been carried out: it is not sent again.
      {"body broken off", {{"drop", true}, {"count", 2}}, 5, 1, 0, get_error, {}},
      {"post body broken off",
       {{"method", "POST"}, {"drop", true}, {"count", 2}},
       5,
       1,
       0,
       post_error,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig config = Config();
    config.retry_count = c.retry_count;
    auto client = Connect(config);
    Control().ClearJournal();
    // The rows are const and the method and path still have to be filled in, so the fault is
    // copied.
    auto fault = c.fault;
    const std::string method = fault.value("method", "GET");
    fault["method"] = method;
    fault["path"] = "/cloudapi/1\\.0\\.0/cells";
    Control().AddFault(fault);
    // A new clock for each row, made after Connect, so that Sleeps() holds the waits of this
    // request alone. It must be in force before the send, or the longest rows would really take 62
    // s.
    clock_ = std::make_shared<utils::FakeClock>();
    utils::ScopedClock scoped(clock_);
    // Two kinds of outcome are kept apart: an answer with a status that was not accepted, and a
    // failure with no usable answer. The handler for the first stands in front, so that a status
    // error is not recorded as a plain message.
    int status = 0;
    std::string error;
    try {
      if (method == "POST") {
        client->Post({.url = "/cloudapi/1.0.0/cells",
                      .body = json::Json{{"name", "cell-2"}},
                      .expected_status_codes = {201}});
      } else {
        client->Get({.url = "/cloudapi/1.0.0/cells", .expected_status_codes = {200}});
      }
    } catch (const UnexpectedStatusError& e) {
      status = e.StatusCode();
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(status, c.want_status);
    if (c.want_error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_THAT(error, ::testing::StartsWith(c.want_error));
    }
    auto sends = Requests(method, "/cloudapi/1\\.0\\.0/cells");
    EXPECT_EQ(sends.size(), static_cast<size_t>(c.want_sends));
    // A repeat is the same request again: a transient failure does not lead to a new token, and
    // the client request id stays the same for all sends.
    for (const auto& s : sends) {
      EXPECT_EQ(s["headers"]["authorization"], sends[0]["headers"]["authorization"]);
      EXPECT_EQ(s["headers"]["x-quorix-tarvex-client-request-id"], "zandrel-test-op");
    }
    EXPECT_EQ(Seconds(clock_->Sleeps()), c.want_waits);
    // A row can leave part of its fault unused: "body broken off" sets a count of 2 but sends
    // once. The rest would hit the next row's Connect, which reads the cells list too.
    Control().ClearFaults();
  }
}

// A connection that ends before any answer never reached the server, so it is tried again.
// The simulator always answers once it has read a request; the proxy breaks connections first.
TEST_F(ClientTest, RetriesAConnectionThatEndsBeforeAnyAnswer) {
  struct Case {
    std::string name;
    int drops;
    int want_connections;  // at the proxy, dropped ones included
    size_t want_served;    // requests that reached the server
    bool want_error;
    std::vector<int> want_waits;  // seconds
  };
  // Two drops and one good connection make 3 connections and 1 request served. In the second row
  // the first attempt and its five retries are all dropped: 6 connections, none served, and the
  // last failure reaches the caller.
  const std::vector<Case> cases = {
      {"two failures", 2, 3, 1, false, {2, 4}},
      {"more failures than retries", 6, 6, 0, true, {2, 4, 8, 16, 32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::support::TcpProxy proxy(Sim().Port());
    ClientConfig config = Config();
    // For the client the proxy is the server, so the proxy's port is the one in its URLs and in
    // the error text.
    config.port = proxy.Port();
    auto client = Connect(config);
    Control().ClearJournal();
    clock_ = std::make_shared<utils::FakeClock>();
    utils::ScopedClock scoped(clock_);
    // Connect has already been through the proxy; taking the number here leaves those connections
    // out of the difference below.
    int before = proxy.Accepted();
    // Also closes the kept-alive connection of the login, so each attempt connects anew.
    proxy.DropNext(c.drops);
    std::string error = ErrorOf(
        [&] { client->Get({.url = "/cloudapi/1.0.0/cells", .expected_status_codes = {200}}); });
    if (c.want_error) {
      EXPECT_THAT(error,
                  ::testing::StartsWith("Get \"https://127.0.0.1:" + std::to_string(proxy.Port()) +
                                        "/cloudapi/1.0.0/cells\": "));
    } else {
      EXPECT_EQ(error, "");
    }
    EXPECT_EQ(proxy.Accepted() - before, c.want_connections);
    EXPECT_EQ(proxy.Dropped(), c.drops);
    EXPECT_EQ(Count("GET", "/cloudapi/1\\.0\\.0/cells"), c.want_served);
    EXPECT_EQ(Seconds(clock_->Sleeps()), c.want_waits);
  }
}

TEST_F(ClientTest, ARetriedPostSendsTheSameBody) {
  auto client = Connect();
  // No count is given and the fault hits once: the first send gets the 502, the second the
  // simulator's own 404 for an unknown path.
  Control().AddFault(
      {{"method", "POST"}, {"path", "/cloudapi/1\\.0\\.0/nowhere"}, {"status", 502}});
  json::Json body = {{"name", "x"}, {"values", {1, 2, 3}}};
  Response r = client->Post({.url = "/cloudapi/1.0.0/nowhere", .body = body});
  EXPECT_EQ(r.status_code, 404);  // no expected statuses: every answer is a success
  auto sends = Requests("POST", "/cloudapi/1\\.0\\.0/nowhere");
  // The 502 was repeated although an empty list of expected statuses accepts it, so the retry
  // looks at the status before the list is applied. ASSERT stops the test here, because both
  // entries are read below.
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0]["body"], R"({"name":"x","values":[1,2,3]})");
  // The body has to survive the first send in full, or the repeat would go out empty or cut short.
  EXPECT_EQ(sends[1]["body"], sends[0]["body"]);
  EXPECT_EQ(sends[1]["headers"]["content-type"], "application/json");
  Sim().SkipJournalCheck();  // the path above is unknown on purpose
}

TEST_F(ClientTest, KeepsTheUsageDataIdOfTheLatestAnswer) {
  auto client = Connect();
  EXPECT_EQ(client->NovpId(), "novp-1");
  Control().Settings({{"novp_enabled", false}});
  client->Get({.url = "/cloudapi/1.0.0/cells"});
  // Once the server gives no id, the held one is emptied; the old value must not live on.
  EXPECT_EQ(client->NovpId(), "");
  Control().Settings({{"novp_enabled", true}, {"novp_id", "novp-2"}});
  client->Get({.url = "/cloudapi/1.0.0/cells"});
  EXPECT_EQ(client->NovpId(), "novp-2");
}

TEST_F(ClientTest, SendsTheClientRequestIdOnlyWhenGiven) {
  ClientConfig config = Config();
  // Config() comes with an id of its own, so it has to be removed to see requests without one.
  config.operation_id.clear();
  Connect(config);
  for (const auto& r : Requests("", ".*")) {
    EXPECT_FALSE(r["headers"].contains("x-quorix-tarvex-client-request-id")) << r["path"];
  }
  Control().ClearJournal();
  Connect();
  auto all = Requests("", ".*");
  // The lower bound keeps the loop below from passing merely because the journal is empty.
  ASSERT_GE(all.size(), 3u);  // versions, login (answering the session), cells
  for (const auto& r : all) {
    EXPECT_EQ(r["headers"]["x-quorix-tarvex-client-request-id"], "zandrel-test-op") << r["path"];
  }
}

TEST_F(ClientTest, RequestHeadersAndBodies) {
  auto client = Connect();
  const std::string org_uuid = "0b1c9d1e-2f3a-4b5c-8d6e-7f8091a2b3c4";
  Control().ClearJournal();

  // The tenant header takes the bare UUID, so the URN prefix is cut off here. An id that is not a
  // URN, such as "short-org-id" in the next request, is sent unchanged.
  client->Get({.organization_id = "urn:tarvex:org:" + org_uuid,
               .url = "/cloudapi/1.0.0/cells?filter=name%3D%3Dcell-1&b=2",
               .queries = {{"a", "x y"}, {"b", "1"}}});
  client->Get({.organization_id = "short-org-id",
               .url = "/cloudapi/1.0.0/cells",
               .accept = "application/json;version=37.0"});
  client->Post({.url = "/cloudapi/1.0.0/nowhere"});
  client->Post({.url = "/cloudapi/1.0.0/nowhere",
                .etag = "\"7\"",
                .body = json::Json{{"k", 1}},
                .values = FormValues{{"z", {"1"}}, {"a", {"b c", "d&e"}}}});
  client->Put({.url = "/cloudapi/1.0.0/nowhere", .content_type = "text/plain"});
  client->Delete({.url = "/cloudapi/1.0.0/nowhere", .org_urn = org_uuid});

  auto j = Requests("", ".*");
  // Six calls, six entries: the 404 answers of the unknown path caused no repeats. The fixed
  // positions used below depend on it.
  ASSERT_EQ(j.size(), 6u);
  EXPECT_EQ(j[0]["headers"]["accept"], "application/json;version=38.1");
  EXPECT_EQ(j[0]["headers"]["x-quorix-tarvex-tenant-context"], org_uuid);
  // The query of the URL and the given queries are merged and sorted by name: a, b, b, filter. For
  // the same name the URL's value comes first, so b=2 stands before b=1. Values are decoded and
  // encoded again, which turns the space into "+" and leaves filter as it was.
  EXPECT_EQ(j[0]["query"], "a=x+y&b=2&b=1&filter=name%3D%3Dcell-1");
  EXPECT_EQ(j[1]["headers"]["accept"], "application/json;version=37.0");
  EXPECT_EQ(j[1]["headers"]["x-quorix-tarvex-tenant-context"], "short-org-id");
  // No body still means the text null on the wire, here and for the Put and Delete below. The Post
  // does not claim a content type for it.
  EXPECT_EQ(j[2]["body"], "null");
  EXPECT_FALSE(j[2]["headers"].contains("content-type"));
  EXPECT_FALSE(j[2]["headers"].contains("if-match"));
  // Form values take precedence over a JSON body: k=1 is not sent. Names are sorted, the values of
  // one name keep their order, and "&" inside a value becomes %26 so that it does not start a new
  // pair.
  EXPECT_EQ(j[3]["body"], "a=b+c&a=d%26e&z=1");
  EXPECT_EQ(j[3]["headers"]["if-match"], "\"7\"");
  EXPECT_EQ(j[4]["method"], "PUT");
  EXPECT_EQ(j[4]["body"], "null");
  EXPECT_EQ(j[4]["headers"]["content-type"], "text/plain");
  EXPECT_EQ(j[5]["method"], "DELETE");
  EXPECT_EQ(j[5]["body"], "null");
  // org_urn goes out unchanged in a header of its own, unlike organization_id, which fills the
  // tenant context.
  EXPECT_EQ(j[5]["headers"]["authheader"], org_uuid);
  for (const auto& r : j)
    EXPECT_THAT(r["headers"]["authorization"].get<std::string>(), HasSubstr("Bearer "));
  Sim().SkipJournalCheck();  // the path above is unknown on purpose
}

TEST_F(ClientTest, StatusErrors) {
  auto client = Connect();
  std::string base = "https://127.0.0.1:" + std::to_string(Sim().Port());

  // An empty body: the message names the request.
  Control().AddFault(
      {{"method", "GET"}, {"path", "/cloudapi/1\\.0\\.0/missing"}, {"status", 404}, {"body", ""}});
  try {
    client->Get({.url = "/cloudapi/1.0.0/missing?x=1", .expected_status_codes = {200}});
    FAIL();
  } catch (const UnexpectedStatusError& e) {
    EXPECT_STREQ(e.what(),
                 ("GET request to '" + base +
                  "/cloudapi/1.0.0/missing?x=1' returned unexpected status: 404 Not Found")
                     .c_str());
    EXPECT_EQ(e.StatusCode(), 404);
    EXPECT_EQ(e.Status(), "Not Found");
    // HttpUrl() holds the path alone, while the message names the full URL with host and query.
    EXPECT_EQ(e.HttpUrl(), "/cloudapi/1.0.0/missing");
  }

  // A JSON error document is the message; the answer stays readable.
  try {
    // The fault above was used up by the first request, so this one gets the simulator's own error
    // document.
    client->Get({.url = "/cloudapi/1.0.0/missing", .expected_status_codes = {200}});
    FAIL();
  } catch (const UnexpectedStatusError& e) {
    EXPECT_THAT(e.what(), HasSubstr("\"minorErrorCode\":\"NOT_FOUND\""));
    EXPECT_EQ(e.response().status_code, 404);
    EXPECT_EQ(errors::StatusCodeOf(e), 404);
  }

  // An empty list of expected statuses takes everything.
  ClientConfig config = Config();
  // Without retries, the faulty answer is the one the caller sees; a repeat would find the fault
  // used up.
  config.retry_count = 0;
  auto no_retry = Connect(config);
  // Added after Connect, which reads the same list and would otherwise take the 500 itself.
  Control().AddFault({{"path", "/cloudapi/1\\.0\\.0/cells"}, {"status", 500}, {"body", "boom"}});
  Response r = no_retry->Get({.url = "/cloudapi/1.0.0/cells"});
  EXPECT_EQ(r.status_code, 500);
  EXPECT_EQ(r.body, "boom");

  // Decoding an empty body fails.
  Control().AddFault({{"path", "/cloudapi/1\\.0\\.0/cells"}, {"status", 204}, {"body", ""}});
  json::Json target;
  // 204 is expected here, so the status check passes and the failure comes from the decoding: an
  // empty text is not valid JSON.
  EXPECT_NE(ErrorOf([&] {
              no_retry->GetEntity({.url = "/cloudapi/1.0.0/cells", .expected_status_codes = {204}},
                                  target);
            }),
            "");
  Sim().SkipJournalCheck();  // the path above is unknown on purpose
}

TEST_F(ClientTest, SessionOperations) {
  auto client = Connect();
  auto session = client->CurrentSessionOrFail();
  EXPECT_EQ(session->Role().name, "System Administrator");
  EXPECT_FALSE(session->IsSolutionsServiceAccount());
  EXPECT_EQ(session->SessionIdleTimeoutMinutes(), 30);

  std::string before = client->AccessToken();
  // The copy of the old token taken before is what shows that a new one was obtained and not the
  // old one kept.
  EXPECT_TRUE(client->InvalidateAccessToken());  // logged out and in again: a fresh token
  EXPECT_NE(client->AccessToken(), before);
  EXPECT_NO_THROW(client->ValidateSession());
  Control().ExpireTokens(client->AccessToken());
  // The session read renews the expired token through the 401.
  EXPECT_NO_THROW(client->ValidateSession());

  ClientConfig config = Config();
  // A client made from a JSON web token does not close the session it was given.
  config.username.clear();
  config.password.clear();
  config.auth_token = Control().NewAccessToken(testing::kAdmin);
  auto borrowed = Connect(config);
  Control().ClearJournal();
  borrowed->CloseMySession();
  EXPECT_EQ(Count("DELETE", ".*"), 0u);
  // CloseSession asks only whether a token is held, not where it came from, so it ends the session
  // that CloseMySession left open.
  borrowed->CloseSession();
  EXPECT_EQ(Count("DELETE", "/cloudapi/1\\.0\\.0/sessions/.*"), 1u);
  EXPECT_EQ(borrowed->AccessToken(), "");
  EXPECT_EQ(borrowed->CurrentSession(), nullptr);
  EXPECT_EQ(ErrorOf([&] { borrowed->CurrentSessionOrFail(); }), "not authenticated with ostrane");
  // The token is gone and there are no credentials to get another, so the session cannot be read.
  // The failure is reported as an expired session, whatever the cause was.
  EXPECT_THAT(ErrorOf([&] { borrowed->ValidateSession(); }),
              HasSubstr("session has expired or was closed"));

  client->CloseMySession();
  EXPECT_EQ(client->AccessToken(), "");
  // A second logout is harmless, so callers need not keep track of whether the session was already
  // closed.
  EXPECT_NO_THROW(client->Logout());  // nothing to do without a token
}

TEST_F(ClientTest, SendsTheBearerTokenOnlyToItsServer) {
  auto client = Connect();
  Control().ClearJournal();
  std::string port = std::to_string(Sim().Port());
  // Plain http, another port, and the right server but with a user name and password inside the
  // URL: each is refused before anything is sent, as the count of 0 after the loop confirms.
  for (const std::string& url :
       std::vector<std::string>{"http://127.0.0.1:" + port + "/cloudapi/1.0.0/cells",
                                std::string("https://127.0.0.1:1/cloudapi/1.0.0/cells"),
                                "https://user:pw@127.0.0.1:" + port + "/cloudapi/1.0.0/cells"}) {
    EXPECT_THAT(ErrorOf([&] { client->Get({.url = url}); }),
                HasSubstr("refusing to send ostrane credentials"))
        << url;
  }
  EXPECT_EQ(Count("", ".*"), 0u);
  EXPECT_NO_THROW(client->Get({.url = "https://127.0.0.1:" + port + "/cloudapi/1.0.0/cells",
                               .expected_status_codes = {200}}));
  // Another name on the same port: only to a server holding the key of the one logged in to.
  EXPECT_EQ(client->CheckCredentialTarget("https://127.0.0.1:" + port + "/x"), "");
  const std::string pin = client->CheckCredentialTarget("https://localhost:" + port + "/x");
  EXPECT_THAT(pin, ::testing::StartsWith("sha256//"));
  // localhost leads to the same simulator, which holds the pinned key, so the request goes through
  // under this name as well.
  EXPECT_NO_THROW(client->Get({.url = "https://localhost:" + port + "/cloudapi/1.0.0/cells",
                               .expected_status_codes = {200}}));
  // The message names the refused host and the server logged in to, and tells the user how to
  // proceed if both are the same machine.
  EXPECT_THAT(ErrorOf([&] { client->CheckCredentialTarget("https://osn.example:1/x"); }),
              HasSubstr("osn.example is not the server 127.0.0.1:" + port +
                        " (if it is the server's public name, log in with --host osn.example)"));
}

// A pinned public key is required of the server: any other key ends the connection before a
// request is sent.
TEST_F(ClientTest, TransportHoldsTheServerToAPinnedKey) {
  auto client = Connect();
  const std::string port = std::to_string(Sim().Port());
  const std::string pin = client->CheckCredentialTarget("https://localhost:" + port + "/x");
  // It trusts the simulator's CA, and the first row shows that the certificate is good for
  // localhost, so the pin alone can fail the second row. Both rows share this transport: a
  // connection opened under the right pin must not let a request with another pin through.
  HttpsTransport transport(platform::TrustStore::FromPem(Sim().CaPem()));
  for (const auto& [name, key, ok] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"the server's key", pin, true},
           {"another key", "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false}}) {
    SCOPED_TRACE(name);
    Control().ClearJournal();
    HttpRequest request;
    request.method = "GET";
    request.url = "https://localhost:" + port + "/api/versions";
    request.header.Set("Accept", "application/*+json");
    request.pinned_public_key = key;
    if (ok) {
      EXPECT_EQ(transport.RoundTrip(request).status_code, 200);
    } else {
      EXPECT_THROW(transport.RoundTrip(request), std::exception);
      EXPECT_EQ(Count("", ".*"), 0u);
    }
  }
}

TEST_F(ClientTest, NoLoginRequests) {
  struct Case {
    std::string method, url;
    bool login;
  };
  // These are the requests a login itself is made of; if they asked for a login first, it would
  // never get started. Upper and lower case and the query make no difference, but the method and
  // the end of the path do: a GET of sessions needs a login, and so does a token path with "/x"
  // after it.
  const std::vector<Case> cases = {
      {"GET", "https://h/api/versions", false},
      {"GET", "https://h/API/VERSIONS", false},
      {"get", "/api/versions?x=1", false},
      {"POST", "https://h/cloudapi/1.0.0/sessions", false},
      {"POST", "https://h/cloudapi/1.0.0/sessions/provider", false},
      {"POST", "https://h/oauth/provider/token", false},
      {"POST", "https://h/oauth/tenant/any-org/token", false},
      {"GET", "https://h/api/versions/x", true},
      {"POST", "https://h/oauth/tenant/any-org/token/x", true},
      {"GET", "https://h/cloudapi/1.0.0/sessions/current", true},
      {"GET", "https://h/cloudapi/1.0.0/sessions", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldLoginOnRequest(c.method, c.url), c.login) << c.method << " " << c.url;
  }
}

TEST_F(ClientTest, TraceRecordsHoldNoSecrets) {
  std::ostringstream out;
  logging::Configuration trace;
  trace.level = logging::LogLevel::kTrace;
  trace.out = &out;
  trace.err = &out;
  // The logging configuration is global and now points at a local stream, so it must be replaced
  // before that stream goes out of scope.
  logging::Configure(trace);
  std::vector<std::string> secrets = {testing::kAdminPassword, testing::kTenantPassword};
  {
    auto by_password = Connect();
    // Forces a renewal, so that the records of a 401, a login and a repeated send are searched
    // too.
    Control().ExpireTokens();
    by_password->Get({.url = "/cloudapi/1.0.0/cells"});  // renewed through a 401
    // A secret in a URL does not reach the record either.
    by_password->Get(
        {.url = "/cloudapi/1.0.0/cells", .queries = {{"token", by_password->AccessToken()}}});
    // Read after the renewal, so this is the new token; the expired one is collected from the
    // journal further down.
    secrets.push_back(by_password->AccessToken());

    ClientConfig config = Config();
    config.username.clear();
    config.password.clear();
    config.auth_token = Control().NewRefreshToken(testing::kAdmin);
    secrets.push_back(config.auth_token);
    auto by_refresh = Connect(config);
    secrets.push_back(by_refresh->AccessToken());
    auto tenant = by_refresh->WithCredentials(testing::kTenantUser, testing::kTenantPassword,
                                              testing::kTenantOrg);
    secrets.push_back(tenant->AccessToken());

    config.auth_token = Control().NewAccessToken(testing::kAdmin);
    secrets.push_back(config.auth_token);
    // A request that needs no login may go anywhere; its failure is traced without the
    // credentials of its URL.
    EXPECT_THROW(Connect(config)->Post({.url = "https://user:" + std::string("url-secret-77") +
                                               "@127.0.0.1:1/oauth/provider/token"}),
                 std::exception);
    secrets.push_back("url-secret-77");
  }
  // Comes after the block in which the clients live, so anything logged while they are destroyed
  // is searched as well.
  logging::Configure(logging::Configuration{});
  for (const auto& r : Requests("", ".*")) {
    if (r["headers"].contains("authorization")) {
      // Picks up tokens that were held only for a while, such as the one replaced after the 401.
      // The 7 characters cut off are "Bearer ".
      secrets.push_back(r["headers"]["authorization"].get<std::string>().substr(7));
    }
  }

  std::string text = out.str();
  // The expected texts are checked first: an empty record would hold no secrets either and would
  // prove nothing.
  EXPECT_THAT(text, HasSubstr("HTTP request"));
  EXPECT_THAT(text, HasSubstr("\"https://127.0.0.1:" + std::to_string(Sim().Port()) +
                              "/cloudapi/1.0.0/sessions/provider\""));
  // The user name is not treated as a secret and stays readable.
  EXPECT_THAT(text, HasSubstr("admin@System"));
  EXPECT_THAT(text, HasSubstr("/cloudapi/1.0.0/cells?token=[REDACTED]"));
  EXPECT_THAT(text, HasSubstr("https://[REDACTED]@127.0.0.1:1/oauth/provider/token"));
  for (const auto& secret : secrets) {
    // An empty text is found at position 0 of any string, so it would look like a leak; the test
    // stops here with a clearer reason.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ClientTest, RedactsCredentialsInUrls) {
  // Only what stands before "@" in the host part is replaced; host, port and query stay. In the
  // next line the "@" belongs to the query, so the URL is left alone, as is a path without a host.
  EXPECT_EQ(RedactUrl("https://u:p@h:1/x?y=1"), "https://[REDACTED]@h:1/x?y=1");
  EXPECT_EQ(RedactUrl("https://h:1/x?y=a@b"), "https://h:1/x?y=a@b");
  EXPECT_EQ(RedactUrl("/api/x"), "/api/x");
}

}  // namespace
}  // namespace zandrel::osn
