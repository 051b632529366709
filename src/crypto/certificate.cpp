/*
 * Turns X.509 certificates from DER or PEM into Certificate values and back, and derives
 * thumbprints, public-key pins and a chain order from them. FromDer and DecodeCertificates both
 * end in the constructor, which reads the DER, the names and the authority flag once from the
 * OpenSSL object. Thumbprints and PEM output then use the cached DER. Sorting links certificates
 * by common name alone and checks no signature.
 */
#include "crypto/certificate.hpp"

#include <map>
#include <set>

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "crypto/openssl.hpp"
#include "crypto/pem.hpp"
#include "errors/errors.hpp"

namespace zandrel::crypto {

namespace {

// The result belongs to the last common-name attribute even when that one cannot be converted: the
// text of an earlier attribute is then cleared, not kept. A null name gives an empty text.
std::string LastCommonName(const X509_NAME* name) {
  std::string cn;
  if (name == nullptr) return cn;
  int pos = -1;
  // The search resumes after pos, so -1 starts before the first entry, and a negative result ends
  // the loop.
  while ((pos = X509_NAME_get_index_by_NID(name, NID_commonName, pos)) >= 0) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, pos));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len >= 0) {
      cn.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
      OPENSSL_free(utf8);
    } else {
      cn.clear();
    }
  }
  return cn;
}

}  // namespace

Certificate::Certificate(std::shared_ptr<X509> x509) : x509_(std::move(x509)) {
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  int len = i2d_X509(x509_.get(), &der);
  if (len < 0) throw errors::New("x509: " + TakeOpenSslError("cannot encode certificate"));
  der_.assign(der, der + len);
  OPENSSL_free(der);
  subject_cn_ = LastCommonName(X509_get_subject_name(x509_.get()));
  issuer_cn_ = LastCommonName(X509_get_issuer_name(x509_.get()));
  is_ca_ = (X509_get_extension_flags(x509_.get()) & EXFLAG_CA) != 0;
}

Certificate Certificate::FromDer(std::span<const std::uint8_t> der) {
  ClearOpenSslErrors();
  const unsigned char* p = der.data();
  X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x509 == nullptr) {
    throw errors::New("x509: malformed certificate: " + TakeOpenSslError("cannot parse"));
  }
  std::shared_ptr<X509> owned(x509, X509_free);
  // d2i_X509 moves p past the bytes it consumed, so p short of the end means extra bytes. The
  // certificate is already owned here, so the throw still frees it.
  if (p != der.data() + der.size()) throw errors::New("x509: trailing data after certificate");
  return Certificate(std::move(owned));
}

Certificate Certificate::FromX509(X509* x509) {
  // The added reference is the one the shared pointer's X509_free gives back, leaving the caller's
  // own count untouched.
  X509_up_ref(x509);
  return Certificate(std::shared_ptr<X509>(x509, X509_free));
}

std::string GetCertificateThumbprint(const Certificate& certificate) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(certificate.Der().data(), certificate.Der().size(), digest);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // 32 pairs of digits and 31 colons make 95 characters.
  out.reserve(SHA256_DIGEST_LENGTH * 3 - 1);
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    if (i > 0) out += ':';
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

std::string GetPublicKeyPin(const Certificate& certificate) {
  X509_PUBKEY* key = X509_get_X509_PUBKEY(certificate.Native());
  unsigned char* der = nullptr;
  // This encodes the whole SubjectPublicKeyInfo, algorithm identifier included, so a renewed
  // certificate with the same key keeps its pin while its thumbprint changes. The key pointer
  // belongs to the certificate and is not freed.
  int length = key == nullptr ? -1 : i2d_X509_PUBKEY(key, &der);
  if (length <= 0) throw errors::New("certificate has no readable public key");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(length), digest);
  OPENSSL_free(der);
  return "sha256//" + Base64Encode(std::span<const std::uint8_t>(digest, sizeof(digest)));
}

std::vector<Certificate> DecodeCertificates(std::string_view text) {
  std::vector<Certificate> out;
  std::string_view rest = text;
  while (auto block = DecodePem(rest, &rest)) {
    // The content may hold several DER certificates one after the other.
    const unsigned char* p = block->bytes.data();
    const unsigned char* end = p + block->bytes.size();
    while (p < end) {
      ClearOpenSslErrors();
      const unsigned char* start = p;
      X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(end - p));
      // Requiring p to have moved guarantees that the inner loop ends.
      if (x509 == nullptr || p <= start) {
        if (x509 != nullptr) X509_free(x509);
        throw errors::Wrap(errors::New("x509: malformed certificate in PEM block \"" + block->type +
                                       "\": " + TakeOpenSslError("cannot parse")));
      }
      out.push_back(Certificate::FromX509(x509));
      // FromX509 took a reference of its own, so this drops only the one d2i_X509 returned.
      X509_free(x509);
    }
  }
  return out;
}

void SortCertificateChain(std::vector<Certificate>& certificates) {
  // Later certificates win when two share a subject common name.
  std::map<std::string, const Certificate*> by_subject;
  // The map points into this copy because the swaps below change which certificate sits at each
  // position of the original vector.
  std::vector<Certificate> incoming = certificates;
  for (const auto& c : incoming) by_subject[c.SubjectCommonName()] = &c;

  // Walks up the issuers of `a`: `a` comes before `b` when the walk reaches `b` (by subject
  // common name) or leaves the list, and not when it meets a certificate authority first or
  // runs in a circle.
  auto comes_before = [&](const Certificate& a, const Certificate& b) {
    // Certificates are told apart by their OpenSSL pointer, which works across the two vectors
    // because copies share it.
    std::set<const X509*> visited{a.Native()};
    const Certificate* current = &a;
    for (;;) {
      auto it = by_subject.find(current->IssuerCommonName());
      if (it == by_subject.end()) return true;
      const Certificate* issuer = it->second;
      // Tested before the name comparison, so an issuer that is an authority never lets its
      // subject move ahead: root, intermediate, leaf stays as it is.
      if (issuer->IsCA()) return false;
      if (issuer->SubjectCommonName() == b.SubjectCommonName()) return true;
      if (!visited.insert(issuer->Native()).second) return false;
      current = issuer;
    }
  };

  // An insertion sort, since comes_before is no strict ordering as std::sort needs: two
  // certificates whose issuers are both absent each come before the other. Here j only falls, so
  // the loop ends regardless. For an orphan leaf followed by its intermediate, the intermediate's
  // issuer is not in the list, so it swaps to the front.
  for (size_t i = 1; i < certificates.size(); ++i) {
    for (size_t j = i; j > 0 && comes_before(certificates[j], certificates[j - 1]); --j) {
      std::swap(certificates[j], certificates[j - 1]);
    }
  }
}

std::string EncodeCertificate(const Certificate& certificate) {
  if (certificate.Der().empty()) throw errors::Wrap(errors::New("certificate has no content"));
  return EncodePem("CERTIFICATE", certificate.Der());
}

std::string EncodeCertificates(const std::vector<Certificate>& certificates) {
  std::string out;
  for (const auto& c : certificates) out += EncodeCertificate(c);
  return out;
}

}  // namespace zandrel::crypto
