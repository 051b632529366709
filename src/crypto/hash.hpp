// Running SHA-256 over files and in-memory streams.
#pragma once

#include <filesystem>
#include <istream>
#include <memory>
#include <span>
#include <vector>

#include "crypto/encoding.hpp"

namespace zandrel::crypto {

// Everything fed between resets is one message. Per-file digests: AddFiles({path}), Sum, Reset.
class Hash {
 public:
  virtual ~Hash() = default;
  // Feeds the bytes of each file in order, through a fixed-size buffer. An open or read error is
  // thrown wrapped (files after it are not read; what was read before stays in the digest).
  virtual void AddFiles(const std::vector<std::filesystem::path>& paths) = 0;
  // Feeds the remaining bytes of each stream in order; a read error is thrown wrapped.
  virtual void AddReaders(const std::vector<std::istream*>& readers) = 0;
  // Back to the digest of nothing.
  virtual void Reset() = 0;
  // The 32-byte digest of everything fed since the last reset; feeding may continue.
  virtual Bytes Sum() const = 0;
};

std::unique_ptr<Hash> NewHash();

// SHA-256 of `data`.
Bytes HashBytes(std::span<const std::uint8_t> data);

}  // namespace zandrel::crypto
