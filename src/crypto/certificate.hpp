// X.509 certificates: decoding from PEM, encoding to PEM, thumbprints and chain order.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/encoding.hpp"

using X509 = struct x509_st;

namespace zandrel::crypto {

// A parsed certificate. Copies share the parsed form, which is never changed.
class Certificate {
 public:
  // Parses one DER certificate; throws the parse error.
  static Certificate FromDer(std::span<const std::uint8_t> der);
  // Takes a reference to an OpenSSL certificate (which the caller keeps owning).
  static Certificate FromX509(X509* x509);

  const Bytes& Der() const { return der_; }
  // Common names of subject and issuer (the last common-name attribute; empty when none).
  const std::string& SubjectCommonName() const { return subject_cn_; }
  const std::string& IssuerCommonName() const { return issuer_cn_; }
  // The basic-constraints flag that marks a certificate authority.
  bool IsCA() const { return is_ca_; }
  // The OpenSSL form, owned by this certificate.
  X509* Native() const { return x509_.get(); }

  bool operator==(const Certificate& other) const { return der_ == other.der_; }

 private:
  explicit Certificate(std::shared_ptr<X509> x509);

  std::shared_ptr<X509> x509_;
  Bytes der_;
  std::string subject_cn_;
  std::string issuer_cn_;
  bool is_ca_ = false;
};

// 32 bytes of SHA-256 over the DER, as upper-case hexadecimal pairs joined by ":".
std::string GetCertificateThumbprint(const Certificate& certificate);

// Every PEM block of `text` in order, whatever its type; each block's content holds one or more
// concatenated DER certificates. Throws when a block does not parse (no partial result).
std::vector<Certificate> DecodeCertificates(std::string_view text);

// "sha256//<base64>": the SHA-256 of the certificate's public key (its DER SubjectPublicKeyInfo),
// in the form TLS clients pin public keys with.
std::string GetPublicKeyPin(const Certificate& certificate);

// Orders a chain in place: a certificate moves in front of those it is issued below, unless a
// certificate authority stands between (so a leaf, intermediate, root chain keeps its order).
void SortCertificateChain(std::vector<Certificate>& certificates);

// One PEM block of type "CERTIFICATE" with the DER, in lines of 64 characters.
std::string EncodeCertificate(const Certificate& certificate);
// The blocks of all certificates, in order.
std::string EncodeCertificates(const std::vector<Certificate>& certificates);

}  // namespace zandrel::crypto
