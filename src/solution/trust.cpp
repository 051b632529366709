/*
 * Reads the vendor certificates from the solution folder and decides whether their signer leads to
 * a certificate held in the server's certificate library. GetVendorCertificate loads the chain on
 * first use and keeps it in a process-wide slot. IsTrusted looks each certificate up in the
 * library, hands the hits as anchors to the OpenSSL path check and remembers the answer in the
 * object; Trust adds the signer to the library and sets that answer directly. The signer comes
 * from the certificate the signature check uses, not from the order of the chain.
 */
#include "solution/trust.hpp"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>

#include "crypto/manifest_mf.hpp"
#include "crypto/verifier.hpp"
#include "errors/errors.hpp"
#include "json/time.hpp"
#include "logging/logging.hpp"
#include "osn/ssl/certificatelibrary/certificatelibrary.hpp"
#include "solution/folder.hpp"
#include "utils/clock.hpp"

namespace zandrel::solution {
namespace {

namespace library = osn::ssl::certificatelibrary;

constexpr char kCertificatePem[] = "certificate.pem";

std::optional<VendorCertificateChain>& Cache() {
  static std::optional<VendorCertificateChain> chain;
  return chain;
}

// Touches only A to Z, so the locale has no influence and UTF-8 bytes in a vendor name survive.
std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A certificate date as "2006-01-02T15:04:05Z".
std::string AsnTimeText(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "?";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// X509_cmp_time answers 0 for a date it cannot read, which fails both comparisons. It answers -1
// for equal times, so a certificate is valid at its very start but no longer at its very end.
bool WithinValidity(X509* cert, std::time_t now) {
  return X509_cmp_time(X509_get0_notBefore(cert), &now) < 0 &&
         X509_cmp_time(X509_get0_notAfter(cert), &now) > 0;
}

// Verifies `signer` up the `chain` to one of `anchors` (library certificates) at `now`: each
// link's signature, the issuers' certificate-authority marks and every link's validity dates.
// Answers the anchor reached, or none.
std::optional<size_t> VerifyToAnchor(const crypto::Certificate& signer,
                                     const std::vector<crypto::Certificate>& chain,
                                     const std::vector<crypto::Certificate>& anchors,
                                     std::time_t now) {
  // A signer that is itself in the library needs no path; its own dates decide.
  for (size_t i = 0; i < anchors.size(); ++i) {
    if (anchors[i] == signer) {
      return WithinValidity(signer.Native(), now) ? std::optional<size_t>(i) : std::nullopt;
    }
  }
  // The store takes its own reference to each anchor, but the stack below only borrows its
  // pointers. It is therefore freed without freeing the certificates, and `chain` must outlive the
  // check. `ctx` is declared last so that it is destroyed before the two objects it points to.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  if (!store || !untrusted || !ctx) throw errors::New("out of memory verifying the vendor chain");
  for (const auto& a : anchors) X509_STORE_add_cert(store.get(), a.Native());
  for (const auto& c : chain) {
    if (!(c == signer)) sk_X509_push(untrusted.get(), c.Native());
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), signer.Native(), untrusted.get()) != 1) {
    throw errors::New("cannot set up the verification of the vendor chain");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // A library certificate anchors the chain wherever it stands: an intermediate will do.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Without this OpenSSL would use the system time instead of the caller's `now`.
  X509_VERIFY_PARAM_set_time(param, now);
  if (X509_verify_cert(ctx.get()) != 1) {
    logging::Debugf("vendor certificate chain does not verify to the certificate library: {}",
                    X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
    return std::nullopt;
  }
  // The path from the signer up to the first library certificate on it, each link in date.
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
  // The chain belongs to `ctx` and runs upwards from the signer. If only the signer's issuer is in
  // the library, depth 0 matches nothing and depth 1 gives the issuer's index.
  for (int depth = 0; depth < sk_X509_num(built); ++depth) {
    X509* link = sk_X509_value(built, depth);
    // Checked before the anchor comparison, so the anchor itself must be in date too.
    if (!WithinValidity(link, now)) return std::nullopt;
    for (size_t i = 0; i < anchors.size(); ++i) {
      if (X509_cmp(link, anchors[i].Native()) == 0) return i;
    }
  }
  return std::nullopt;
}

// The certificate the signature check takes its key from; none when the file's certificate part
// holds no certificate (the signature check then fails as well).
std::optional<crypto::Certificate> SigningCertificate(const std::string& text) {
  // Any failure here becomes "no signer": IsTrusted then answers false and Trust refuses.
  try {
    crypto::ManifestMf signature_file;
    std::istringstream in(text);
    signature_file.Read(in);
    return crypto::DecodeSigningCertificate(signature_file.certificate);
  } catch (const std::exception& e) {
    logging::Debugf("certificate.pem names no signing certificate: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

// Takes the first certificate as given, before sorting, as the signer. The list is passed on as a
// copy because the same call reads front(), and a move could empty it first.
VendorCertificateChain::VendorCertificateChain(std::vector<crypto::Certificate> certificates)
    : VendorCertificateChain(
          certificates, certificates.empty() ? std::nullopt : std::optional(certificates.front())) {
}

VendorCertificateChain::VendorCertificateChain(std::vector<crypto::Certificate> certificates,
                                               std::optional<crypto::Certificate> signer)
    : certificates_(std::move(certificates)), signer_(std::move(signer)) {
  // `signer_` is a separate copy, so sorting cannot change which certificate is verified.
  crypto::SortCertificateChain(certificates_);
}

bool VendorCertificateChain::IsTrusted(osn::Client& client) {
  // A library lookup that throws leaves this unset, so the next call tries again.
  if (chain_trusted_) return *chain_trusted_;
  if (!signer_) {
    chain_trusted_ = false;
    return false;
  }
  // The chain's certificates that the library holds, with their entries.
  std::vector<crypto::Certificate> anchors;
  // Runs parallel to `anchors`: if only the second of three certificates is in the library, it has
  // index 0 in both lists.
  std::vector<std::string> anchor_ids;
  for (const auto& certificate : certificates_) {
    auto entry = library::FindLibraryCertificate(client, crypto::EncodeCertificate(certificate));
    if (entry) {
      anchors.push_back(certificate);
      anchor_ids.push_back(entry->id);
    }
  }
  std::optional<size_t> anchor;
  if (!anchors.empty()) {
    anchor = VerifyToAnchor(*signer_, certificates_, anchors,
                            std::chrono::system_clock::to_time_t(utils::Now()));
  }
  if (anchor) certificate_id_ = anchor_ids[*anchor];
  chain_trusted_ = anchor.has_value();
  return *chain_trusted_;
}

void VendorCertificateChain::ValidateTrusted(osn::Client& client) {
  if (!IsTrusted(client)) throw errors::New("vendor certificate is not trusted");
}

void VendorCertificateChain::Trust(osn::Client& client, const Manifest& manifest) {
  if (!signer_) throw errors::New("certificate.pem holds no vendor certificate");
  // A signer outside its validity dates would be stored and still never count as trusted, so
  // every later command would fail; say so now and store nothing.
  if (!WithinValidity(signer_->Native(), std::chrono::system_clock::to_time_t(utils::Now()))) {
    throw errors::Newf("vendor certificate is not valid at this time (valid from {} until {})",
                       AsnTimeText(X509_get0_notBefore(signer_->Native())),
                       AsnTimeText(X509_get0_notAfter(signer_->Native())));
  }
  // Stores the signer alone, not the rest of the chain.
  library::CreateLibraryCertificate(client, TrustAlias(manifest.vendor, utils::Now()),
                                    crypto::EncodeCertificate(*signer_));
  // Reached only when storing did not throw; later IsTrusted calls answer from it without a
  // lookup.
  chain_trusted_ = true;
}

std::string TrustAlias(const std::string& vendor, std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  long offset = local.tm_gmtoff;
  // The local wall-clock time in RFC 3339 form, with the local offset in place of "Z".
  std::string text = json::FormatRfc3339Nano(time + std::chrono::seconds(offset));
  if (offset != 0) {
    // The sign is removed before dividing, so that both parts stay positive: -12600 seconds give
    // 210 minutes and "-03:30".
    long minutes = (offset < 0 ? -offset : offset) / 60;
    text = text.substr(0, text.size() - 1) +
           fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  // Lower-cases the letters of the time as well as the vendor.
  return AsciiLower(fmt::format("addon.{}_{}", vendor, text));
}

VendorCertificateChain ReadVendorCertificate(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kCertificatePem;
  auto fail = [&](int err, const char* op) {
    throw errors::Wrap(std::system_error(err, std::generic_category(), op + (" " + path.string())));
  };
  // The stream need not set errno, so it is cleared first and ENOENT stands in when nothing was
  // recorded.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(errno != 0 ? errno : ENOENT, "open");
  std::error_code ec;
  // Opening a directory for reading can succeed on Linux, so it is rejected here by name.
  if (std::filesystem::is_directory(path, ec)) fail(EISDIR, "read");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) fail(EIO, "read");
  std::vector<crypto::Certificate> certificates = crypto::DecodeCertificates(text.str());
  return VendorCertificateChain(std::move(certificates), SigningCertificate(text.str()));
}

VendorCertificateChain& GetVendorCertificate() {
  auto& cache = Cache();
  // If reading throws, the slot stays empty and the next call reads again.
  if (!cache) cache.emplace(ReadVendorCertificate(GetSolutionFolder()));
  return *cache;
}

namespace detail {
// Destroys the held chain, so references obtained from GetVendorCertificate before this call must
// not be used.
void ResetVendorCertificateCache() { Cache().reset(); }
}  // namespace detail

}  // namespace zandrel::solution
