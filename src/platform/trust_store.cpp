/*
 * Builds an OpenSSL certificate store, from the default verify paths or from PEM text, and
 * attaches it to a TLS context. Both factories start from NewStore, whose shared_ptr frees the
 * store if a later step throws. They also clear the thread's OpenSSL error queue around their
 * calls, since an entry left there could be reported by a later, unrelated one.
 */
#include "platform/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "errors/errors.hpp"

namespace zandrel::platform {
namespace {

// Takes the oldest queued error and drops the rest, so the text fits the failed call only if the
// queue was cleared before that call, as System does.
std::string OpenSslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::shared_ptr<X509_STORE> NewStore() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) throw errors::New("tls: cannot create a certificate store");
  return std::shared_ptr<X509_STORE>(store, X509_STORE_free);
}

}  // namespace

TrustStore TrustStore::System() {
  auto store = NewStore();
  ERR_clear_error();
  if (X509_STORE_set_default_paths(store.get()) != 1) {
    throw errors::New("tls: cannot load the system trust store: " + OpenSslError("unknown error"));
  }
  ERR_clear_error();  // a missing default file or folder is not an error
  return TrustStore(std::move(store), true);
}

TrustStore TrustStore::FromPem(std::string_view pem) {
  auto store = NewStore();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) throw errors::New("tls: out of memory");
  int count = 0;
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store.get(), cert) == 1) ++count;
    // A successful add takes its own reference, so ours is released either way.
    X509_free(cert);
    ERR_clear_error();  // the same certificate twice is no failure
  }
  BIO_free(bio);
  ERR_clear_error();
  if (count == 0) throw errors::New("tls: no trusted certificate given");
  // A supplied certificate anchors the chain even when it is a leaf or an intermediate.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return TrustStore(std::move(store), false);
}

// The context takes its own reference to the store and may outlive this object.
void TrustStore::ApplyTo(SSL_CTX* ctx) const {
  SSL_CTX_set1_cert_store(ctx, store_.get());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
}

}  // namespace zandrel::platform
