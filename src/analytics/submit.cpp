// Submission of one report to the collector service over HTTPS.
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "platform/trust_store.hpp"
#include "utils/clock.hpp"

namespace zandrel::analytics {

namespace {

// Measured on the utils clock from the start of the transfer; the time-out message prints the same
// number.
constexpr auto kSubmitTimeout = std::chrono::seconds(15);
// How often the transfer loop looks at the clock while the peer is silent.
constexpr int kPollMillis = 50;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Curl may deliver one answer in several pieces, so each is appended. Returning a count other than
// the one offered would make curl abort the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Curl calls this from C code while it sets up TLS, so no exception may cross it. A failure
// becomes a curl code, which ends the transfer and reaches the caller of Submit as a transport
// error.
CURLcode UseSystemTrust(CURL*, void* ssl_ctx, void*) {
  try {
    platform::TrustStore::System().ApplyTo(static_cast<SSL_CTX*>(ssl_ctx));
    return CURLE_OK;
  } catch (...) {
    return CURLE_SSL_CACERT_BADFILE;
  }
}

// Submissions can start on several threads at once; call_once makes the later ones wait until the
// global set-up has finished.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The transport's own failure, as an error of the model.
[[noreturn]] void TransportError(const std::string& url, const std::string& text) {
  // Thrown and caught on the spot because errors::Wrap takes a caught exception.
  try {
    throw std::runtime_error(fmt::format("Post \"{}\": {}", url, text));
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  }
}

}  // namespace

void HexatronCollector::Submit(const HexatronReport& report) {
  std::string url = fmt::format("https://{}/hx/api/collectors/{}/instances/{}/batch",
                                CollectorHost(), kCollectorId, InstanceId());
  std::string body;
  try {
    body = json::Marshal(report);
  } catch (const std::exception& e) {
    throw errors::Wrap(e, {"could not encode usage data"});
  }

  InitCurl();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) TransportError(url, "could not start the HTTP client");
  // No headers of our own: drop the content type and the expectation curl would add.
  curl_slist* raw_headers = curl_slist_append(nullptr, "Content-Type:");
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, ListDeleter> headers(raw_headers);
  std::string answer;

  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // Curl keeps this pointer without copying the text, so body must stay unchanged until the
  // transfer is over. The explicit size below spares curl from looking for a terminating zero.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  // Keeps curl from using signals, which are process-wide and unsuitable for transfers on worker
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system trust store (SSL_CERT_FILE and SSL_CERT_DIR apply), replacing curl's own bundle.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, UseSystemTrust);

  // The time-out runs on the utils clock, so tests can shorten it.
  curl_multi_add_handle(multi.get(), c);
  auto deadline = utils::Now() + kSubmitTimeout;
  int running = 1;
  for (;;) {
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), c);
      TransportError(url, curl_multi_strerror(mc));
    }
    // Checked before the deadline, so a transfer that finishes in the last round still counts even
    // if the time has just run out.
    if (running == 0) break;
    if (utils::Now() >= deadline) {
      curl_multi_remove_handle(multi.get(), c);
      TransportError(url, fmt::format("no answer within {} seconds", kSubmitTimeout.count()));
    }
    // Returns early on socket activity, otherwise after 50 real milliseconds, so the time-out can
    // be noticed about that much late.
    curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
  }
  CURLcode result = CURLE_OK;
  int left = 0;
  // A running count of zero tells that the transfer ended, not how; its outcome comes from the
  // message queue.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) result = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), c);
  if (result != CURLE_OK) TransportError(url, curl_easy_strerror(result));

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, so a 302 fails like a 500. The error text is the answer body
  // unchanged, which may be empty.
  if (status == 200 || status == 201 || status == 202) return;
  throw errors::New(answer);
}

}  // namespace zandrel::analytics
