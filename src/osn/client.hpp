// The one object through which the tool talks to an Ostrane server: construction (reachability,
// trust, server certificate, API version, login, product version), the login state, the
// transport chain every request passes, and the request operations.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/certificate.hpp"
#include "errors/errors.hpp"
#include "json/binding.hpp"
#include "osn/http.hpp"
#include "osn/request.hpp"
#include "osn/run_cache.hpp"
#include "osn/session.hpp"
#include "platform/trust_store.hpp"
#include "semver/semver.hpp"

namespace zandrel::osn {

class HttpsTransport;

// The connection configuration the command layer fills.
struct ClientConfig {
  std::string host;
  int port = 0;              // 0 means 443
  std::string organization;  // empty: "system" (the provider)
  std::string api_version;   // empty: negotiated with the server
  std::string username;      // password login, without organization
  std::string password;
  std::string auth_token;        // a JSON web token is used as access token, anything else is a
                                 // refresh token
  std::string certificate;       // PEM text of certificates to trust
  std::string certificate_file;  // path of a PEM file with more certificates to trust
  std::string operation_id;      // client request id of every request; empty: none
  int retry_count = 0;           // retries of transient failures; <= 0: none
  bool accept_missing_product_version = false;  // a 403 on the cells list is tolerated

  // The certificates of `certificate` followed by those of `certificate_file`.
  std::vector<crypto::Certificate> LoadCertificates() const;
};

// A server's error document, as far as an error message shows it: the texts inside a JSON
// document are cut to kMaxServerErrorTextBytes each, and the whole to kMaxServerErrorBytes, each
// with a note of what was cut.
inline constexpr size_t kMaxServerErrorBytes = 8 * 1024;
inline constexpr size_t kMaxServerErrorTextBytes = 2 * 1024;
// `body` masked (a server may echo a secret it was sent) and cut as above.
std::string ServerErrorText(std::string_view body);

// The server answered with a status the request did not accept. A status error of the error
// model (its message is the server's error document, or a text naming the request) that also
// carries the whole answer.
class UnexpectedStatusError : public errors::StatusError {
 public:
  UnexpectedStatusError(const errors::StatusError& error, std::shared_ptr<const Response> response);
  const Response& response() const { return *response_; }

 private:
  std::shared_ptr<const Response> response_;
};

// True for a JSON web token: split at ".", at least two parts, the second one unpadded base64url
// of valid JSON.
bool IsJsonWebToken(std::string_view token);

// The product version from which the server runs instance operations itself.
const semver::Version& VersionSupportsSolutionsOrganization();

class Client : public std::enable_shared_from_this<Client> {
  struct Passkey {};

 public:
  // Builds and connects a client (throws the first failure of the construction).
  static std::shared_ptr<Client> New(const ClientConfig& config);

  Client(Passkey, const ClientConfig& config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // --- Accessors ---
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::string& Organization() const { return organization_; }
  const std::string& ApiVersion() const { return api_version_; }
  const semver::Version& ProductVersion() const { return product_version_; }
  // PEM text of the certificates the user supplied; empty when the system store is used.
  const std::string& Certificates() const { return certificates_; }
  // Thumbprint of the server's own certificate.
  const std::string& Thumbprint() const { return thumbprint_; }
  const std::string& OperationId() const { return operation_id_; }
  int RetryCount() const { return retry_count_; }
  bool SkipsLogging() const { return skip_logging_; }
  std::string NovpId() const;
  std::string AccessToken() const;

  // What this run learnt from the server. Shared with the copies of WithLogging; a copy logged in
  // as another user starts with its own.
  RunCache& Cache() const { return *cache_; }

  // True when the product version is at least 10.4.1.0.
  bool SupportsSolutionsOrganization() const;

  // The absolute URL of a server path; a path beginning with "http" is returned unchanged.
  std::string Url(std::string_view path) const;

  // --- Copies --- (tokens, session and usage-data id evolve separately from then on)
  // A client whose requests are (or are not) traced; this very client when that is already so.
  std::shared_ptr<Client> WithLogging(bool enabled);
  // An authenticated copy acting as another user.
  std::shared_ptr<Client> WithCredentials(const std::string& username, const std::string& password,
                                          const std::string& organization);
  // An authenticated copy logged in with another refresh token.
  std::shared_ptr<Client> WithRefreshToken(const std::string& refresh_token,
                                           const std::string& organization);

  // --- Login state ---
  // Logs in when no access token is held, then loads the session when none is held.
  void EnsureAuthenticated();
  // Obtains an access token by the kind of credentials held (nothing when one is held).
  void Login();
  // Ends the server session of the held token and drops token and session; nothing without a
  // token; "not authenticated with ostrane" without a session.
  void Logout();
  // Reads and keeps the current session when none is held.
  void LoadCurrentSession();
  // The held session, or null.
  std::shared_ptr<const Session> CurrentSession() const;
  // The held session; throws "not authenticated with ostrane" without one.
  std::shared_ptr<const Session> CurrentSessionOrFail() const;
  std::shared_ptr<const Session> CurrentSessionOrPanic() const { return CurrentSessionOrFail(); }
  // A refresh token, or a user name and a password, are held.
  bool CanRenewAccessToken() const;
  // The token came from a login of this client.
  bool HasAccessTokenOwnership() const;
  // Logs out (ignoring a failure) and in again; false without renewable credentials.
  bool InvalidateAccessToken();
  // After a grant to the session's role: InvalidateAccessToken at once, or, while a RenewalHold
  // is held, before the first request sent once no hold is left (one renewal for all the grants
  // made meanwhile; a failure of it fails that request). False without renewable credentials.
  bool RenewAccessToken();
  // Postpones renewals asked for while it lives. Only for runs of grants whose requests in
  // between do not use the rights granted (role rights and entity definitions).
  class RenewalHold {
   public:
    explicit RenewalHold(Client& client);
    ~RenewalHold();
    RenewalHold(const RenewalHold&) = delete;
    RenewalHold& operator=(const RenewalHold&) = delete;

   private:
    Client& client_;
  };
  // Logs out when a token is held.
  void CloseSession();
  // Logs out only when this client obtained its token itself.
  void CloseMySession();
  // Reads the current session afresh; "session has expired or was closed" on failure.
  void ValidateSession();

  // --- Requests --- (an unexpected status throws UnexpectedStatusError; a transport failure
  // throws the wrapped error)
  Response Get(const GetRequestParams& params);
  Response Post(const PostRequestParams& params);
  Response Put(const PutRequestParams& params);
  Response Delete(const DeleteRequestParams& params);
  template <typename T>
  void GetEntity(const GetRequestParams& params, T& target) {
    Decode(Get(params), target);
  }
  template <typename T>
  void PostEntity(const PostRequestParams& params, T& target) {
    Decode(Post(params), target);
  }
  template <typename T>
  void PutEntity(const PutRequestParams& params, T& target) {
    Decode(Put(params), target);
  }
  template <typename T>
  void DeleteEntity(const DeleteRequestParams& params, T& target) {
    Decode(Delete(params), target);
  }

  // Sends a prepared request through the transport chain, reads the answer and checks its
  // status (empty `expected`: every status is accepted).
  Response Do(HttpRequest request, const std::vector<int>& expected);

  // Media type helpers.
  std::string HeaderJSONAccept() const { return "application/json;version=" + api_version_; }
  std::string HeaderJSONPlusAccept() const { return "application/*+json;version=" + api_version_; }
  std::string HeaderTextAccept() const { return "text/plain;version=" + api_version_; }
  static std::string HeaderJSONContentType() { return "application/json"; }
  static std::string HeaderJSONPlusContentType() { return "application/*+json"; }

  // --- Used by the transport chain ---
  // The token to send; logs in (once for all concurrent callers) when none is held.
  std::string TokenForRequest();
  // After a 401 answered to `used_token`: the token to send again. Logs in once, however many
  // workers met the 401 with the same token at the same time.
  std::string RenewAfterUnauthorized(const std::string& used_token);
  void RecordNovpId(const std::string& value);
  // Replaces every held secret in `text` (tokens, password) by a mark, for log records.
  std::string Redact(std::string text) const;
  // Throws when the URL does not lead over https to the port of this client's server. For the
  // client's own host name answers "", for another name the public key pin
  // ("sha256//<base64>") its server must present: that of the server logged in to.
  std::string CheckCredentialTarget(const std::string& url) const;

 private:
  template <typename T>
  static void Decode(const Response& response, T& target) {
    try {
      json::Unmarshal(response.body, target);
    } catch (const std::exception& e) {
      throw errors::Wrap(e);
    }
  }

  std::shared_ptr<Client> Copy() const;
  void BuildChain();
  void Connect(const ClientConfig& config);
  void NegotiateApiVersion();
  void ReadProductVersion(bool accept_missing);
  void LoginPassword();
  // Holds `session` as the current one; the session rights read before are forgotten.
  void KeepSession(std::shared_ptr<const SessionType> session);
  void LoginRefreshToken();
  void LoginLocked();
  void RenewWhenDue();
  HttpRequest Prepare(const std::string& method, const std::string& organization_id,
                      const std::string& url, const std::vector<Query>& queries,
                      const std::string& accept) const;

  // Fixed at construction (or when a copy is made).
  std::string host_;
  int port_ = 443;
  std::string organization_;
  std::string api_version_;
  std::string username_;
  std::string password_;
  std::string refresh_token_;
  std::string operation_id_;
  semver::Version product_version_;
  std::string certificates_;
  std::string thumbprint_;
  // The public key of the server logged in to, as a pin (empty before the connection).
  std::string public_key_pin_;
  bool skip_logging_ = false;
  int retry_count_ = 0;
  std::shared_ptr<HttpsTransport> transport_;  // shared with copies (trust and connections)
  std::shared_ptr<RunCache> cache_ = std::make_shared<RunCache>();
  std::unique_ptr<RoundTripper> chain_;

  // Changed by logins, logouts and answers, from any worker.
  mutable std::mutex mu_;
  std::string access_token_;
  std::string novp_id_;
  std::shared_ptr<const SessionType> session_;
  bool has_access_token_ownership_ = false;
  // Held while a login runs, so that concurrent workers cause one login.
  std::mutex login_mu_;
  // A renewal postponed by RenewalHold; held while the renewal runs, so that it runs once.
  std::mutex renewal_mu_;
  int renewal_holds_ = 0;
  std::atomic<bool> renewal_due_{false};
};

using ClientPtr = std::shared_ptr<Client>;

// The client as `osn.NewClient` builds it.
inline ClientPtr NewClient(const ClientConfig& config) { return Client::New(config); }

}  // namespace zandrel::osn
