// The appliance's formats: the cipher's blocks for the argument set, the extra-configuration
// entries and the log records the appliance writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "cmd/instance/agent/agent.hpp"
#include "crypto/cipher.hpp"
#include "crypto/encoding.hpp"

namespace zandrel::cmd::instance::agent {
namespace {

using json::Json;
using ::testing::HasSubstr;

// Keeps the private key for decrypting next to the PEM text of its public half, which is all the
// cipher is given.
struct Key {
  // The deleter is a function pointer, so it must be named here; a unique_ptr of this type cannot
  // be default-constructed.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::string public_pem;
};

Key NewRsaKey(int bits) {
  Key k;
  k.key.reset(EVP_RSA_gen(bits));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), k.key.get());
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The pointer belongs to the BIO's own buffer, so the text is copied before the BIO is freed on
  // return.
  k.public_pem.assign(data, static_cast<size_t>(size));
  return k;
}

// Decrypts the hex blocks as the appliance does: 2k digits a block.
std::string Decrypt(EVP_PKEY* key, const std::string& hex) {
  // The key size in bytes: 384 at 3072 bits, which makes 768 hex digits a block.
  const size_t block = static_cast<size_t>(EVP_PKEY_get_size(key));
  std::string out;
  for (size_t at = 0; at < hex.size(); at += 2 * block) {
    crypto::Bytes cipher = crypto::HexDecode(hex.substr(at, 2 * block));
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    std::string plain(block, '\0');
    // Goes in as the room available and comes back as the length of the plain text, which is
    // shorter than the block because of the padding.
    size_t len = plain.size();
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    // The padding can be set only once the context has been initialised for decryption.
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                               cipher.data(), cipher.size()),
              1);
    out += plain.substr(0, len);
  }
  return out;
}

TEST(AgentCipherTest, PiecesOf256BytesMakeOneBlockEachAt3072Bits) {
  Key k = NewRsaKey(3072);
  auto cipher = crypto::NewAsymmetricCipher(k.public_pem);
  EXPECT_EQ(cipher->Bits(), 3072);
  // 256 bytes fill one piece and give 768 digits; one byte more starts a second block and gives
  // 1536.
  for (size_t size : {size_t{256}, size_t{257}}) {
    std::string text(size, 'A');
    // At 257 bytes the "Z" is alone in the second piece, so a lost or misplaced tail would show.
    text.back() = 'Z';
    std::string hex = cipher->Encrypt(crypto::AsBytes(text));
    EXPECT_EQ(hex.size(), (size == 256 ? 1u : 2u) * 2 * 384) << size;
    EXPECT_EQ(Decrypt(k.key.get(), hex), text);
  }
}

TEST(AgentCipherTest, A2048BitKeyTakesSmallerPiecesAndStillDecrypts) {
  Key k = NewRsaKey(2048);
  auto cipher = crypto::NewAsymmetricCipher(k.public_pem);
  EXPECT_EQ(cipher->Bits(), 2048);
  std::string text(600, 'x');
  std::string hex = cipher->Encrypt(crypto::AsBytes(text));
  // PKCS #1 v1.5 padding takes at least 11 of the 256 bytes, which leaves 245; 600 bytes split
  // into 245, 245 and 110.
  EXPECT_EQ(hex.size(), 3u * 2 * 256);  // pieces of 245 bytes
  EXPECT_EQ(Decrypt(k.key.get(), hex), text);
}

TEST(AgentExtraConfigTest, EntriesAreReadAndWrittenByKeyAndType) {
  Json entries = Json::parse(R"([
      {"_type": "OtherType", "key": "a", "value": "not this"},
      {"_type": "ExtraConfigType", "key": "a", "value": "1"},
      {"_type": "ExtraConfigType", "key": "b", "value": null},
      {"_type": "ExtraConfigType", "key": "a", "value": "second"}])");
  // The first entry has the right key but another type and is passed over; of the two that match,
  // the earlier one counts.
  EXPECT_EQ(GetVmExtraConfigProperty(entries, "a"), "1");
  EXPECT_EQ(GetVmExtraConfigProperty(entries, "b"), "");
  EXPECT_EQ(GetVmExtraConfigProperty(entries, "c"), "");
  Json written = SetVmExtraConfigProperty(entries, "a", "2");
  EXPECT_EQ(written[1]["value"], "2");
  // Only the entry that a read would find is replaced; the later duplicate stays.
  EXPECT_EQ(written[3]["value"], "second");
  written = SetVmExtraConfigProperty(written, "c", "3");
  EXPECT_EQ(written.back(), Json::parse(R"({"_type": "ExtraConfigType", "key": "c",
                                            "value": "3", "required": false})"));
  try {
    ExtractExtraConfigFromSection(Json::object());
    // Reached only when nothing was thrown.
    ADD_FAILURE() << "a section without \"any\" was taken";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("virtual machine does not have extra config properties"));
  }
}

TEST(AgentOutputTest, PiecesAreJoinedUpToTheFirstGapAndDecodedWhenBase64) {
  auto piece = [](int n, const std::string& value) {
    return Json{{"_type", "ExtraConfigType"},
                {"key", std::string(kOutputKey) + std::to_string(n)},
                {"value", value}};
  };
  std::string log = "{\"msg\":\"one\"}\n";
  std::string b64 = crypto::Base64Encode(crypto::AsBytes(log));
  // The pieces stand in reverse order, so the join has to follow the number in the key and not the
  // position in the array.
  Json entries = Json::array({piece(2, b64.substr(8)), piece(1, b64.substr(0, 8))});
  EXPECT_EQ(JoinCommandOutput(entries), log);
  // Numbering starts at 1, so a lone piece 2 lies behind a gap and yields nothing.
  EXPECT_EQ(JoinCommandOutput(Json::array({piece(2, b64)})), "");
  // Braces and quotes are not in the base64 alphabet, so this text is returned as it stands.
  EXPECT_EQ(JoinCommandOutput(Json::array({piece(1, "{\"msg\":\"raw\"}")})), "{\"msg\":\"raw\"}");
}

TEST(AgentOutputTest, RecordsKeepLevelsFieldsAndTextOfOtherMessages) {
  auto records = ParseCommandOutput(
      "\n{\"msg\":\"a\",\"level\":\"Warning\",\"x\":1,\"n\":null}\n{\"msg\":2}\n"
      "{\"msg\":\"\"}\n{\"level\":\"fatal\",\"msg\":\"f\"}\n");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].level, logging::LogLevel::kWarn);
  // Only "x" remains: the message and level have members of their own, and the null "n" is
  // dropped.
  EXPECT_EQ((*records)[0].fields.size(), 1u);
  EXPECT_EQ((*records)[0].fields.at("x"), 1);
  // A message that is not a string is kept as its JSON text.
  EXPECT_EQ((*records)[1].msg, "2");
  EXPECT_EQ((*records)[2].level, logging::LogLevel::kInfo);
  // A blank line between records makes the whole text unparsed, though the one before the first
  // record above was accepted.
  EXPECT_FALSE(ParseCommandOutput("{\"msg\":\"a\"}\n\n{\"msg\":\"b\"}"));
  // Empty text is a successful parse without records, which is why the waiting step does not retry
  // on it.
  EXPECT_TRUE(ParseCommandOutput("")->empty());
}

}  // namespace
}  // namespace zandrel::cmd::instance::agent
