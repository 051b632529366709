/*
 * Implements a passphrase cipher for stored values and an RSA cipher for the appliance, both on
 * OpenSSL. The passphrase cipher derives a new AES key for each value from its salt and packs
 * salt, nonce, ciphertext and tag into one byte string, which decryption cuts apart in the same
 * order. Its string forms add base64 around the byte forms. The RSA cipher only encrypts, chunk by
 * chunk, into hexadecimal text. The two factory functions are the way in, and the RSA one vets the
 * key first.
 */
#include "crypto/cipher.hpp"

#include <algorithm>
#include <array>

#include <openssl/crypto.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/openssl.hpp"
#include "crypto/pem.hpp"
#include "errors/errors.hpp"
#include "utils/random.hpp"
#include "utils/secrets.hpp"

namespace zandrel::crypto {

namespace {

constexpr size_t kKeySize = 32;
// PKCS #1 v1.5 padding takes 11 bytes of every block.
constexpr size_t kPkcs1Overhead = 11;
// Takes effect once the key holds more than this: a 2048-bit key has 256 - 11 = 245 bytes of room
// and stays below it, a 2184-bit key has 273 - 11 = 262 and is cut to 256.
constexpr size_t kMaxApplianceChunk = 256;

// A derived key that is wiped when it goes out of scope.
struct DerivedKey {
  std::array<unsigned char, kKeySize> bytes{};
  // Runs on exceptions too, so the key is also wiped when the cipher setup or the authentication
  // fails.
  ~DerivedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Hash, iteration count and key length are not recorded in the encrypted value, so changing one of
// them makes existing values undecryptable.
void DeriveKey(const std::string& passphrase, std::span<const std::uint8_t> salt, DerivedKey& key) {
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                        static_cast<int>(salt.size()), Cipher::kIterations, EVP_sha256(),
                        static_cast<int>(key.bytes.size()), key.bytes.data()) != 1) {
    throw errors::New("key derivation failed: " + TakeOpenSslError("pbkdf2"));
  }
}

// Sets up AES-256-GCM with a 12-byte nonce for encrypting or decrypting.
EvpCipherCtxPtr NewGcm(const DerivedKey& key, std::span<const std::uint8_t> nonce, bool encrypt) {
  ClearOpenSslErrors();
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int enc = encrypt ? 1 : 0;
  // The order matters: the cipher is chosen first without key or nonce, then the nonce length is
  // set, and only then are both loaded, since loading reads as many nonce bytes as the length
  // says.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce.data(), enc) != 1) {
    throw errors::Wrap(errors::New("cipher: " + TakeOpenSslError("cannot set up AES-256-GCM")));
  }
  return ctx;
}

class AesCipher : public Cipher {
 public:
  explicit AesCipher(std::string key) : key_(std::move(key)) {}
  ~AesCipher() override { OPENSSL_cleanse(key_.data(), key_.size()); }

  Bytes Encrypt(std::span<const std::uint8_t> plaintext) const override {
    // Salt and nonce are drawn anew for each call, so encrypting the same text twice gives
    // different values.
    Bytes salt = utils::PseudoRandomBytes(kSaltSize);
    DerivedKey key;
    DeriveKey(key_, salt, key);
    Bytes nonce = utils::PseudoRandomBytes(kNonceSize);
    EvpCipherCtxPtr ctx = NewGcm(key, nonce, true);

    // The layout adds 60 bytes. For a 6-byte plaintext the salt takes bytes 0 to 31, the nonce 32
    // to 43, the ciphertext 44 to 49 and the tag 50 to 65.
    Bytes out(kSaltSize + kNonceSize + plaintext.size() + kTagSize);
    std::copy(salt.begin(), salt.end(), out.begin());
    std::copy(nonce.begin(), nonce.end(), out.begin() + kSaltSize);
    unsigned char* body = out.data() + kSaltSize + kNonceSize;
    int len = 0;
    int total = 0;
    // An empty plaintext skips this step but still gets its tag below, so its value is 60 bytes
    // long.
    if (!plaintext.empty()) {
      if (EVP_EncryptUpdate(ctx.get(), body, &len, plaintext.data(),
                            static_cast<int>(plaintext.size())) != 1) {
        throw errors::New("cipher: " + TakeOpenSslError("encryption failed"));
      }
      total = len;
    }
    // The tag exists only after the final step, which the short-circuit order ensures. GCM adds no
    // padding, so the ciphertext is as long as the plaintext and the tag starts right behind it.
    if (EVP_EncryptFinal_ex(ctx.get(), body + total, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            body + plaintext.size()) != 1) {
      throw errors::New("cipher: " + TakeOpenSslError("encryption failed"));
    }
    return out;
  }

  std::string EncryptString(std::string_view plaintext) const override {
    try {
      return Base64Encode(Encrypt(AsBytes(plaintext)));
    } catch (const std::exception& e) {
      throw errors::Wrap(e);
    }
  }

  Bytes Decrypt(std::span<const std::uint8_t> value) const override {
    if (value.size() < kSaltSize + kNonceSize) throw errors::New("ciphertext too short");
    DerivedKey key;
    DeriveKey(key_, value.first(kSaltSize), key);
    std::span<const std::uint8_t> rest = value.subspan(kSaltSize);
    std::span<const std::uint8_t> nonce = rest.first(kNonceSize);
    std::span<const std::uint8_t> sealed = rest.subspan(kNonceSize);
    EvpCipherCtxPtr ctx = NewGcm(key, nonce, false);
    // Lengths 44 to 59 get past the first check but leave fewer than 16 bytes for the tag. They
    // are reported like a wrong passphrase, not as too short.
    if (sealed.size() < kTagSize) throw AuthenticationError();

    std::span<const std::uint8_t> ciphertext = sealed.first(sealed.size() - kTagSize);
    // A copy, because the control call below takes a pointer to non-const data.
    Bytes tag(sealed.end() - kTagSize, sealed.end());
    Bytes out(ciphertext.size());
    int len = 0;
    int total = 0;
    if (!ciphertext.empty()) {
      if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(),
                            static_cast<int>(ciphertext.size())) != 1) {
        throw AuthenticationError();
      }
      total = len;
    }
    // The bytes already in out are unverified until the final step compares the tag, so the tag
    // has to be set before it and out is returned only after it succeeds.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) {
      // Nothing of an unauthenticated plaintext leaves this function.
      OPENSSL_cleanse(out.data(), out.size());
      throw AuthenticationError();
    }
    return out;
  }

  std::string DecryptString(std::string_view text) const override {
    Bytes value;
    try {
      value = Base64Decode(text);
    } catch (const std::exception& e) {
      throw errors::Wrap(e);
    }
    try {
      Bytes plain = Decrypt(value);
      return std::string(AsText(plain));
    } catch (const std::exception& e) {
      throw errors::Wrap(e);
    }
  }

 private:
  // One message serves a missing tag, a failed update and a tag mismatch, so callers cannot tell
  // these apart.
  static errors::ZandrelError AuthenticationError() {
    ClearOpenSslErrors();
    return errors::New("cipher: message authentication failed");
  }

  std::string key_;
};

class RsaCipher : public AsymmetricCipher {
 public:
  explicit RsaCipher(EvpPkeyPtr public_key) : public_key_(std::move(public_key)) {}

  std::string Encrypt(std::span<const std::uint8_t> plaintext) const override {
    const size_t k = static_cast<size_t>(EVP_PKEY_get_size(public_key_.get()));
    // Keeps the subtraction below from wrapping around, and from giving a chunk of 0 bytes with
    // which the loop would never advance.
    if (k <= kPkcs1Overhead) throw errors::New("rsa: public key is too small");
    // Chunks fit the key's PKCS #1 v1.5 capacity; the receiver splits by block size, so any
    // chunk size decrypts.
    const size_t chunk = std::min(kMaxApplianceChunk, k - kPkcs1Overhead);
    std::string out;
    // The chunk count is rounded up and each block takes 2k digits: 600 bytes under a 2048-bit key
    // make 3 blocks and 1536 digits. Empty input makes no block and returns an empty text.
    out.reserve((plaintext.size() + chunk - 1) / chunk * 2 * k);
    Bytes block(k);
    for (size_t pos = 0; pos < plaintext.size(); pos += chunk) {
      std::span<const std::uint8_t> piece =
          plaintext.subspan(pos, std::min(chunk, plaintext.size() - pos));
      ClearOpenSslErrors();
      EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(public_key_.get(), nullptr));
      // EVP_PKEY_encrypt reads the buffer's capacity from len and writes the produced length back,
      // so it is set again for each chunk.
      size_t len = block.size();
      if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
          EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
          EVP_PKEY_encrypt(ctx.get(), block.data(), &len, piece.data(), piece.size()) <= 0) {
        throw errors::New("rsa: " + TakeOpenSslError("encryption failed"));
      }
      out += HexEncode(std::span(block.data(), len));
    }
    return out;
  }

  int Bits() const override { return EVP_PKEY_get_bits(public_key_.get()); }

 private:
  EvpPkeyPtr public_key_;
};

}  // namespace

std::unique_ptr<Cipher> NewCipher(std::string passphrase) {
  // The key (the user's, or a passphrase setting) is a secret of the run.
  utils::RegisterSecret(passphrase);
  return std::make_unique<AesCipher>(std::move(passphrase));
}

std::unique_ptr<AsymmetricCipher> NewAsymmetricCipher(std::string_view pem) {
  auto block = DecodePem(pem);
  // Only the presence of a block is tested here; its type label is not looked at, and the DER
  // parse below decides whether the content is a public key.
  if (!block) throw errors::New("public key is not valid");
  ClearOpenSslErrors();
  const unsigned char* p = block->bytes.data();
  EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(block->bytes.size())));
  // The key has to fill the whole block: p stops behind what was parsed, so leftover bytes are
  // refused as malformed.
  if (!key || p != block->bytes.data() + block->bytes.size()) {
    throw errors::New("x509: " + TakeOpenSslError("malformed public key"));
  }
  // Keys restricted to RSA-PSS have a different base id and are refused here as well, since they
  // cannot be used for encryption.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    const char* type = EVP_PKEY_get0_type_name(key.get());
    throw errors::Newf("public key is not an RSA key: {}", type != nullptr ? type : "unknown");
  }
  return std::make_unique<RsaCipher>(std::move(key));
}

}  // namespace zandrel::crypto
