// The stages of a client's transport chain, from the caller towards the network:
// authentication, usage-data id, client request id, retry, trace logging, HTTPS.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "osn/http.hpp"
#include "utils/clock.hpp"

namespace zandrel::osn {

class Client;
class HttpsTransport;

// The statuses the retry stage repeats.
inline constexpr int kRetryHttpStatusCodes[] = {408, 429, 500, 502, 503, 504};

// "get:/api/versions": lower-cased method and path.
std::string GetRequestPattern(std::string_view method, std::string_view path);
// False for the five requests that log in or precede a login.
bool ShouldLoginOnRequest(std::string_view method, std::string_view url);
// The path of a URL, without query or fragment.
std::string UrlPath(std::string_view url);
// A URL with user credentials removed from its authority.
std::string RedactUrl(std::string_view url);

// Builds the chain for `client` over the shared HTTPS transport.
std::unique_ptr<RoundTripper> BuildTransportChain(Client* client,
                                                  std::shared_ptr<HttpsTransport> transport,
                                                  int retry_count, bool skip_logging);

// True while the calling thread runs a login of `client` (a 401 met then is not renewed again).
bool InLoginOf(const Client* client);

// How many requests the calling thread has sent so far (to tell that nothing else went to the
// server between two points of its work).
uint64_t RequestsSentByThisThread();
namespace detail {
void CountRequestSent();
}  // namespace detail

// Bounds what the calling thread sends while the object lives: no retry of a transient failure
// is started that could not end by `deadline`, and an exchange still under way then is broken
// off. For work that must end in time whatever the server does (the renewal of a run's lease).
class CallDeadline {
 public:
  explicit CallDeadline(utils::TimePoint deadline);
  ~CallDeadline();
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;
  // The calling thread's deadline, if any.
  static std::optional<utils::TimePoint> Current();

 private:
  std::optional<utils::TimePoint> previous_;
};

// Marks the calling thread as logging `client` in, for the lifetime of the object.
class LoginMark {
 public:
  explicit LoginMark(const Client* client);
  ~LoginMark();
  LoginMark(const LoginMark&) = delete;
  LoginMark& operator=(const LoginMark&) = delete;

 private:
  const Client* previous_;
};

}  // namespace zandrel::osn
