/*
 * Checks chunked uploads against a simulated server: how sizes are cut, what each request carries,
 * and what happens on failures. The simulator is told which faults to inject and keeps a journal
 * of the requests it received, which the tests clear after their set-up and then query. One test
 * sends a real file large enough for three chunks and compares digests; the others use a generated
 * source or expect a failure before anything is sent.
 */
#include "osn/transfer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "osn/client_test_fixture.hpp"
#include "utils/test_temp_dir.hpp"

namespace zandrel::osn {
namespace {

using ::testing::HasSubstr;

class TransferTest : public testing::SimTest {};

constexpr int64_t kMiB = 1024 * 1024;

// Writes `size` pseudo-random bytes; returns their SHA-256 in hex.
std::string WriteRandomFile(const std::string& path, int64_t size) {
  // File and digest are built from the same blocks in one pass, so a large file never has to be
  // held in memory.
  std::ofstream out(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // 131072 words of 8 bytes make 1 MiB, so a 120 MiB file takes 120 rounds.
  std::vector<uint64_t> block(1 << 17);
  // The fixed seed gives the same file on each run. It must not be zero, because the shifts and
  // XORs below would then yield zeros forever.
  uint64_t x = 88172645463325252ull;
  for (int64_t left = size; left > 0;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // The last round may need less than a block; the write and the digest use the same length.
    size_t n = static_cast<size_t>(std::min<int64_t>(left, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    EVP_DigestUpdate(ctx, block.data(), n);
    left -= static_cast<int64_t>(n);
  }
  unsigned char digest[32];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  // A short file (a full disk) would fail the upload with a misleading range error.
  out.close();
  if (!out) throw std::runtime_error("cannot write the test file " + path);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Bytes made from their offset.
class PatternSource : public TransferSource {
 public:
  // Fills the whole buffer and never reports an end, so the chunk bounds alone stop a transfer.
  // The same offset gives the same byte again: offset 10 gives 310, stored as 54.
  size_t ReadAt(int64_t offset, char* buffer, size_t size) override {
    for (size_t i = 0; i < size; ++i) buffer[i] = static_cast<char>((offset + i) * 31);
    return size;
  }
};

TEST(TransferChunksTest, CutsChunksWithTheTailRule) {
  using Chunks = std::vector<std::pair<int64_t, int64_t>>;
  const int64_t c = kTransferChunkSize;
  struct Case {
    int64_t size;
    Chunks want;
  };
  // The pair at 1023 and 1024 extra bytes marks the edge of the tail rule: the first joins its
  // chunk, the second stands alone. 120 MiB splits into 50, 50 and 20.
  const std::vector<Case> cases = {
      {0, {}},
      {1000, {{0, 1000}}},
      {c, {{0, c}}},
      {c + 1023, {{0, c + 1023}}},
      {c + 1024, {{0, c}, {c, c + 1024}}},
      {2 * c, {{0, c}, {c, 2 * c}}},
      {120 * kMiB, {{0, c}, {c, 2 * c}, {2 * c, 120 * kMiB}}},
  };
  for (const auto& k : cases) EXPECT_EQ(TransferChunks(k.size), k.want) << k.size;
}

TEST_F(TransferTest, UploadsInChunksAndResendsAChunkFromTheFile) {
  utils::testing::TempDir dir;
  const int64_t size = 120 * kMiB;
  std::string path = dir / "disk.vmdk";
  std::string sha = WriteRandomFile(path, size);

  auto client = Connect();
  auto transfer = Control().NewTransfer("disk.vmdk", size);
  // Drops the requests made so far, so the one login counted below is the one caused by the 401.
  Control().ClearJournal();
  // The second chunk meets a 503 (the retry stage sends it again), the third a 401 (the
  // authentication stage logs in again and sends it again).
  Control().AddFault({{"method", "PUT"}, {"path", "/transfer/.*"}, {"skip", 1}, {"status", 503}});
  // The expected statuses show how the skips add up: PUT 2 goes to the first fault, PUTs 1 and 3
  // use up this skip of 2, and PUT 4 gets the 401.
  Control().AddFault({{"method", "PUT"}, {"path", "/transfer/.*"}, {"skip", 2}, {"status", 401}});
  int64_t counted = 0;
  int calls = 0;
  TransferWithProgress(*client->WithLogging(false), transfer["url"], "", path, [&](int64_t n) {
    counted += n;
    ++calls;
  });
  EXPECT_EQ(counted, size);  // resent bytes are not counted again
  EXPECT_GT(calls, 1);

  const std::string c1 = "52428800", c2 = "104857600", total = "125829120";
  auto puts = Requests("PUT", "/transfer/.*");
  std::vector<std::string> ranges;
  std::vector<int> statuses;
  for (const auto& p : puts) {
    ranges.push_back(p["headers"]["content-range"]);
    statuses.push_back(p["status"]);
    EXPECT_EQ(p["headers"]["content-type"], "application/*+xml;charset=utf-8");
    EXPECT_EQ(p["headers"]["accept"], "application/*+json;version=38.1");
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes 0 - " + c1 + " / " + total,
                                              "bytes " + c1 + " - " + c2 + " / " + total,
                                              "bytes " + c1 + " - " + c2 + " / " + total,
                                              "bytes " + c2 + " - " + total + " / " + total,
                                              "bytes " + c2 + " - " + total + " / " + total}));
  EXPECT_EQ(statuses, (std::vector<int>{200, 503, 200, 401, 200}));
  // The attempt answered with 503 still carried its whole chunk, so the mark already stood at the
  // chunk's end and the resend reported nothing.
  EXPECT_EQ(puts[1]["body_size"], 52428800);
  EXPECT_EQ(Count("POST", "/cloudapi/1\\.0\\.0/sessions/provider"), 1u);

  auto state = Control().Transfer(transfer["id"]);
  EXPECT_TRUE(state["complete"].get<bool>());
  EXPECT_EQ(state["received"], size);
  // Equal digests prove that the resent chunks were read from the right offsets.
  EXPECT_EQ(state["sha256"], sha);
  EXPECT_EQ(state["duplicates"], 0);
}

TEST_F(TransferTest, FailsOnAChunkAnsweredOutside2xx) {
  ClientConfig config = Config();
  config.retry_count = 1;
  auto client = Connect(config);
  auto transfer = Control().NewTransfer("small.bin", 1000);
  Control().ClearJournal();
  // Two faults cover the first attempt and its single retry, leaving none for the successful
  // transfer further down.
  Control().AddFault({{"method", "PUT"}, {"path", "/transfer/.*"}, {"status", 500}, {"count", 2}});
  PatternSource source;
  EXPECT_EQ(testing::ErrorOf([&] { TransferReader(*client, transfer["url"], "", source, 1000); }),
            "write to transfer endpoint returned response with status code 500");
  EXPECT_EQ(Count("PUT", "/transfer/.*"), 2u);  // one retry

  // With the organization, the chunk carries the tenant context; a size of 0 sends nothing.
  Control().ClearJournal();
  TransferReader(*client, transfer["url"], "urn:tarvex:org:0b1c9d1e-2f3a-4b5c-8d6e-7f8091a2b3c4",
                 source, 1000);
  auto put = Requests("PUT", "/transfer/.*");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0]["headers"]["content-range"], "bytes 0 - 1000 / 1000");
  EXPECT_EQ(put[0]["headers"]["x-quorix-tarvex-tenant-context"],
            "0b1c9d1e-2f3a-4b5c-8d6e-7f8091a2b3c4");
  Control().ClearJournal();
  // An empty range list means the loop never runs, so the journal stays empty for any method and
  // path.
  TransferReader(*client, transfer["url"], "", source, 0);
  EXPECT_EQ(Count("", ".*"), 0u);
}

TEST_F(TransferTest, RefusesTransferUrlsOfOtherServers) {
  auto client = Connect();
  Control().ClearJournal();
  PatternSource source;
  std::string error = testing::ErrorOf(
      [&] { TransferReader(*client, "https://203.0.113.7/transfer/x/file", "", source, 10); });
  EXPECT_THAT(error, HasSubstr("refusing to send ostrane credentials to 'https://203.0.113.7"));
  // The file is opened before the first request is built, so a missing file fails without
  // contacting the server.
  EXPECT_THAT(
      testing::ErrorOf([&] { TransferWithProgress(*client, "/transfer/x/f", "", "/no/file"); }),
      HasSubstr("open /no/file"));
  EXPECT_EQ(Count("", ".*"), 0u);
}

}  // namespace
}  // namespace zandrel::osn
