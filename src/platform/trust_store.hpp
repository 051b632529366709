// The certificates a TLS client trusts: exactly those the user supplied, or the system's store.
//
// User certificates are trusted as anchors wherever they appear in a chain, so a server's own
// certificate saved by `get certificates` is enough to trust that server. The system store is
// OpenSSL's default verify paths (SSL_CERT_FILE and SSL_CERT_DIR apply). Host names are checked
// by the TLS client in both cases.
#pragma once

#include <memory>
#include <string_view>

using SSL_CTX = struct ssl_ctx_st;
using X509_STORE = struct x509_store_st;

namespace zandrel::platform {

class TrustStore {
 public:
  // The operating system's store.
  static TrustStore System();
  // Exactly the certificates of `pem` (its CERTIFICATE blocks). Throws when it holds none.
  static TrustStore FromPem(std::string_view pem);

  bool IsSystem() const { return system_; }

  // Makes `ctx` verify peers against this trust (the store is shared, not copied). Throws when the
  // system store cannot be loaded.
  void ApplyTo(SSL_CTX* ctx) const;

  // The store itself (owned by this object and its copies).
  X509_STORE* Native() const { return store_.get(); }

 private:
  TrustStore(std::shared_ptr<X509_STORE> store, bool system)
      : store_(std::move(store)), system_(system) {}
  std::shared_ptr<X509_STORE> store_;
  bool system_ = true;
};

}  // namespace zandrel::platform
