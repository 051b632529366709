// PEM blocks (RFC 7468): "-----BEGIN <type>-----", base64 content, "-----END <type>-----".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/encoding.hpp"

namespace zandrel::crypto {

struct PemBlock {
  std::string type;
  Bytes bytes;
};

// Finds the first well-formed block of `text`, of any type; text before it, and malformed
// blocks, are skipped. On success `rest` (when given) receives the text after the block's end
// line. Nothing when no further block starts.
std::optional<PemBlock> DecodePem(std::string_view text, std::string_view* rest = nullptr);

// One block without headers: begin line, base64 content in lines of 64 characters, end line,
// each line ending in a line feed.
std::string EncodePem(std::string_view type, std::span<const std::uint8_t> content);

}  // namespace zandrel::crypto
