/*
 * Sends one HTTP request over TLS with libcurl and collects the whole answer. RoundTrip takes a
 * curl handle from a mutex-guarded pool, sets its options afresh and runs the transfer on the
 * calling thread, while the callbacks fill an Exchange on its stack. Pooled handles keep their
 * connections open, so later requests can skip the handshake. Exceptions from the request body and
 * the trust store are caught in the callbacks, because they must not cross curl's C frames. A
 * transfer failure is thrown or stored in the response, depending on whether the final headers had
 * arrived.
 */
#include "osn/https_transport.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "errors/errors.hpp"
#include "osn/stages.hpp"
#include "utils/interrupt.hpp"

namespace zandrel::osn {
namespace {

// Idle handles (and so open connections) kept for reuse; more are closed after use.
constexpr size_t kMaxIdleHandles = 32;
// Upload buffer: big enough that a large chunk is not sent in small pieces.
constexpr long kUploadBufferSize = 512 * 1024;

// The constructor calls this before any handle exists; call_once keeps transports built on several
// threads from initialising curl twice.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, reached by the callbacks through their user pointer. It must outlive
// curl_easy_perform.
struct Exchange {
  HttpRequest* request = nullptr;
  Response response;
  bool saw_status = false;
  bool headers_done = false;  // the final answer's header block has ended
  std::exception_ptr body_error;
  const platform::TrustStore* trust = nullptr;
};

// curl passes one complete header line per call, status lines and the closing blank line included.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after "100 Continue" too) starts the answer afresh.
    ex->response.header = Headers();
    ex->saw_status = true;
    ex->headers_done = false;
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found" as the status and 404 as the code.
    auto sp = line.find(' ');
    std::string status = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    int code = 0;
    for (char c : status.substr(0, 3)) {
      if (c >= '0' && c <= '9') code = code * 10 + (c - '0');
    }
    ex->response.status_code = code;
    // Four characters or fewer means a bare code such as "404" or "404 ", so the reason phrase is
    // filled in from our own table.
    if (status.size() <= 4) {
      std::string reason = errors::HttpStatusText(code);
      status = std::to_string(code) + (reason.empty() ? "" : " " + reason);
    }
    ex->response.status = status;
    return n;
  }
  if (line.empty()) {
    // The blank line after a 1xx answer does not count: the real status line is still to come.
    ex->headers_done = ex->response.status_code >= 200;
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    ex->response.header.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  // Any other return value would make curl abort the transfer, so lines without a colon are
  // skipped but still reported as consumed.
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->response.body.append(data, size * count);
  return size * count;
}

size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  try {
    return ex->request->body->Read(buffer, size * count);
  } catch (...) {
    // Kept for RoundTrip to rethrow, so the caller gets the body's own exception and not curl's
    // abort code.
    ex->body_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(user);
  // curl seeks when it has to send the body again, for example after a reused connection turned
  // out dead. Only a restart from byte 0 is supported.
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  try {
    ex->request->body->Rewind();
    return CURL_SEEKFUNC_OK;
  } catch (...) {
    return CURL_SEEKFUNC_FAIL;
  }
}

// Runs when curl sets up a new TLS connection, before the handshake; an error code here fails the
// transfer.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  try {
    ex->trust->ApplyTo(static_cast<SSL_CTX*>(ssl_ctx));
    return CURLE_OK;
  } catch (...) {
    return CURLE_SSL_CERTPROBLEM;
  }
}

}  // namespace

HttpsTransport::HttpsTransport(platform::TrustStore trust) : trust_(std::move(trust)) {
  GlobalInit();
}

HttpsTransport::~HttpsTransport() {
  // Takes no lock and sees only idle handles, so no RoundTrip may still be running.
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpsTransport::TakeHandle() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      // The handle returned last goes out first, as its connection is the likeliest to be still
      // open.
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  CURL* h = curl_easy_init();
  if (h == nullptr) throw errors::New("cannot create an HTTP handle");
  return h;
}

void HttpsTransport::GiveBack(void* handle) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  // Done after the lock is released, since closing connections can take time and would hold up
  // other threads.
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Response HttpsTransport::RoundTrip(HttpRequest& request) {
  // Once the process is interrupted nothing more of the operation reaches the server; only the
  // clean-ups (the logout) are let through.
  utils::ParkIfInterrupted();
  detail::CountRequestSent();
  CURL* h = static_cast<CURL*>(TakeHandle());
  // Gives the handle back on every way out, including the throws below.
  struct Return {
    HttpsTransport* t;
    CURL* h;
    ~Return() { t->GiveBack(h); }
  } give_back{this, h};
  // A pooled handle still holds the previous call's options, with pointers to locals that are
  // gone. The reset clears them but keeps open connections.
  curl_easy_reset(h);

  Exchange ex;
  ex.request = &request;
  ex.trust = &trust_;
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for timeouts, which does not work with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.pinned_public_key.empty()) {
    curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, request.pinned_public_key.c_str());
  }
  // The trust comes only from our store (set in the context callback), never from curl's own
  // certificate bundle.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  if (auto deadline = CallDeadline::Current()) {
    // Never below a floor of real time: a sped-up test clock must not turn a deadline into less
    // time than a busy machine may take to answer.
    constexpr std::chrono::milliseconds kFloor{1000};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        utils::GetClock().RealDuration(*deadline - utils::Now()));
    // With 300 ms left, or a deadline already past, the limit is 1000 ms. A 0 would tell curl to
    // wait without limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(left, kFloor).count()));
  }

  if (request.body) {
    // An earlier attempt may have read part or all of the body.
    request.body->Rewind();
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body->Size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    // Upload mode alone would send PUT; this replaces the method word, for example with POST.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Sets up a request without a body, then swaps the word, as for DELETE.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.basic_user.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, request.basic_user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.basic_password.c_str());
  }

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.header.Entries()) {
    // In curl's syntax "Name;" sends the header with an empty value, whereas "Name:" would remove
    // it.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  // Headers curl would add on its own and the server never sees from us.
  if (!request.header.Has("Accept")) headers = curl_slist_append(headers, "Accept:");
  // Otherwise curl may hold back a large body while it waits for "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h);
  // curl does not copy the list, so it can be freed only after the transfer.
  curl_slist_free_all(headers);
  // Forget the credentials on the reused handle.
  curl_easy_setopt(h, CURLOPT_USERNAME, nullptr);
  curl_easy_setopt(h, CURLOPT_PASSWORD, nullptr);

  // Checked before rc, because a failed body read also makes curl report an error that would hide
  // the cause.
  if (ex.body_error) std::rethrow_exception(ex.body_error);
  if (rc != CURLE_OK) {
    std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    auto failure =
        errors::Newf("{} \"{}\": {}", MethodWord(request.method), RedactUrl(request.url), reason);
    // If 40 of 100 body bytes arrived, the caller gets the status, the headers and those 40 bytes,
    // plus the error below. Without complete final headers there is no answer to return.
    if (!ex.headers_done) throw failure;
    // The server answered; only the body broke off.
    ex.response.read_error = std::make_exception_ptr(failure);
  }
  if (!ex.saw_status) {
    throw errors::Newf("{} \"{}\": no answer from the server", MethodWord(request.method),
                       RedactUrl(request.url));
  }
  return std::move(ex.response);
}

}  // namespace zandrel::osn
