// The simulator's certificates: a CA made at start-up and a server certificate it signs, both
// with P-256 keys (fast to make, so every test can have its own).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace zandrel::sim {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct Certificates {
  X509Ptr ca;
  PkeyPtr ca_key;
  X509Ptr server;
  PkeyPtr server_key;
  std::string ca_pem;
  std::string server_pem;
};

// Makes a CA named `ca_name` and a server certificate for `names` (host names and IP addresses,
// all in the subject alternative names; the first is also the common name). Throws
// std::runtime_error on failure.
Certificates MakeCertificates(const std::string& ca_name, const std::vector<std::string>& names);

std::string ToPem(X509* cert);

}  // namespace zandrel::sim
