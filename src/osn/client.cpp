/*
 * Connects to an Ostrane server, logs in and sends HTTP requests with the resulting login. New
 * drives Connect, which settles trust, builds the transport chain, picks an API version,
 * authenticates and reads the product version, in that order since later steps send requests
 * through the chain. Get, Post, Put and Delete build a request and hand it to Do, which runs the
 * chain and turns unexpected statuses into errors. Token and session are shared by threads under
 * mu_, while login_mu_ lets one login run at a time and is taken before mu_. Copies share the
 * transport but hold their own login state and need their own chain.
 */
#include "osn/client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "crypto/host_certificates.hpp"
#include "logging/logging.hpp"
#include "osn/https_transport.hpp"
#include "osn/stages.hpp"
#include "utils/secrets.hpp"
#include "utils/text.hpp"

namespace zandrel::osn {
namespace {

// Removes line feeds at both ends only; spaces, carriage returns and inner line feeds stay. Text
// made of nothing but line feeds becomes empty.
std::string StripLineFeeds(std::string_view text) {
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return std::string(text);
}

// Binary mode keeps the bytes as stored. An empty file gives an empty string, not an error,
// because only a bad stream counts as a failed read.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw errors::Newf("open {}: {}", path, std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw errors::Newf("read {}: {}", path, std::strerror(errno));
  return out.str();
}

// Collects six bits per character and emits a byte once eight are there. "e30" has the values 30,
// 55 and 52: after two characters 12 bits are held and the upper eight give 123, '{'; the third
// leaves 10 bits, giving 125, '}', so the result is "{}". The two bits left over are dropped. Any
// other character, '=' padding included, yields nullopt.
std::optional<std::string> DecodeBase64UrlUnpadded(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // One character beyond a group of four carries only six bits, too few for a byte, so no valid
  // encoding has this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Bits already emitted are shifted out at the top of acc over time; only the lowest bits,
    // counted by bits, still matter.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// Like the three structs after it, this holds just the part of a server answer that is read here.
// JsonFields pairs each JSON key with its member, so the two names may differ, as with versionInfo
// and version_info.
struct VersionInfo {
  std::string version;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("version", &VersionInfo::version));
  }
};
struct VersionList {
  std::vector<VersionInfo> version_info;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("versionInfo", &VersionList::version_info));
  }
};
struct Cell {
  std::string product_version;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("productVersion", &Cell::product_version));
  }
};
struct CellList {
  std::vector<Cell> values;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("values", &CellList::values));
  }
};

// Port 0 stands for a URL that names no port and has a scheme other than http or https, or that
// names port 0 itself. The host of a bracketed IPv6 address is kept without its brackets.
struct Origin {
  std::string scheme, host;
  int port = 0;
  bool has_user = false;
};

std::optional<Origin> ParseOrigin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = std::string(url.substr(0, sep));
  size_t end = url.find_first_of("/?#", sep + 3);
  std::string_view authority =
      url.substr(sep + 3, end == std::string_view::npos ? end : end - sep - 3);
  // The last '@' ends the user part, so in "a@b@c" the host is c and not b.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    o.has_user = true;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  o.host = std::string(host);
  if (port.empty()) {
    o.port =
        utils::EqualFold(o.scheme, "https") ? 443 : (utils::EqualFold(o.scheme, "http") ? 80 : 0);
  } else {
    o.port = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      o.port = o.port * 10 + (c - '0');
      // Checked after each digit, so a long run of digits is refused before the int can overflow.
      if (o.port > 65535) return std::nullopt;
    }
  }
  return o;
}

}  // namespace

// --- Configuration and construction ---

std::vector<crypto::Certificate> ClientConfig::LoadCertificates() const {
  // Certificates given inline come first, followed by those of the file; setting both adds them
  // up. With neither set the result is empty, on which Connect falls back to the system's trust
  // store.
  std::vector<crypto::Certificate> out;
  if (!certificate.empty()) out = crypto::DecodeCertificates(StripLineFeeds(certificate));
  if (!certificate_file.empty()) {
    std::string text;
    try {
      text = ReadWholeFile(certificate_file);
    } catch (const std::exception& e) {
      throw errors::Wrap(e);
    }
    auto more = crypto::DecodeCertificates(StripLineFeeds(text));
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// Secrets are masked before anything is cut, since a cut through the middle of a secret would
// leave a piece that no longer matches it. The size limit applies to the masked text.
std::string ServerErrorText(std::string_view body) {
  std::string text = utils::MaskSecrets(body);
  if (text.size() <= kMaxServerErrorBytes) return text;
  // A JSON document stays one, so that its message is still found in it.
  json::Json document = json::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_structured()) {
    // The lambda receives itself as a parameter because a lambda cannot name itself to recurse. It
    // shortens string values at any depth and leaves object keys alone.
    auto cut = [](auto& self, json::Json& v) -> void {
      if (v.is_string()) {
        auto& t = v.get_ref<std::string&>();
        if (t.size() > kMaxServerErrorTextBytes)
          t = utils::CutText(std::move(t), kMaxServerErrorTextBytes);
      } else if (v.is_structured()) {
        for (auto& e : v) self(self, e);
      }
    };
    cut(cut, document);
    // The replace handler keeps dump from throwing should a shortened string hold invalid UTF-8.
    text = document.dump(-1, ' ', false, json::Json::error_handler_t::replace);
  }
  // Many short strings can still exceed the limit together, so the total is cut as well; the text
  // may then no longer parse as JSON.
  return utils::CutText(std::move(text), kMaxServerErrorBytes);
}

// Shares the node of the given error rather than building a new one. The static cast does no
// check: the node must be a StatusNode, as it is for an error made by WithHttpStatus.
UnexpectedStatusError::UnexpectedStatusError(const errors::StatusError& error,
                                             std::shared_ptr<const Response> response)
    : errors::StatusError(std::static_pointer_cast<errors::StatusNode>(error.node())),
      response_(std::move(response)) {}

// Only the second dot-separated part is looked at: it must decode to valid JSON. No signature is
// checked and no claim is read, since the answer just tells an access token from a refresh token.
// "x.e30.y" passes, as its middle part is "{}"; a token without a dot does not.
bool IsJsonWebToken(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return false;
  std::string_view rest = token.substr(first + 1);
  std::string_view second = rest.substr(0, rest.find('.'));
  auto decoded = DecodeBase64UrlUnpadded(second);
  return decoded.has_value() && json::Json::accept(*decoded);
}

// Parsed on first use, which the language makes thread-safe for a local static, so callers do not
// depend on the initialization order of globals.
const semver::Version& VersionSupportsSolutionsOrganization() {
  static const semver::Version version = semver::Version::Parse("10.4.1.0");
  return version;
}

Client::Client(Passkey, const ClientConfig& config)
    : host_(config.host),
      port_(config.port == 0 ? 443 : config.port),
      organization_(config.organization.empty() ? "system" : config.organization),
      api_version_(config.api_version),
      username_(config.username),
      password_(config.password),
      operation_id_(config.operation_id),
      retry_count_(config.retry_count) {
  // A token in JWT form is used directly as the access token, so no login is needed; any other
  // token is kept as a refresh token and exchanged for an access token in LoginRefreshToken.
  if (!config.auth_token.empty()) {
    if (IsJsonWebToken(config.auth_token)) {
      access_token_ = config.auth_token;
    } else {
      refresh_token_ = config.auth_token;
    }
  }
  utils::RegisterSecret(password_);
  utils::RegisterSecret(config.auth_token);
}

Client::~Client() = default;

// Connect cannot run inside the constructor: it may reach WithLogging, which calls
// shared_from_this, and that works only once a shared_ptr owns the client.
std::shared_ptr<Client> Client::New(const ClientConfig& config) {
  auto client = std::make_shared<Client>(Passkey{}, config);
  client->Connect(config);
  return client;
}

void Client::Connect(const ClientConfig& config) {
  // Reachability: any certificate will do here; trust is decided below.
  try {
    crypto::TlsSettings any;
    any.verify = false;
    crypto::GetHostCertificates(host_, port_, any);
  } catch (const crypto::ConnectError& e) {
    // The cause (refused, unknown host, time-out, not TLS) follows the message.
    throw errors::Wrap(errors::New(e.Reason()),
                       {fmt::format("ostrane endpoint is not reachable: {}:{}", host_, port_)});
  } catch (const std::exception& e) {
    throw errors::Wrap(e, {fmt::format("ostrane endpoint is not reachable: {}:{}", host_, port_)});
  }

  std::vector<crypto::Certificate> roots = config.LoadCertificates();
  std::optional<platform::TrustStore> trust;
  // Configured certificates replace the system's trust store, they do not extend it.
  if (!roots.empty()) {
    certificates_ = StripLineFeeds(crypto::EncodeCertificates(roots));
    trust = platform::TrustStore::FromPem(certificates_);
  } else {
    trust = platform::TrustStore::System();
  }

  crypto::TlsSettings verified;
  verified.verify = true;
  verified.roots = roots;
  std::vector<crypto::Certificate> chain =
      crypto::GetHostCertificates(host_, config.port, verified);
  if (chain.empty()) throw errors::Newf("{}:{} presented no certificate", host_, port_);
  // The first certificate of the chain is the server's own. The pin of its key is what
  // CheckCredentialTarget later demands of a server reached under another name.
  thumbprint_ = crypto::GetCertificateThumbprint(chain.front());
  public_key_pin_ = crypto::GetPublicKeyPin(chain.front());

  transport_ = std::make_shared<HttpsTransport>(std::move(*trust));
  BuildChain();

  if (api_version_.empty()) NegotiateApiVersion();
  EnsureAuthenticated();
  ReadProductVersion(config.accept_missing_product_version);
}

// The chain is tied to this client's address and to the retry and logging settings of the moment.
// It must be built anew after either setting changes, and for each copy before its first request.
void Client::BuildChain() {
  chain_ = BuildTransportChain(this, transport_, retry_count_, skip_logging_);
}

// Runs only when no API version is configured. A single version that does not parse fails the
// whole connection, and the empty list is refused because front() needs an element.
void Client::NegotiateApiVersion() {
  GetRequestParams params;
  params.url = "/api/versions";
  params.accept = "application/*+json";
  params.expected_status_codes = {200};
  VersionList list;
  GetEntity(params, list);
  if (list.version_info.empty()) throw errors::New("unable to get Ostrane API versions");
  std::vector<semver::Version> versions;
  for (const auto& info : list.version_info) {
    try {
      versions.push_back(semver::Version::Parse(info.version));
    } catch (const std::exception& e) {
      throw errors::Wrap(e);
    }
  }
  semver::Sort(versions, true);
  api_version_ = versions.front().Original();
}

void Client::ReadProductVersion(bool accept_missing) {
  GetRequestParams params;
  params.url = "/cloudapi/1.0.0/cells?pageSize=1";
  params.accept = HeaderJSONAccept();
  params.expected_status_codes = {200};
  // Without this entry Do throws on a 403, so the branch below is reached only when a missing
  // version is acceptable.
  if (accept_missing) params.expected_status_codes.push_back(403);
  Response response = Get(params);
  if (response.status_code == 403) {
    product_version_ = semver::Version::Parse("0.0.0-MISSING");
    return;
  }
  CellList cells;
  Decode(response, cells);
  if (cells.values.empty()) throw errors::New("unable to get Ostrane product version");
  try {
    product_version_ = semver::Version::Parse(cells.values.front().product_version);
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  }
}

// --- Accessors ---

std::string Client::NovpId() const {
  std::lock_guard<std::mutex> lock(mu_);
  return novp_id_;
}

std::string Client::AccessToken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return access_token_;
}

bool Client::SupportsSolutionsOrganization() const {
  return product_version_.Compare(VersionSupportsSolutionsOrganization()) >= 0;
}

std::string Client::Url(std::string_view path) const {
  if (path.rfind("http", 0) == 0) return std::string(path);
  std::string out = fmt::format("https://{}:{}", host_, port_);
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

// --- Copies ---

std::shared_ptr<Client> Client::Copy() const {
  // The copy has no chain yet: the caller adjusts its settings and then calls BuildChain. The
  // transport and the run cache are shared with this client, while token and session are taken as
  // they are now, so a later renewal in one client is not seen by the other.
  auto c = std::make_shared<Client>(Passkey{}, ClientConfig{});
  c->host_ = host_;
  c->port_ = port_;
  c->organization_ = organization_;
  c->api_version_ = api_version_;
  c->username_ = username_;
  c->password_ = password_;
  c->refresh_token_ = refresh_token_;
  c->operation_id_ = operation_id_;
  c->product_version_ = product_version_;
  c->certificates_ = certificates_;
  c->thumbprint_ = thumbprint_;
  c->public_key_pin_ = public_key_pin_;
  c->skip_logging_ = skip_logging_;
  c->retry_count_ = retry_count_;
  c->transport_ = transport_;
  c->cache_ = cache_;
  // Token, session and ownership are read under one lock so that they belong to the same login.
  // The copy needs no lock, as no other thread can reach it yet.
  std::lock_guard<std::mutex> lock(mu_);
  c->access_token_ = access_token_;
  c->novp_id_ = novp_id_;
  c->session_ = session_;
  c->has_access_token_ownership_ = has_access_token_ownership_;
  return c;
}

std::shared_ptr<Client> Client::WithLogging(bool enabled) {
  // When the setting already matches, the caller gets this very client and not a copy.
  if (skip_logging_ == !enabled) return shared_from_this();
  // The copy starts from the renewed token, not from one about to be logged out.
  if (renewal_due_) RenewWhenDue();
  auto c = Copy();
  c->skip_logging_ = !enabled;
  c->BuildChain();
  return c;
}

std::shared_ptr<Client> Client::WithCredentials(const std::string& username,
                                                const std::string& password,
                                                const std::string& organization) {
  auto c = Copy();
  c->username_ = username;
  c->password_ = password;
  utils::RegisterSecret(password);
  c->organization_ = organization.empty() ? "system" : organization;
  // The refresh token has to go because LoginLocked prefers it to a password; the access token and
  // session have to go because EnsureAuthenticated would otherwise keep them and skip the login.
  c->refresh_token_.clear();
  c->access_token_.clear();
  c->session_.reset();
  // A new cache keeps what was read under the former login from being served to this one. It must
  // be in place before the login, since KeepSession clears session rights in whichever cache it
  // finds.
  c->cache_ = std::make_shared<RunCache>();
  c->BuildChain();
  c->EnsureAuthenticated();
  return c;
}

std::shared_ptr<Client> Client::WithRefreshToken(const std::string& refresh_token,
                                                 const std::string& organization) {
  auto c = Copy();
  // The copied user name and password stay, but LoginLocked turns to them only if the refresh
  // token is empty.
  c->refresh_token_ = refresh_token;
  utils::RegisterSecret(refresh_token);
  c->organization_ = organization.empty() ? "system" : organization;
  c->access_token_.clear();
  c->session_.reset();
  c->cache_ = std::make_shared<RunCache>();
  c->BuildChain();
  c->EnsureAuthenticated();
  return c;
}

// --- Login state ---

void Client::EnsureAuthenticated() {
  if (AccessToken().empty()) Login();
  // Needed when the configuration supplied an access token: no login ran, so nothing has read the
  // session yet.
  if (!CurrentSession()) LoadCurrentSession();
}

void Client::Login() {
  std::lock_guard<std::mutex> guard(login_mu_);
  LoginLocked();
}

// The caller must hold login_mu_. A thread that waited for the lock while another logged in finds
// the token here and returns without a second login.
void Client::LoginLocked() {
  if (!AccessToken().empty()) return;
  // While the mark lives, TokenForRequest can tell through InLoginOf that a request belongs to
  // this login, and throws instead of locking login_mu_ a second time, which would deadlock.
  LoginMark mark(this);
  if (!refresh_token_.empty()) {
    LoginRefreshToken();
  } else if (!username_.empty() && !password_.empty()) {
    LoginPassword();
  } else {
    throw errors::New("Ostrane refresh token or username/password must be provided");
  }
}

void Client::LoginPassword() {
  logging::Debug("Authenticating with Ostrane using username and password");
  PostRequestParams params;
  // The comparison ignores case, so "System" also selects the provider login; any other
  // organization uses the tenant one. The name sent has the form user@organization, for example
  // "ann@acme".
  params.url = utils::EqualFold(organization_, "system") ? "/cloudapi/1.0.0/sessions/provider"
                                                         : "/cloudapi/1.0.0/sessions";
  params.accept = HeaderJSONAccept();
  params.content_type = HeaderJSONAccept();
  params.username = username_ + "@" + organization_;
  params.password = password_;
  params.expected_status_codes = {200};
  Response response = Post(params);
  std::string token = response.header.Get("X-QUORIX-TARVEX-ACCESS-TOKEN");
  // Without a token every later request would log in again, without end.
  if (token.empty()) throw errors::New("ostrane login answer holds no access token");
  utils::RegisterSecret(token);
  {
    // The token is stored before any session read, because LoadCurrentSession sends its request
    // with it, through a copy made at that point or through this client.
    std::lock_guard<std::mutex> lock(mu_);
    access_token_ = token;
    has_access_token_ownership_ = true;
  }
  // The login answers with the new session; an answer that does not describe all of it (no
  // organization or role, as some servers give) is followed by a read of the current session.
  auto session = std::make_shared<SessionType>();
  try {
    json::Unmarshal(response.body, *session);
  } catch (const std::exception&) {
    session.reset();
  }
  if (session && session->IsComplete()) {
    KeepSession(std::move(session));
  } else {
    LoadCurrentSession();
  }
}

void Client::LoginRefreshToken() {
  logging::Info("Using API token authentication for Ostrane");
  PostRequestParams params;
  params.url = utils::EqualFold(organization_, "system")
                   ? "/oauth/provider/token"
                   : fmt::format("/oauth/tenant/{}/token", PathSegment(organization_));
  params.values =
      FormValues{{"grant_type", {"refresh_token"}}, {"refresh_token", {refresh_token_}}};
  params.accept = "application/json";
  params.content_type = "application/x-www-form-urlencoded";
  params.expected_status_codes = {200};
  OAuthToken token;
  PostEntity(params, token);
  if (token.access_token.empty()) throw errors::New("ostrane token answer holds no access token");
  utils::RegisterSecret(token.access_token);
  utils::RegisterSecret(token.refresh_token);
  {
    std::lock_guard<std::mutex> lock(mu_);
    access_token_ = token.access_token;
    has_access_token_ownership_ = true;
  }
  LoadCurrentSession();
}

void Client::Logout() {
  // Logging out without a token is a no-op. With a token the session must be known too, as its id
  // is part of the URL.
  if (AccessToken().empty()) return;
  // A session that ends needs no renewal.
  renewal_due_ = false;
  auto session = CurrentSession();
  if (!session) throw errors::New("not authenticated with ostrane");
  DeleteRequestParams params;
  params.url = "/cloudapi/1.0.0/sessions/" + PathSegment(session->Id());
  params.accept = HeaderJSONAccept();
  params.expected_status_codes = {204};
  Delete(params);
  // Reached only after the server confirmed the end; if Delete throws, token and session both
  // stay. The lock is not held during the request, which itself reads the token under mu_.
  std::lock_guard<std::mutex> lock(mu_);
  session_.reset();
  access_token_.clear();
}

// Does nothing while a session is kept, so a caller that wants a fresh answer must reset session_
// first, as ValidateSession does. The read goes through a client with logging off, but the result
// is kept in this one.
void Client::LoadCurrentSession() {
  if (CurrentSession()) return;
  auto reader = WithLogging(false);
  GetRequestParams params;
  params.url = "/cloudapi/1.0.0/sessions/current";
  params.accept = HeaderJSONAccept();
  params.expected_status_codes = {200};
  auto session = std::make_shared<SessionType>();
  reader->GetEntity(params, *session);
  KeepSession(std::move(session));
}

void Client::KeepSession(std::shared_ptr<const SessionType> session) {
  // What the former session's role held is read again under the new one.
  cache_->Forget(RunCache::Area::kSessionRights);
  std::lock_guard<std::mutex> lock(mu_);
  session_ = std::move(session);
}

std::shared_ptr<const Session> Client::CurrentSession() const {
  std::lock_guard<std::mutex> lock(mu_);
  return session_;
}

std::shared_ptr<const Session> Client::CurrentSessionOrFail() const {
  auto session = CurrentSession();
  if (!session) throw errors::New("not authenticated with ostrane");
  return session;
}

bool Client::CanRenewAccessToken() const {
  return !refresh_token_.empty() || (!username_.empty() && !password_.empty());
}

bool Client::HasAccessTokenOwnership() const {
  std::lock_guard<std::mutex> lock(mu_);
  return has_access_token_ownership_;
}

// False means there are no credentials to renew with, and the current token is left untouched.
// True means the login step passed, not that the token is new; a failing login throws.
bool Client::InvalidateAccessToken() {
  if (!CanRenewAccessToken()) return false;
  if (!AccessToken().empty()) {
    try {
      Logout();
    } catch (const std::exception&) {
      // The old token stays; the login below then keeps it.
    }
  }
  Login();
  return true;
}

bool Client::RenewAccessToken() {
  {
    std::lock_guard<std::mutex> guard(renewal_mu_);
    // During a hold the token must not change, so the renewal is only noted and reported as
    // accepted. It takes place after the last hold ends, when TokenForRequest, WithLogging or
    // ValidateSession next finds it due.
    if (renewal_holds_ > 0) {
      if (!CanRenewAccessToken()) return false;
      renewal_due_ = true;
      return true;
    }
  }
  return InvalidateAccessToken();
}

// Holds are counted, so they may nest or overlap across threads. The hold keeps a reference, so
// the client must outlive it.
Client::RenewalHold::RenewalHold(Client& client) : client_(client) {
  std::lock_guard<std::mutex> guard(client_.renewal_mu_);
  ++client_.renewal_holds_;
}

// Ending the last hold does not renew by itself; a destructor that sent requests could throw.
Client::RenewalHold::~RenewalHold() {
  std::lock_guard<std::mutex> guard(client_.renewal_mu_);
  --client_.renewal_holds_;
}

void Client::RenewWhenDue() {
  // Held for the whole renewal, so a new hold waits until the token has settled. That is also why
  // the flag must be cleared before the requests below: seeing it set, they would come back here
  // and lock this mutex twice.
  std::lock_guard<std::mutex> guard(renewal_mu_);
  if (!renewal_due_ || renewal_holds_ > 0) return;
  // Cleared first: the logout and the session read of the renewal pass here again.
  renewal_due_ = false;
  InvalidateAccessToken();
}

void Client::CloseSession() {
  if (!AccessToken().empty()) Logout();
}

// Ends only a session that a login of this client, or of the one it was copied from, opened. An
// access token handed in by configuration stays valid for its other users, whereas CloseSession
// ends that one too.
void Client::CloseMySession() {
  if (HasAccessTokenOwnership() && !AccessToken().empty()) Logout();
}

void Client::ValidateSession() {
  // The session to read is the renewed one.
  if (renewal_due_) RenewWhenDue();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Without the reset LoadCurrentSession would return at once and nothing would be asked of the
    // server. If the read fails, the client is left without a session.
    session_.reset();
  }
  try {
    LoadCurrentSession();
  } catch (const std::exception& e) {
    throw errors::Wrap(e, {"session has expired or was closed"});
  }
}

std::string Client::TokenForRequest() {
  if (renewal_due_) RenewWhenDue();
  {
    // The lock is limited to this block because LoginLocked takes mu_ again further down.
    std::lock_guard<std::mutex> lock(mu_);
    if (!access_token_.empty()) return access_token_;
  }
  if (InLoginOf(this)) throw errors::New("not authenticated with ostrane");
  std::lock_guard<std::mutex> guard(login_mu_);
  LoginLocked();
  return AccessToken();
}

// The parameter is the token the server rejected. If two workers fail with T1, the first logs in
// and stores T2; the second then gets the lock, sees that T2 differs from T1 and returns it
// without another login.
std::string Client::RenewAfterUnauthorized(const std::string& used_token) {
  std::lock_guard<std::mutex> guard(login_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Another worker renewed while this one waited: its token serves.
    if (!access_token_.empty() && access_token_ != used_token) return access_token_;
    access_token_.clear();
    // The session goes with the token, or the login's LoadCurrentSession would keep the old one.
    // Should no credentials be at hand, LoginLocked throws and the client stays without a token.
    session_.reset();
  }
  LoginLocked();
  return AccessToken();
}

void Client::RecordNovpId(const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (novp_id_ != value) novp_id_ = value;
}

std::string Client::Redact(std::string text) const {
  std::vector<std::string> secrets = {password_, refresh_token_};
  {
    std::lock_guard<std::mutex> lock(mu_);
    secrets.push_back(access_token_);
  }
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    // The search resumes 10 characters on, the length of "[REDACTED]". Otherwise a secret such as
    // "RED" would be found inside its own replacement again and again, and the loop would not end.
    for (size_t pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + 10)) {
      text.replace(pos, secret.size(), "[REDACTED]");
    }
  }
  return text;
}

// Returns an empty string for the server logged in to, or the key pin that another host must
// present; anything else throws. With host "a" and port 443, https to "A" gives "", https to "b"
// gives the pin, and both http to "a" and https to "b" on port 8443 are refused.
std::string Client::CheckCredentialTarget(const std::string& url) const {
  auto origin = ParseOrigin(url);
  bool https = origin && utils::EqualFold(origin->scheme, "https") && !origin->has_user &&
               origin->port == port_;
  if (https && utils::EqualFold(origin->host, host_)) return "";
  // A server behind a public name hands out links under another of its names: such a link is
  // followed only to a server holding the very key of the one logged in to.
  if (https && !origin->host.empty() && !public_key_pin_.empty()) return public_key_pin_;
  // The hint to log in under the other name helps only when the host differs. A wrong scheme or
  // port on the same host, user data in the URL or a URL that does not parse gets the plain
  // message below.
  if (origin && !origin->host.empty() && !utils::EqualFold(origin->host, host_)) {
    throw errors::Newf(
        "refusing to send ostrane credentials to '{}': {} is not the server {}:{} (if it is the "
        "server's public name, log in with --host {})",
        RedactUrl(url), origin->host, host_, port_, origin->host);
  }
  throw errors::Newf("refusing to send ostrane credentials to '{}': not the server {}:{}",
                     RedactUrl(url), host_, port_);
}

// --- Requests ---

HttpRequest Client::Prepare(const std::string& method, const std::string& organization_id,
                            const std::string& url, const std::vector<Query>& queries,
                            const std::string& accept) const {
  HttpRequest request;
  request.method = method;
  request.url = AddQueries(Url(url), queries);
  request.header.Set("Accept", accept.empty() ? HeaderJSONAccept() : accept);
  if (!organization_id.empty()) {
    // The header takes a bare id, so LastUuid picks it out of organization_id. Without an
    // organization the header is left out.
    request.header.Set("X-QUORIX-TARVEX-TENANT-CONTEXT", LastUuid(organization_id));
  }
  return request;
}

namespace {

std::string SerializeBody(const std::optional<json::Json>& body) {
  // A missing body is sent as the JSON text null, not as zero bytes; this holds for Post, Put and
  // Delete.
  if (!body) return "null";
  try {
    // JSON has no form for NaN or infinity, and dumping would silently write null in their place.
    json::CheckFinite(*body);
    return json::Dump(*body);
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  }
}

void SetWriteHeaders(HttpRequest& request, const std::string& content_type, bool has_body,
                     const std::string& etag, const std::string& org_urn) {
  if (!etag.empty()) request.header.Set("If-Match", etag);
  if (!content_type.empty()) {
    // An explicit type wins. The JSON default applies only when a JSON body is set, so a caller
    // sending form values must name the content type itself, as LoginRefreshToken does.
    request.header.Set("Content-Type", content_type);
  } else if (has_body) {
    request.header.Set("Content-Type", "application/json");
  }
  if (!org_urn.empty()) request.header.Set("authHeader", org_urn);
}

}  // namespace

Response Client::Get(const GetRequestParams& p) {
  HttpRequest request = Prepare("GET", p.organization_id, p.url, p.queries, p.accept);
  return Do(std::move(request), p.expected_status_codes);
}

Response Client::Post(const PostRequestParams& p) {
  // Form values take precedence over a JSON body if both are set. Encoding comes first, so a body
  // that cannot be serialized throws before anything is sent.
  std::string body = p.values ? EncodeForm(*p.values) : SerializeBody(p.body);
  HttpRequest request = Prepare("POST", p.organization_id, p.url, p.queries, p.accept);
  // Basic credentials are attached only when both parts are present; LoginPassword relies on this.
  if (!p.username.empty() && !p.password.empty()) {
    request.basic_user = p.username;
    request.basic_password = p.password;
  }
  SetWriteHeaders(request, p.content_type, p.body.has_value(), p.etag, p.org_urn);
  request.body = std::make_shared<BytesBody>(std::move(body));
  return Do(std::move(request), p.expected_status_codes);
}

Response Client::Put(const PutRequestParams& p) {
  std::string body = SerializeBody(p.body);
  HttpRequest request = Prepare("PUT", p.organization_id, p.url, p.queries, p.accept);
  SetWriteHeaders(request, p.content_type, p.body.has_value(), p.etag, p.org_urn);
  request.body = std::make_shared<BytesBody>(std::move(body));
  return Do(std::move(request), p.expected_status_codes);
}

Response Client::Delete(const DeleteRequestParams& p) {
  std::string body = p.values ? EncodeForm(*p.values) : SerializeBody(p.body);
  HttpRequest request = Prepare("DELETE", p.organization_id, p.url, p.queries, p.accept);
  SetWriteHeaders(request, p.content_type, p.body.has_value(), p.etag, p.org_urn);
  request.body = std::make_shared<BytesBody>(std::move(body));
  return Do(std::move(request), p.expected_status_codes);
}

Response Client::Do(HttpRequest request, const std::vector<int>& expected) {
  Response response;
  try {
    response = chain_->RoundTrip(request);
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  }
  // An empty list accepts every status, leaving the check to the caller.
  if (expected.empty() ||
      std::find(expected.begin(), expected.end(), response.status_code) != expected.end()) {
    return response;
  }
  std::string message = !response.body.empty()
                            ? ServerErrorText(response.body)
                            : fmt::format("{} request to '{}' returned unexpected status: {}",
                                          request.method, request.url, response.status);
  // Message and path are built before the response is moved into the error. The error keeps the
  // full response, so a catcher can still read the status and the whole body even though the
  // message is masked and shortened.
  errors::StatusError status = errors::WithHttpStatus(errors::New(message).node(),
                                                      response.status_code, UrlPath(request.url));
  throw UnexpectedStatusError(status, std::make_shared<const Response>(std::move(response)));
}

}  // namespace zandrel::osn
