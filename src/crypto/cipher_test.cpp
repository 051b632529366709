/*
 * Checks both ciphers by their own round trips and against OpenSSL used on its own. The passphrase
 * tests cover the stored layout, altered bytes and lengths around the 44-byte and 60-byte borders.
 * The RSA tests create key files with the openssl command, hand the public half to the cipher and
 * decrypt its hexadecimal output block by block with the private half. Most failure cases go
 * through one helper that turns an exception into its text, so they can compare messages.
 */
#include "crypto/cipher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "tests/support/package_signer.hpp"

namespace zandrel::crypto {
namespace {

namespace support = tests::support;
using ::testing::HasSubstr;

// A call that does not throw yields "no error", which then shows up in the failed comparison as an
// ordinary mismatch.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(CipherTest, RoundTripsWithFreshSaltAndNonce) {
  auto cipher = NewCipher("correct horse");
  // The cases cover the empty text, a short one, one longer than many cipher blocks, and one with
  // a zero byte in front; its explicit length of 8 keeps it from ending at that byte.
  for (const std::string& text : {std::string(), std::string("s3cr3t"), std::string(5000, 'x'),
                                  std::string("\0binary\xff", 8)}) {
    std::string a = cipher->EncryptString(text);
    std::string b = cipher->EncryptString(text);
    EXPECT_NE(a, b);
    EXPECT_EQ(cipher->DecryptString(a), text);
    EXPECT_EQ(cipher->DecryptString(b), text);
    // The overhead is fixed at 32 + 12 + 16 = 60 bytes, whatever the length of the text.
    EXPECT_EQ(Base64Decode(a).size(), text.size() + 60);
  }
  // An empty text is 60 bytes, which are 80 characters.
  EXPECT_EQ(cipher->EncryptString("").size(), 80u);
  // Another cipher with the same passphrase reads the values (they are a stored format).
  EXPECT_EQ(NewCipher("correct horse")->DecryptString(cipher->EncryptString("v")), "v");
}

// Opens a value with OpenSSL directly, following the stored layout: salt, nonce, ciphertext, tag.
std::string OpenIndependently(const std::string& passphrase, const Bytes& value) {
  // Sizes and offsets are written as plain numbers here, not taken from the Cipher constants, so a
  // change to those constants makes the layout test fail.
  unsigned char key[32];
  PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), value.data(), 32, 4096,
                    EVP_sha256(), 32, key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, value.data() + 32);
  // Needs a value of at least 60 bytes, since a shorter one would wrap this unsigned subtraction
  // around.
  size_t n = value.size() - 60;
  std::string out(n, '\0');
  int len = 0;
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, value.data() + 44,
                    static_cast<int>(n));
  Bytes tag(value.end() - 16, value.end());
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  // GCM has no output left at this point, so a null buffer is enough; the return value tells
  // whether the tag matched.
  int ok = EVP_DecryptFinal_ex(ctx, nullptr, &len);
  EVP_CIPHER_CTX_free(ctx);
  return ok == 1 ? out : "authentication failed";
}

TEST(CipherTest, UsesTheStoredByteLayout) {
  auto cipher = NewCipher("pass phrase");
  Bytes value = cipher->Encrypt(AsBytes("layout check"));
  EXPECT_EQ(OpenIndependently("pass phrase", value), "layout check");
}

TEST(CipherTest, DetectsWrongPassphraseAndEveryAlteredByte) {
  auto cipher = NewCipher("right");
  Bytes value = cipher->Encrypt(AsBytes("tamper me"));
  EXPECT_EQ(ErrorOf([&] { NewCipher("wrong")->Decrypt(value); }),
            "cipher: message authentication failed");
  // With 9 bytes of text the value has 69 bytes, and the loop reaches each part: a changed salt
  // byte derives another key, a changed nonce, ciphertext or tag byte breaks the tag check.
  for (size_t i = 0; i < value.size(); ++i) {
    Bytes altered = value;
    altered[i] ^= 0x01;
    EXPECT_THROW(cipher->Decrypt(altered), std::exception) << "byte " << i;
  }
  // Cutting bytes off the end leaves no valid tag.
  Bytes cut(value.begin(), value.end() - 1);
  // The last 16 bytes are now read as the tag, so it begins with the last ciphertext byte and the
  // ciphertext is one byte short.
  EXPECT_THROW(cipher->Decrypt(cut), std::exception);
}

TEST(CipherTest, ShortAndMalformedValues) {
  auto cipher = NewCipher("k");
  struct Case {
    size_t bytes;
    const char* error;
  };
  // 43 is one byte short of salt and nonce, while 44 has both and nothing behind them. 59 leaves
  // 15 bytes, one too few for a tag, hence the other message.
  for (const auto& c : std::vector<Case>{{0, "ciphertext too short"},
                                         {31, "ciphertext too short"},
                                         {43, "ciphertext too short"},
                                         {44, "cipher: message authentication failed"},
                                         {59, "cipher: message authentication failed"}}) {
    Bytes value(c.bytes, 7);
    EXPECT_EQ(ErrorOf([&] { cipher->Decrypt(value); }), c.error) << c.bytes;
    // The text form must report the same message as the byte form, so wrapping the exception may
    // not change its text.
    EXPECT_EQ(ErrorOf([&] { cipher->DecryptString(Base64Encode(value)); }), c.error) << c.bytes;
  }
  EXPECT_THAT(ErrorOf([&] { cipher->DecryptString("not base64!"); }),
              HasSubstr("illegal base64 data"));
}

class AsymmetricCipherTest : public ::testing::Test {
 protected:
  // Keys made by the openssl command, side by side since RSA key generation is slow.
  void MakeKeys(const std::vector<int>& bits) {
    std::string command;
    for (int b : bits) {
      command += "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(b) +
                 " -out " + KeyPath(b) + " 2>/dev/null & ";
    }
    // The closing wait holds the shell until the background jobs have ended, so the key files are
    // complete before they are read.
    ASSERT_EQ(support::RunCommand(command + "wait").status, 0);
  }
  // The path comes back already quoted for the shell, so it fits into command lines but not into
  // file functions.
  std::string KeyPath(int bits) {
    return support::ShellQuote((dir_ / ("rsa" + std::to_string(bits) + ".pem")).string());
  }
  std::string PublicKeyPem(int bits) {
    return support::RunCommand("openssl pkey -pubout -in " + KeyPath(bits)).output;
  }

  // Splits the text into blocks of 2k digits and opens each with the openssl command.
  std::string OpenWithOpenssl(int bits, const std::string& text) {
    // Both key sizes in use are multiples of 8, so the division is exact: 256 and 273 bytes.
    size_t k = static_cast<size_t>(bits) / 8;
    std::string plain;
    for (size_t pos = 0; pos < text.size(); pos += 2 * k) {
      // One file is reused for each block, which works because the command has finished before the
      // next block is written.
      support::WriteText(dir_ / "block.bin", AsText(HexDecode(text.substr(pos, 2 * k))));
      auto r = support::RunCommand(
          "openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:pkcs1 -inkey " + KeyPath(bits) +
          " -in " + support::ShellQuote((dir_ / "block.bin").string()));
      EXPECT_EQ(r.status, 0);
      plain += r.output;
    }
    return plain;
  }

  support::TempFolder dir_;
};

TEST_F(AsymmetricCipherTest, ChunksFitTheKeyAndOpenWithOpenssl) {
  std::string plaintext;
  // A running alphabet makes lost or swapped blocks visible: with 245-byte chunks the second one
  // starts at "l", not at "a".
  for (int i = 0; i < 600; ++i) plaintext += static_cast<char>('a' + i % 26);

  struct Case {
    int bits;
    size_t chunk;  // bytes per block: k - 11, at most 256
  };
  // One key on each side of the cap: 256 - 11 = 245 is the key's own limit, while 273 - 11 = 262
  // is cut to 256.
  const std::vector<Case> cases = {{2048, 245}, {2184, 256}};
  MakeKeys({2048, 2184});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    auto cipher = NewAsymmetricCipher(PublicKeyPem(c.bits));
    std::string text = cipher->Encrypt(AsBytes(plaintext));
    size_t k = static_cast<size_t>(c.bits) / 8;
    // Both keys need 3 blocks for the 600 bytes, which gives 1536 digits for the first and 1638
    // for the second.
    size_t blocks = (plaintext.size() + c.chunk - 1) / c.chunk;
    EXPECT_EQ(text.size(), blocks * 2 * k);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(OpenWithOpenssl(c.bits, text), plaintext);
    // Random padding: the same plaintext encrypts differently.
    EXPECT_NE(cipher->Encrypt(AsBytes(plaintext)), text);
    EXPECT_EQ(cipher->Encrypt({}), "");
  }
}

TEST_F(AsymmetricCipherTest, RefusesKeysThatAreNotRsaPublicKeys) {
  EXPECT_EQ(ErrorOf([] { NewAsymmetricCipher("nothing here"); }), "public key is not valid");
  // A proper PEM block whose content is no key passes the first check and has to fail in the DER
  // parse.
  EXPECT_THAT(ErrorOf([] {
                NewAsymmetricCipher(
                    "-----BEGIN PUBLIC KEY-----\nAAAA\n"
                    "-----END PUBLIC KEY-----\n");
              }),
              HasSubstr("x509"));
  // This key parses without error, so only the check of the key type can refuse it.
  auto ec = support::PrivateKey::Shared(support::KeyKind::kEcdsa);
  EXPECT_THAT(ErrorOf([&] { NewAsymmetricCipher(ec.PublicKeyPem()); }),
              HasSubstr("not an RSA key"));
}

}  // namespace
}  // namespace zandrel::crypto
