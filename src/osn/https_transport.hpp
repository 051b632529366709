// The last stage of the transport chain: HTTPS over libcurl with the client's trust, HTTP/1.1,
// connections kept open and reused between requests (also by the copies of a client).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "osn/http.hpp"
#include "platform/trust_store.hpp"

namespace zandrel::osn {

class HttpsTransport : public RoundTripper {
 public:
  explicit HttpsTransport(platform::TrustStore trust);
  ~HttpsTransport() override;
  HttpsTransport(const HttpsTransport&) = delete;
  HttpsTransport& operator=(const HttpsTransport&) = delete;

  // Sends the request and reads the answer whole. A failure without an answer throws
  // "<Method> \"<url>\": <reason>". Safe from several threads at once.
  Response RoundTrip(HttpRequest& request) override;

  const platform::TrustStore& trust() const { return trust_; }

 private:
  void* TakeHandle();
  void GiveBack(void* handle);

  platform::TrustStore trust_;
  std::mutex mu_;
  std::vector<void*> idle_;  // CURL easy handles with their open connections
};

}  // namespace zandrel::osn
