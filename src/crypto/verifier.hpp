// Verification of a vendor signature with the public key of a PEM certificate.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "crypto/certificate.hpp"
#include "crypto/encoding.hpp"

namespace zandrel::crypto {

class Verifier {
 public:
  virtual ~Verifier() = default;
  // Checks `signature` over `digest`, the SHA-256 of the signed content; throws on a mismatch.
  // Note the order: signature first.
  virtual void Verify(std::span<const std::uint8_t> signature,
                      std::span<const std::uint8_t> digest) const = 0;
};

// Builds the verifier for the public key of the certificate in the first PEM block of `pem`
// (RSA: PKCS #1 v1.5 with SHA-256; ECDSA on the NIST curves: ASN.1 signatures). Throws "public
// key is not valid" when there is no block, the wrapped parse error when it is no certificate,
// and an error naming the key type for other keys.
std::unique_ptr<Verifier> NewVerifierFromPem(std::string_view pem);

// The certificate NewVerifierFromPem takes its key from, with the same errors. Whoever judges the
// signer (vendor trust) must judge this one, not another certificate of the same file.
Certificate DecodeSigningCertificate(std::string_view pem);

}  // namespace zandrel::crypto
