// Test helper: keys, certificate chains and signed add-on packages, all made at test time with
// OpenSSL (no private key is ever committed).
//
// A typical end-to-end test:
//   auto vendor = support::MakeChain(support::KeyKind::kRsa, support::ChainKind::kCaIssued);
//   support::WriteText(folder / "manifest.yaml", "name: demo\n...");
//   support::SignFolder(folder, vendor);   // writes manifest.mf and certificate.pem
//   // ... and trust vendor.chain.front() on the simulator when the test needs a trusted vendor.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/certificate.hpp"
#include "crypto/encoding.hpp"

using EVP_PKEY = struct evp_pkey_st;

namespace zandrel::tests::support {

enum class KeyKind {
  kRsa,    // RSA, 2048 bits
  kEcdsa,  // ECDSA on P-256
};

class PrivateKey {
 public:
  // A new key of the kind; RSA keys may have another size, EC keys another NIST curve
  // ("P-256", "P-384", "P-521").
  static PrivateKey Generate(KeyKind kind);
  static PrivateKey GenerateRsa(int bits);
  static PrivateKey GenerateEc(const std::string& curve);
  // One key per kind for the whole test process: generating RSA keys is slow.
  static const PrivateKey& Shared(KeyKind kind);

  // PKCS #8 "PRIVATE KEY" and SubjectPublicKeyInfo "PUBLIC KEY" PEM texts.
  std::string PrivateKeyPem() const;
  std::string PublicKeyPem() const;
  // Signature over a SHA-256 digest: RSA PKCS #1 v1.5, or ECDSA in ASN.1 (DER) form.
  crypto::Bytes SignDigest(std::span<const std::uint8_t> digest) const;

  EVP_PKEY* Native() const { return key_.get(); }

 private:
  explicit PrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

struct CertificateOptions {
  std::string common_name = "Test Vendor";
  // Marks a certificate authority (basic constraints) and allows certificate signing.
  bool is_ca = false;
  // Subject alternative names, for TLS server certificates.
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  int valid_days = 365;
};

// A key with its certificate.
struct Identity {
  PrivateKey key;
  crypto::Certificate certificate;
};

Identity MakeSelfSigned(const PrivateKey& key, const CertificateOptions& options);
// A certificate for `subject_key`, signed by `issuer` (whose subject becomes its issuer).
crypto::Certificate IssueCertificate(const PrivateKey& subject_key,
                                     const CertificateOptions& options, const Identity& issuer);

enum class ChainKind {
  kSelfSigned,  // the vendor certificate alone, self-signed, not a CA
  kCaIssued,    // vendor certificate, intermediate CA, root CA
};

// The vendor's signing key and its chain, vendor certificate first.
struct SigningIdentity {
  PrivateKey key;
  std::vector<crypto::Certificate> chain;
};

// A vendor identity with a key of `kind` (shared per process), certificates named after
// `common_name` ("<name> Intermediate CA", "<name> Root CA" above it).
SigningIdentity MakeChain(KeyKind kind, ChainKind chain_kind,
                          const std::string& common_name = "Test Vendor");

// Writes manifest.mf in `folder`: "SHA256(<relative path>)= <hex>" per file, "/" separators, in
// walk order; files named manifest.mf or certificate.pem are not listed, links to folders are
// not followed. Returns the text written.
std::string WriteManifestMf(const std::filesystem::path& folder);
// Writes certificate.pem in `folder`: the signature over the SHA-256 of its manifest.mf, then the
// chain in PEM form.
void WriteCertificatePem(const std::filesystem::path& folder, const SigningIdentity& signer);
// Both of the above: turns the folder into a signed package.
void SignFolder(const std::filesystem::path& folder, const SigningIdentity& signer);

// The text of a signature file with the given signature and chain.
std::string CertificatePemText(std::span<const std::uint8_t> signature,
                               const std::vector<crypto::Certificate>& chain);

// Writes `text` to `path`, creating parent folders.
void WriteText(const std::filesystem::path& path, std::string_view text);
// The whole content of a file.
std::string ReadText(const std::filesystem::path& path);

// A fresh folder below the system's temporary folder, removed with everything in it on
// destruction.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

// Runs `command` with /bin/sh and returns its exit status and standard output (standard error
// is left to the test's output). Tests use it to check our results against the openssl command.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult RunCommand(const std::string& command);
// `text` quoted for /bin/sh.
std::string ShellQuote(std::string_view text);

}  // namespace zandrel::tests::support
