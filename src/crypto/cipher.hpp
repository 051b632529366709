// Encryption of sensitive values: the passphrase cipher for stored values, and the RSA cipher
// that encrypts text for the agent appliance.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "crypto/encoding.hpp"

namespace zandrel::crypto {

// Passphrase cipher. Stored format of an encrypted value: 32 bytes of salt, 12 bytes of nonce,
// the AES-256-GCM ciphertext and its 16-byte tag; the key is PBKDF2-HMAC-SHA-256 of the
// passphrase and the salt, 4096 iterations. The text form is padded standard base64.
class Cipher {
 public:
  static constexpr size_t kSaltSize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;
  static constexpr int kIterations = 4096;

  virtual ~Cipher() = default;
  // Throws "ciphertext too short" below 44 bytes, and the authentication error for a wrong
  // passphrase or an altered value.
  virtual Bytes Decrypt(std::span<const std::uint8_t> value) const = 0;
  virtual std::string DecryptString(std::string_view text) const = 0;
  virtual Bytes Encrypt(std::span<const std::uint8_t> plaintext) const = 0;
  virtual std::string EncryptString(std::string_view plaintext) const = 0;
};

// A cipher for `passphrase`; nothing is derived in advance since every value has its own salt.
std::unique_ptr<Cipher> NewCipher(std::string passphrase);

// RSA cipher for the appliance: the plaintext is cut into chunks, each encrypted on its own with
// RSAES-PKCS1-v1_5 and written as 2k lower-case hexadecimal digits for a k-byte key.
class AsymmetricCipher {
 public:
  virtual ~AsymmetricCipher() = default;
  virtual std::string Encrypt(std::span<const std::uint8_t> plaintext) const = 0;
  // The key's size in bits.
  virtual int Bits() const = 0;
};

// The cipher for the RSA key in the first PEM block of `pem` (a SubjectPublicKeyInfo). Throws
// "public key is not valid" when there is no block, the parse error, or an error for a key of
// another kind.
std::unique_ptr<AsymmetricCipher> NewAsymmetricCipher(std::string_view pem);

}  // namespace zandrel::crypto
