/*
 * Checks the running SHA-256 against the one-shot function, and that function against fixed
 * digests. Input comes from files in a test folder and from string streams, with one object reused
 * across resets to show where a message ends.
 */
#include "crypto/hash.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/package_signer.hpp"

namespace zandrel::crypto {
namespace {

namespace support = tests::support;

// The other tests take HashBytes as their reference, so it is pinned here to known values, one of
// them for empty input.
TEST(HashTest, KnownDigests) {
  EXPECT_EQ(HexEncode(HashBytes({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(HashBytes(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashTest, FilesAndReadersFormOneMessageUntilReset) {
  support::TempFolder dir;
  // Larger than the read buffer, so a file is read in several pieces.
  std::string big(1'000'003, 'q');
  support::WriteText(dir / "a", "ab");
  // With full reads of 262,144 bytes this file arrives as three whole pieces and a rest of
  // 213,571.
  support::WriteText(dir / "big", big);

  auto hash = NewHash();
  hash->AddFiles({dir / "a", dir / "big"});
  Bytes both = hash->Sum();
  EXPECT_EQ(both, HashBytes(AsBytes("ab" + big)));
  // Sum does not reset: more input continues the same message.
  std::istringstream tail("tail");
  hash->AddReaders({&tail});
  EXPECT_EQ(hash->Sum(), HashBytes(AsBytes("ab" + big + "tail")));

  hash->Reset();
  hash->AddFiles({dir / "a"});
  Bytes first = hash->Sum();
  hash->Reset();
  hash->AddFiles({dir / "a"});
  EXPECT_EQ(hash->Sum(), first);
  EXPECT_EQ(first, HashBytes(AsBytes("ab")));

  // No separator goes in between streams: "x" and "y" hash as "xy".
  std::istringstream x("x"), y("y");
  hash->Reset();
  hash->AddReaders({&x, &y});
  EXPECT_EQ(hash->Sum(), HashBytes(AsBytes("xy")));
}

TEST(HashTest, MissingFileStopsAfterTheFilesBeforeIt) {
  support::TempFolder dir;
  support::WriteText(dir / "a", "first");
  auto hash = NewHash();
  try {
    // The first file is listed again after the missing one, so reading on past the error would
    // change the digest checked below.
    hash->AddFiles({dir / "a", dir / "missing", dir / "a"});
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr((dir / "missing").string()));
  }
  EXPECT_EQ(hash->Sum(), HashBytes(AsBytes("first")));
  // A folder opens but cannot be read.
  hash->Reset();
  EXPECT_THROW(hash->AddFiles({dir.path()}), std::exception);
}

}  // namespace
}  // namespace zandrel::crypto
