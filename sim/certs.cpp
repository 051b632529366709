/*
 * Builds a small certificate chain in memory: a self-signed CA and one server certificate signed
 * by it. MakeCertificates drives the helpers: a key is made, a certificate is filled in around it,
 * then issuer and extensions are added, and signing comes last because the signature covers all of
 * them. The CA must be finished first, as the server certificate takes its issuer name and key
 * identifier from it. Failures reported through Fail reach the caller as std::runtime_error.
 */
#include "certs.hpp"

#include <arpa/inet.h>

#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace zandrel::sim {
namespace {

[[noreturn]] void Fail(const char* what) {
  throw std::runtime_error(std::string("simulator certificates: ") + what);
}

PkeyPtr NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Fail("key generation failed");
  return PkeyPtr(key);
}

// `value` uses OpenSSL's configuration syntax. The context names both certificates because some
// values are computed: "hash" reads the subject's public key, "keyid" the issuer's key identifier.
// X509_add_ext stores a copy, so the extension is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns a certificate that has no issuer and no signature yet; the caller adds both.
X509Ptr NewCertificate(EVP_PKEY* key, const std::string& common_name) {
  X509Ptr cert(X509_new());
  if (!cert) Fail("out of memory");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  BIGNUM* serial = BN_new();
  BN_rand(serial, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  // Valid from an hour ago, so clocks a little apart do not matter, for thirty days.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Counted from now, not from the start date: 30 * 24 * 3600 = 2592000 seconds.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Ostrane Simulator"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

bool IsIpAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied before the BIO is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

Certificates MakeCertificates(const std::string& ca_name, const std::vector<std::string>& names) {
  if (names.empty()) Fail("no server names");
  Certificates c;
  c.ca_key = NewKey();
  c.ca = NewCertificate(c.ca_key.get(), ca_name);
  // Issuer and subject are the same name, which makes the CA self-issued.
  X509_set_issuer_name(c.ca.get(), X509_get_subject_name(c.ca.get()));
  AddExtension(c.ca.get(), c.ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(c.ca.get(), c.ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(c.ca.get(), c.ca.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(c.ca.get(), c.ca_key.get(), EVP_sha256()) == 0) Fail("CA signing failed");

  c.server_key = NewKey();
  c.server = NewCertificate(c.server_key.get(), names.front());
  X509_set_issuer_name(c.server.get(), X509_get_subject_name(c.ca.get()));
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (IsIpAddress(n) ? "IP:" : "DNS:") + n;
  }
  AddExtension(c.server.get(), c.ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(c.server.get(), c.ca.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(c.server.get(), c.ca.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(c.server.get(), c.ca.get(), NID_subject_alt_name, san);
  // Needs the CA's subject key identifier added above; "always" makes a missing one an error.
  AddExtension(c.server.get(), c.ca.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(c.server.get(), c.ca_key.get(), EVP_sha256()) == 0) Fail("server signing failed");

  c.ca_pem = ToPem(c.ca.get());
  c.server_pem = ToPem(c.server.get());
  return c;
}

}  // namespace zandrel::sim
