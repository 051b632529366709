// Vendor trust: the server trusts an add-on's vendor when the vendor's certificate, or a
// certificate that issued it, is in the server's certificate library. A provider administrator
// puts it there with `trust`.
//
// certificate.pem carries the certificate chain of the package's signer, signing certificate
// first. The chain counts as trusted only when the signing certificate itself is in the library,
// or verifies, link by link up the chain certificate.pem supplies, to a certificate that is in
// the library, every link being within its validity dates (on the process clock). A trusted
// certificate merely added to another signer's chain earns that signer nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "crypto/certificate.hpp"
#include "osn/client.hpp"
#include "solution/manifest.hpp"

namespace zandrel::solution {

class VendorCertificateChain {
 public:
  // `certificates` in the order of certificate.pem; `signer` is the certificate whose key the
  // package signature is verified with. Without one, the first certificate stands for it.
  explicit VendorCertificateChain(std::vector<crypto::Certificate> certificates);
  VendorCertificateChain(std::vector<crypto::Certificate> certificates,
                         std::optional<crypto::Certificate> signer);

  // The certificates put in chain order.
  const std::vector<crypto::Certificate>& certificates() const { return certificates_; }
  // The certificate whose key signed the package; none for a file without certificates.
  const std::optional<crypto::Certificate>& signer() const { return signer_; }
  // Absent until the trust test has run (or Trust succeeded).
  const std::optional<bool>& chain_trusted() const { return chain_trusted_; }
  // The certificate-library entry the chain is trusted through; empty until found.
  const std::string& certificate_id() const { return certificate_id_; }

  // Whether the server's certificate library vouches for the signer (see above). The answer is
  // kept for the process; a failure of the library query is thrown and nothing is kept.
  bool IsTrusted(osn::Client& client);
  bool IsTrusted(osn::Client& client, const Manifest& /*manifest*/) { return IsTrusted(client); }
  // Throws "vendor certificate is not trusted" unless IsTrusted.
  void ValidateTrusted(osn::Client& client);
  void ValidateTrusted(osn::Client& client, const Manifest& /*manifest*/) {
    ValidateTrusted(client);
  }
  // Adds the signing certificate to the library under the alias "addon.<vendor>_<local time>"
  // (all in lower case); the chain is then trusted.
  void Trust(osn::Client& client, const Manifest& manifest);

 private:
  std::vector<crypto::Certificate> certificates_;
  std::optional<crypto::Certificate> signer_;
  std::optional<bool> chain_trusted_;
  std::string certificate_id_;
};

// The chain of certificate.pem in `folder`; throws the read error (wrapped) or the decoding
// error. The signer is the certificate the signature check uses (the first one of the file's
// certificate part), so a file cannot show trust one certificate while the signature is checked
// with another; when that part holds none, the chain has no signer and is never trusted.
VendorCertificateChain ReadVendorCertificate(const std::filesystem::path& folder);
// The chain of the local add-on, read once per process (a failed read is not remembered).
VendorCertificateChain& GetVendorCertificate();

// The alias under which Trust stores the certificate of `vendor` at `time`.
std::string TrustAlias(const std::string& vendor, std::chrono::system_clock::time_point time);

namespace detail {
// Forget the chain read (tests only).
void ResetVendorCertificateCache();
}  // namespace detail

}  // namespace zandrel::solution
