/*
 * Makes keys, certificates and signed folders for package tests, along with small file and shell
 * helpers. SignFolder first lists a digest of each collected file in manifest.mf, then signs the
 * digest of that list and writes signature and certificate chain to certificate.pem, so the two
 * steps can't be swapped. Certificates come from BuildCertificate, which signs with the subject's
 * own key or an issuer's. Keys from PrivateKey::Shared are kept per kind for the whole process,
 * behind a mutex.
 */
#include "tests/support/package_signer.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "crypto/hash.hpp"
#include "crypto/openssl.hpp"

namespace zandrel::tests::support {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + crypto::TakeOpenSslError("OpenSSL failure"));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// Issuer and subject go into the context because "hash" and "keyid" are computed from them: the
// certificate must have its public key by now, and the issuer its key identifier. X509_add_ext
// stores a copy, so the extension is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("cannot make extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds and signs a certificate; `issuer` null means self-signed.
crypto::Certificate BuildCertificate(const PrivateKey& subject_key,
                                     const CertificateOptions& options, const Identity* issuer) {
  crypto::X509Ptr cert(X509_new());
  if (!cert) Fail("X509_new");
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof(serial_bytes));
  // Clearing the top bit keeps the serial within 16 bytes: a first byte of 0x9C becomes 0x1C, and
  // DER needs no extra zero byte to mark the number positive.
  serial_bytes[0] &= 0x7F;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  // Starting an hour back tolerates a checking clock that runs slightly slow. The end counts from
  // now: 30 days give 2,592,000 seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), long{options.valid_days} * 24 * 3600);
  X509_set_pubkey(cert.get(), subject_key.Native());

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Zandrel Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(options.common_name.c_str()),
                             -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject must be complete before it is
  // copied to the issuer name.
  X509* issuer_cert = issuer != nullptr ? issuer->certificate.Native() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));

  AddExtension(cert.get(), issuer_cert, NID_basic_constraints,
               options.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(cert.get(), issuer_cert, NID_key_usage,
               options.is_ca ? "critical,keyCertSign,cRLSign,digitalSignature"
                             : "critical,digitalSignature,keyEncipherment");
  AddExtension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer != nullptr)
    AddExtension(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid");
  std::string san;
  for (const auto& dns : options.dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + dns);
  for (const auto& ip : options.ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  if (!san.empty()) AddExtension(cert.get(), issuer_cert, NID_subject_alt_name, san);

  const PrivateKey& signing_key = issuer != nullptr ? issuer->key : subject_key;
  if (X509_sign(cert.get(), signing_key.Native(), EVP_sha256()) <= 0) Fail("X509_sign");
  return crypto::Certificate::FromX509(cert.get());
}

// Takes over the caller's reference: the last shared_ptr copy frees the key, so the caller must
// not. Null, the sign of a failed generation, throws first.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* key, const std::string& what) {
  if (key == nullptr) Fail(what);
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Regular files below `folder` in walk order (names sorted within each folder, depth first).
void CollectFiles(const fs::path& folder, const fs::path& relative, std::vector<fs::path>& out) {
  std::vector<fs::directory_entry> entries;
  for (const auto& e : fs::directory_iterator(folder / relative)) entries.push_back(e);
  // Directory order is unspecified, so sorting makes the list repeatable. Sorting names per folder
  // differs from sorting whole paths: a/x precedes a.txt here because a sorts before a.txt, though
  // '.' sorts before '/'.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& e : entries) {
    fs::path rel = relative / e.path().filename();
    // A link to a folder is not entered and then fails the regular-file test below; a link to a
    // regular file is listed.
    if (e.is_directory() && !e.is_symlink()) {
      CollectFiles(folder, rel, out);
      continue;
    }
    // Both signing outputs are left out by name at any depth, so signing an unchanged folder again
    // yields the same list.
    std::string base = rel.filename().string();
    if (base == "manifest.mf" || base == "certificate.pem") continue;
    if (e.is_regular_file()) out.push_back(rel);
  }
}

}  // namespace

PrivateKey PrivateKey::Generate(KeyKind kind) {
  return kind == KeyKind::kRsa ? GenerateRsa(2048) : GenerateEc("P-256");
}

PrivateKey PrivateKey::GenerateRsa(int bits) {
  // The variadic call reads the bit count as a size_t, so a plain int must not be passed.
  return PrivateKey(Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)),
                        "RSA key generation"));
}

PrivateKey PrivateKey::GenerateEc(const std::string& curve) {
  return PrivateKey(
      Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str()), "EC key generation"));
}

// Generates a kind's key at first use and hands out the same one afterwards. The lock is held
// during generation, so two threads can't make two keys; map nodes don't move, so the returned
// reference outlasts later insertions.
const PrivateKey& PrivateKey::Shared(KeyKind kind) {
  static std::mutex mu;
  static std::map<KeyKind, PrivateKey> keys;
  std::lock_guard lock(mu);
  auto it = keys.find(kind);
  if (it == keys.end()) it = keys.emplace(kind, Generate(kind)).first;
  return it->second;
}

std::string PrivateKey::PrivateKeyPem() const {
  crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Fail("PEM_write_bio_PrivateKey");
  }
  return BioText(bio.get());
}

std::string PrivateKey::PublicKeyPem() const {
  crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) Fail("PEM_write_bio_PUBKEY");
  return BioText(bio.get());
}

// Signs a ready-made digest without hashing again, so callers pass a hash, not the message. RSA
// uses PKCS#1 v1.5 padding with the SHA-256 identifier, so its digest must be 32 bytes; an EC key
// yields a DER-encoded ECDSA signature.
crypto::Bytes PrivateKey::SignDigest(std::span<const std::uint8_t> digest) const {
  crypto::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) Fail("EVP_PKEY_sign_init");
  if (EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_RSA) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0) {
      Fail("RSA signature set-up");
    }
  }
  // The first call only reports an upper limit for the length. ECDSA signatures vary: a P-256 one
  // may get 72 bytes and use 70, so the vector is cut to the length the second call sets.
  size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) <= 0) {
    Fail("EVP_PKEY_sign");
  }
  crypto::Bytes out(len);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &len, digest.data(), digest.size()) <= 0) {
    Fail("EVP_PKEY_sign");
  }
  out.resize(len);
  return out;
}

Identity MakeSelfSigned(const PrivateKey& key, const CertificateOptions& options) {
  return Identity{key, BuildCertificate(key, options, nullptr)};
}

crypto::Certificate IssueCertificate(const PrivateKey& subject_key,
                                     const CertificateOptions& options, const Identity& issuer) {
  return BuildCertificate(subject_key, options, &issuer);
}

SigningIdentity MakeChain(KeyKind kind, ChainKind chain_kind, const std::string& common_name) {
  const PrivateKey& key = PrivateKey::Shared(kind);
  CertificateOptions leaf;
  leaf.common_name = common_name;
  if (chain_kind == ChainKind::kSelfSigned) {
    return SigningIdentity{key, {MakeSelfSigned(key, leaf).certificate}};
  }
  // The authorities use EC keys: quick to make, and a mixed chain is what vendors often have.
  CertificateOptions root_options;
  root_options.common_name = common_name + " Root CA";
  root_options.is_ca = true;
  Identity root = MakeSelfSigned(PrivateKey::Shared(KeyKind::kEcdsa), root_options);
  CertificateOptions intermediate_options;
  intermediate_options.common_name = common_name + " Intermediate CA";
  intermediate_options.is_ca = true;
  PrivateKey intermediate_key = PrivateKey::GenerateEc("P-256");
  Identity intermediate{intermediate_key,
                        IssueCertificate(intermediate_key, intermediate_options, root)};
  crypto::Certificate vendor = IssueCertificate(key, leaf, intermediate);
  // Leaf first, each certificate followed by its issuer: for "Acme" that is Acme, Acme
  // Intermediate CA, Acme Root CA. The key belongs to the first entry.
  return SigningIdentity{key, {vendor, intermediate.certificate, root.certificate}};
}

std::string WriteManifestMf(const std::filesystem::path& folder) {
  std::vector<fs::path> files;
  CollectFiles(folder, {}, files);
  auto hash = crypto::NewHash();
  std::string text;
  for (const auto& rel : files) {
    hash->Reset();
    hash->AddFiles({folder / rel});
    text += "SHA256(" + rel.generic_string() + ")= " + crypto::HexEncode(hash->Sum()) + "\n";
  }
  WriteText(folder / "manifest.mf", text);
  return text;
}

std::string CertificatePemText(std::span<const std::uint8_t> signature,
                               const std::vector<crypto::Certificate>& chain) {
  return "SHA256(manifest.mf)= " + crypto::HexEncode(signature) + "\n" +
         crypto::EncodeCertificates(chain);
}

// Needs manifest.mf in place, since the signature covers the digest of its stored bytes; any later
// edit of that file breaks the signature.
void WriteCertificatePem(const std::filesystem::path& folder, const SigningIdentity& signer) {
  auto hash = crypto::NewHash();
  hash->AddFiles({folder / "manifest.mf"});
  crypto::Bytes signature = signer.key.SignDigest(hash->Sum());
  WriteText(folder / "certificate.pem", CertificatePemText(signature, signer.chain));
}

void SignFolder(const std::filesystem::path& folder, const SigningIdentity& signer) {
  WriteManifestMf(folder);
  WriteCertificatePem(folder, signer);
}

void WriteText(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // Closed on exec: a child another thread starts meanwhile must not keep the file open for
  // writing, or the file (an action program) could not be run while that child lives.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  size_t done = 0;
  // A call may write only part of the text: if 60 of 100 bytes are taken, the next round sends the
  // other 40. An interrupted call is repeated.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("cannot write " + path.string());
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "zandrel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // Tests may leave folders without permissions behind; give them back before removing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // The walk visits a folder before entering it, so permissions granted in the loop body come in
  // time for the increment that opens it. Links are passed over, so their targets keep their
  // permissions.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory() && !it->is_symlink()) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
  // The output has been read to its end, so the child can't hang on a full pipe while pclose
  // waits. Exit code 3 gives 3; an end by signal gives -1.
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Within single quotes the shell takes every character literally except the quote itself, which is
// written as close, escaped quote, reopen: it's becomes 'it'\''s', and empty text becomes ''.
std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace zandrel::tests::support
