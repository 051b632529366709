/*
 * Sends a client's requests through nested stages, each holding the next and acting before or
 * after it passes the request on. A request goes from authentication through the two id headers,
 * the broken-body check, retry and logging to the shared HTTPS transport, and the answer or
 * exception comes back the same way. All stages work on one HttpRequest object, so headers set
 * above are still there when a lower stage repeats it. Login marks, call deadlines and the request
 * count are kept per thread, and the first two are restored when their guard objects end.
 */
#include "osn/stages.hpp"

#include <algorithm>
#include <optional>
#include <regex>

#include "errors/errors.hpp"
#include "logging/logging.hpp"
#include "osn/client.hpp"
#include "osn/https_transport.hpp"
#include "utils/clock.hpp"

namespace zandrel::osn {
namespace {

// The client whose login this thread is running, or null. It is per thread, so a login on one
// thread does not stop another from renewing its token after a 401.
thread_local const Client* t_login_client = nullptr;
thread_local std::optional<utils::TimePoint> t_call_deadline;
thread_local uint64_t t_requests_sent = 0;

// The "$" keeps longer paths out: "post:/cloudapi/1.0.0/sessions/current" matches none of the
// alternatives and so needs a token. The patterns are lower-cased as they are built, so an escape
// such as "\S" would turn into "\s"; use only escapes that have no upper-case letter.
const std::regex& NoLoginExpression() {
  // Each pattern must end where the method-and-path text ends; none is anchored at its start.
  static const std::regex re(
      "(" + GetRequestPattern("GET", "/api/versions") + "$)|(" +
          GetRequestPattern("POST", "/cloudapi/1\\.0\\.0/sessions") + "$)|(" +
          GetRequestPattern("POST", "/cloudapi/1\\.0\\.0/sessions/provider") + "$)|(" +
          GetRequestPattern("POST", "/oauth/provider/token") + "$)|(" +
          GetRequestPattern("POST", "/oauth/tenant/.*/token") + "$)",
      std::regex::icase | std::regex::ECMAScript);
  return re;
}

// Passes std::exception failures on in wrapped form; an exception of another type goes through
// unchanged.
Response Forward(RoundTripper& next, HttpRequest& request) {
  try {
    return next.RoundTrip(request);
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  }
}

// Outermost stage: it adds the bearer token and repeats a request once after a 401. The repeat
// runs through all lower stages again, so it gets a full set of retries of its own.
class AuthStage : public RoundTripper {
 public:
  AuthStage(std::unique_ptr<RoundTripper> next, Client* client)
      : next_(std::move(next)), client_(client) {}

  Response RoundTrip(HttpRequest& request) override {
    // Requests that log in or precede a login go on without a token, and a 401 to them is returned
    // as it is.
    if (!ShouldLoginOnRequest(request.method, request.url)) return Forward(*next_, request);
    // The bearer token goes nowhere but to the server this client logged in to.
    request.pinned_public_key = client_->CheckCredentialTarget(request.url);
    std::string token;
    try {
      token = client_->TokenForRequest();
    } catch (const std::exception& e) {
      throw errors::Wrap(e);
    }
    request.header.Set("Authorization", "Bearer " + token);
    Response response = Forward(*next_, request);
    // A 401 met while this thread is logging the same client in must not start another renewal,
    // which would nest logins. There is no loop here: a second 401, after the renewal, goes back
    // to the caller.
    if (response.status_code == 401 && client_->CanRenewAccessToken() && !InLoginOf(client_)) {
      logging::Debug(
          "Session was closed or access token has expired. Acquiring a new access token.");
      token = client_->RenewAfterUnauthorized(token);
      request.header.Set("Authorization", "Bearer " + token);
      response = Forward(*next_, request);
    }
    return response;
  }

 private:
  std::unique_ptr<RoundTripper> next_;
  Client* client_;
};

// Hands the client the id header of the answer that leaves the stages below. Standing above retry,
// it sees the last attempt and not the earlier ones; an exchange that throws records nothing.
class NovpStage : public RoundTripper {
 public:
  NovpStage(std::unique_ptr<RoundTripper> next, Client* client)
      : next_(std::move(next)), client_(client) {}

  Response RoundTrip(HttpRequest& request) override {
    Response response = next_->RoundTrip(request);
    client_->RecordNovpId(response.header.Get("X-QUORIX-TARVEX-NOVP-ID"));
    return response;
  }

 private:
  std::unique_ptr<RoundTripper> next_;
  Client* client_;
};

// Sets the client's current operation id before the retry stage is reached, so all attempts of one
// request carry the same id. With an empty id the header is left alone.
class OperationStage : public RoundTripper {
 public:
  OperationStage(std::unique_ptr<RoundTripper> next, Client* client)
      : next_(std::move(next)), client_(client) {}

  Response RoundTrip(HttpRequest& request) override {
    if (!client_->OperationId().empty()) {
      request.header.Set("X-QUORIX-TARVEX-CLIENT-REQUEST-ID", client_->OperationId());
    }
    return next_->RoundTrip(request);
  }

 private:
  std::unique_ptr<RoundTripper> next_;
  Client* client_;
};

// Repeats a request after an exception or a listed status, up to retry_count times after the first
// attempt. The wait doubles from 2 seconds: with a count of 3 there are at most four attempts,
// with waits of 2, 4 and 8 seconds.
class RetryStage : public RoundTripper {
 public:
  RetryStage(std::unique_ptr<RoundTripper> next, int retry_count)
      : next_(std::move(next)), retry_count_(retry_count) {}

  Response RoundTrip(HttpRequest& request) override {
    int remaining = retry_count_;
    utils::Duration wait = std::chrono::seconds(2);
    for (;;) {
      std::optional<Response> response;
      std::exception_ptr error;
      try {
        response = next_->RoundTrip(request);
      } catch (...) {
        error = std::current_exception();
      }
      // The status is read only when there is no error, since the response is empty otherwise. A
      // body that broke off does not count here: with status 200 the answer is passed up for
      // BodyStage to turn into an error.
      bool due = error != nullptr ||
                 std::find(std::begin(kRetryHttpStatusCodes), std::end(kRetryHttpStatusCodes),
                           response->status_code) != std::end(kRetryHttpStatusCodes);
      // Once the retries are used up, the last outcome stands: an exception keeps its type, and a
      // 503 is returned as a normal response.
      if (!due || remaining <= 0) {
        if (error) std::rethrow_exception(error);
        return std::move(*response);
      }
      // A retry that could not end in time is not started.
      if (auto deadline = CallDeadline::Current(); deadline && utils::Now() + wait >= *deadline) {
        // Example: the deadline is 5 seconds off and attempts take no time. The first wait ends at
        // 2 seconds; the next would end at 6, so the second outcome is handed back at once.
        if (error) std::rethrow_exception(error);
        return std::move(*response);
      }
      --remaining;
      utils::Sleep(wait);
      wait *= 2;
    }
  }

 private:
  std::unique_ptr<RoundTripper> next_;
  int retry_count_;
};

// Turns an answer whose body broke off into its error. It stands above the retry stage: the
// server has answered, so the request is not sent again (it may have been carried out).
class BodyStage : public RoundTripper {
 public:
  explicit BodyStage(std::unique_ptr<RoundTripper> next) : next_(std::move(next)) {}

  Response RoundTrip(HttpRequest& request) override {
    Response response = next_->RoundTrip(request);
    // Stages above never see a partial answer. A 401 whose body broke off therefore ends as an
    // exception and triggers no token renewal.
    if (response.read_error) std::rethrow_exception(response.read_error);
    return response;
  }

 private:
  std::unique_ptr<RoundTripper> next_;
};

// Writes one trace record per attempt, because it stands below the retry stage. It changes neither
// the answer nor the exception it passes up.
class LoggingStage : public RoundTripper {
 public:
  LoggingStage(std::unique_ptr<RoundTripper> next, Client* client)
      : next_(std::move(next)), client_(client) {}

  Response RoundTrip(HttpRequest& request) override {
    logging::Fields fields;
    // RedactUrl cuts the user part out of the URL first; the client's own redaction then runs over
    // what is left.
    fields["url"] = client_->Redact(RedactUrl(request.url));
    fields["method"] = request.method;
    if (auto session = client_->CurrentSession()) fields["user"] = session->UserNameWithOrg();
    try {
      Response response = next_->RoundTrip(request);
      fields["status"] = response.status;
      std::string request_id = response.header.Get("X-QUORIX-TARVEX-REQUEST-ID");
      if (!request_id.empty()) fields["requestId"] = request_id;
      if (response.read_error) {
        try {
          // The text of a stored exception can be read only by throwing it. It is caught right
          // here, and the response still goes up with read_error set.
          std::rethrow_exception(response.read_error);
        } catch (const std::exception& e) {
          fields["err"] = client_->Redact(e.what());
        }
        logging::WithFields(fields).Trace("HTTP request failed");
      } else {
        logging::WithFields(fields).Trace("HTTP request");
      }
      return response;
    } catch (const std::exception& e) {
      fields["err"] = client_->Redact(e.what());
      logging::WithFields(fields).Trace("HTTP request failed");
      throw;
    }
  }

 private:
  std::unique_ptr<RoundTripper> next_;
  Client* client_;
};

// Lets a chain that owns its stages end in a transport it only shares, so several chains can use
// the same one. The shared pointer keeps it alive as long as this chain.
class SharedTransport : public RoundTripper {
 public:
  explicit SharedTransport(std::shared_ptr<HttpsTransport> transport)
      : transport_(std::move(transport)) {}
  Response RoundTrip(HttpRequest& request) override { return transport_->RoundTrip(request); }

 private:
  std::shared_ptr<HttpsTransport> transport_;
};

}  // namespace

// Used for real requests and for the regex sources alike, so both have the same form. The cast to
// unsigned char is needed because std::tolower is undefined for negative char values.
std::string GetRequestPattern(std::string_view method, std::string_view path) {
  std::string out;
  for (char c : method) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out += ':';
  for (char c : path) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string UrlPath(std::string_view url) {
  size_t start = 0;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    start = url.find('/', scheme + 3);
    if (start == std::string_view::npos) return "";
  }
  size_t end = url.find_first_of("?#", start);
  return std::string(url.substr(start, end == std::string_view::npos ? end : end - start));
}

// The method is part of the text, so a POST to "/cloudapi/1.0.0/sessions" needs no login while a
// GET of the same path does.
bool ShouldLoginOnRequest(std::string_view method, std::string_view url) {
  std::string text = GetRequestPattern(method, UrlPath(url));
  return !std::regex_search(text, NoLoginExpression());
}

std::string RedactUrl(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t authority_end = url.find_first_of("/?#", scheme + 3);
  std::string_view authority =
      url.substr(scheme + 3, authority_end == std::string_view::npos ? authority_end
                                                                     : authority_end - scheme - 3);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, scheme + 3));
  out += "[REDACTED]";
  out += url.substr(scheme + 3 + at);
  return out;
}

// Each step wraps the chain built so far, so the stage added last runs first. The order matters:
// logging below retry records each attempt, and BodyStage above retry keeps a broken body from
// causing a resend. The stages keep `client` as a plain pointer, so it must outlive the chain.
std::unique_ptr<RoundTripper> BuildTransportChain(Client* client,
                                                  std::shared_ptr<HttpsTransport> transport,
                                                  int retry_count, bool skip_logging) {
  std::unique_ptr<RoundTripper> chain = std::make_unique<SharedTransport>(std::move(transport));
  if (!skip_logging) chain = std::make_unique<LoggingStage>(std::move(chain), client);
  if (retry_count > 0) chain = std::make_unique<RetryStage>(std::move(chain), retry_count);
  chain = std::make_unique<BodyStage>(std::move(chain));
  chain = std::make_unique<OperationStage>(std::move(chain), client);
  chain = std::make_unique<NovpStage>(std::move(chain), client);
  chain = std::make_unique<AuthStage>(std::move(chain), client);
  return chain;
}

// A difference between two readings means something only when both are taken on the same thread.
uint64_t RequestsSentByThisThread() { return t_requests_sent; }
void detail::CountRequestSent() { ++t_requests_sent; }

// A nested deadline can shorten the outer one but not extend it: inside a 10-second bound, 30
// seconds leaves 10, while 3 gives 3 until this object ends.
CallDeadline::CallDeadline(utils::TimePoint deadline) : previous_(t_call_deadline) {
  t_call_deadline = previous_ ? std::min(*previous_, deadline) : deadline;
}
// Writes the value of the thread it runs on, so the object must end on the thread that made it,
// and nested ones in reverse order.
CallDeadline::~CallDeadline() { t_call_deadline = previous_; }
std::optional<utils::TimePoint> CallDeadline::Current() { return t_call_deadline; }

bool InLoginOf(const Client* client) { return t_login_client == client; }

// Marks nest: while a login of B runs inside one of A, InLoginOf(A) is false, and it turns true
// again when B's mark ends.
LoginMark::LoginMark(const Client* client) : previous_(t_login_client) { t_login_client = client; }
LoginMark::~LoginMark() { t_login_client = previous_; }

}  // namespace zandrel::osn
