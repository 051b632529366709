// The HTTP layer under the client's transport chain: requests with rewindable bodies, answers
// read whole, and the interceptor interface every stage of the chain implements.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::osn {

// Header fields; names are compared without regard to letter case and keep their order.
class Headers {
 public:
  // The first value of `name`, "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name`.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A request body that every sending of the request reads again from its first byte, so a
// retried or renewed request carries the same bytes.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  virtual int64_t Size() const = 0;
  // Starts over at the first byte.
  virtual void Rewind() = 0;
  // Up to `size` bytes; 0 at the end. Failures throw.
  virtual size_t Read(char* buffer, size_t size) = 0;
};

// A body held in memory.
class BytesBody : public RequestBody {
 public:
  explicit BytesBody(std::string bytes) : bytes_(std::move(bytes)) {}
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
  void Rewind() override { offset_ = 0; }
  size_t Read(char* buffer, size_t size) override;
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  size_t offset_ = 0;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute
  Headers header;
  std::shared_ptr<RequestBody> body;  // null: none
  // HTTP basic credentials, sent when `basic_user` is not empty.
  std::string basic_user;
  std::string basic_password;
  // When set ("sha256//<base64>"), the server must present exactly this public key.
  std::string pinned_public_key;
};

// An answer, read whole.
struct Response {
  std::string status;  // status line text: code and reason phrase, "404 Not Found"
  int status_code = 0;
  Headers header;
  std::string body;
  // Set when the answer came but its body broke off: `body` holds what was read. The chain
  // throws it above the retry stage, so a request the server already carried out is not sent
  // again unless its status asks for that.
  std::exception_ptr read_error;
};

// One stage of the transport chain. Throws on a transport failure (no answer).
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Response RoundTrip(HttpRequest& request) = 0;
};

// "Get", "Post", ... as request errors name the method.
std::string MethodWord(std::string_view method);

}  // namespace zandrel::osn
