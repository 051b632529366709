/*
 * Turns the key of a PEM certificate into an object that checks signatures over a ready-made
 * SHA-256 digest. The text is decoded to a certificate, its public key is taken out, and the key's
 * algorithm decides which of two subclasses is returned. Both run the same OpenSSL check and
 * differ in padding set-up and error text. A match returns normally; everything else ends in an
 * exception.
 */
#include "crypto/verifier.hpp"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "crypto/certificate.hpp"
#include "crypto/openssl.hpp"
#include "crypto/pem.hpp"
#include "errors/errors.hpp"

namespace zandrel::crypto {

namespace {

// Shared by both key kinds: a PKEY verification over a precomputed SHA-256 digest.
class KeyVerifier : public Verifier {
 public:
  explicit KeyVerifier(EvpPkeyPtr key) : key_(std::move(key)) {}

 protected:
  // True when the signature matches; false on a mismatch or a malformed signature.
  bool Check(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> digest,
             bool rsa) const {
    // OpenSSL queues errors per thread, so an entry left by earlier work could otherwise be
    // reported as the cause here.
    ClearOpenSslErrors();
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) {
      throw errors::New(TakeOpenSslError("cannot set up signature verification"));
    }
    if (rsa) {
      // PKCS #1 v1.5 wraps the digest in its SHA-256 DigestInfo before comparing.
      if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
          EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0) {
        throw errors::New(TakeOpenSslError("cannot set up signature verification"));
      }
    }
    // The call gives 1 for a match, 0 for a mismatch and may go negative for other failures;
    // comparing with 1 keeps a negative result from counting as true.
    return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                           digest.size()) == 1;
  }

  EvpPkeyPtr key_;
};

class RsaIssuer : public KeyVerifier {
 public:
  using KeyVerifier::KeyVerifier;
  void Verify(std::span<const std::uint8_t> signature,
              std::span<const std::uint8_t> digest) const override {
    if (!Check(signature, digest, true)) {
      throw errors::New("verification error: " + TakeOpenSslError("bad signature"));
    }
  }
};

class EcdsaIssuer : public KeyVerifier {
 public:
  using KeyVerifier::KeyVerifier;
  void Verify(std::span<const std::uint8_t> signature,
              std::span<const std::uint8_t> digest) const override {
    if (!Check(signature, digest, false)) {
      // This text carries no OpenSSL detail, so the queue is emptied rather than left for the
      // thread's next OpenSSL user.
      ClearOpenSslErrors();
      throw errors::New("verification error");
    }
  }
};

bool IsNistCurve(EVP_PKEY* key) {
  char name[64] = {};
  size_t len = 0;
  // One curve can go by two names, such as P-256 and prime256v1, hence both spellings below. A key
  // without a readable group name counts as unsupported.
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len) !=
      1) {
    return false;
  }
  std::string_view curve(name, len);
  return curve == "P-224" || curve == "P-256" || curve == "P-384" || curve == "P-521" ||
         curve == "secp224r1" || curve == "prime256v1" || curve == "secp384r1" ||
         curve == "secp521r1";
}

}  // namespace

Certificate DecodeSigningCertificate(std::string_view pem) {
  auto block = DecodePem(pem);
  if (!block) throw errors::New("public key is not valid");
  try {
    return Certificate::FromDer(block->bytes);
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  }
}

std::unique_ptr<Verifier> NewVerifierFromPem(std::string_view pem) {
  Certificate certificate = DecodeSigningCertificate(pem);
  // X509_get_pubkey hands out its own reference, which the smart pointer releases, so the
  // verifier's key outlives the certificate.
  EvpPkeyPtr key(X509_get_pubkey(certificate.Native()));
  if (!key) throw errors::New("x509: " + TakeOpenSslError("cannot read the public key"));
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
      return std::make_unique<RsaIssuer>(std::move(key));
    case EVP_PKEY_EC:
      if (!IsNistCurve(key.get())) throw errors::New("x509: unsupported elliptic curve");
      return std::make_unique<EcdsaIssuer>(std::move(key));
    default: {
      const char* type = EVP_PKEY_get0_type_name(key.get());
      throw errors::Newf("Supported types are RSA and ECDSA: Not supported type: {}",
                         type != nullptr ? type : "unknown");
    }
  }
}

}  // namespace zandrel::crypto
