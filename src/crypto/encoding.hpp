// Base64 (standard alphabet, padded) and hexadecimal text forms of byte strings. The decoders are
// strict: they accept only the canonical form their encoder writes, and report the first offending
// position.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::crypto {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// RFC 4648 section 4: standard alphabet, "=" padding, no line breaks.
std::string Base64Encode(std::span<const std::uint8_t> data);
// Throws on anything but canonical padded base64: characters outside the alphabet (line breaks
// included), missing or misplaced padding, or set bits after the last full byte.
Bytes Base64Decode(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::span<const std::uint8_t> data);
// Upper- and lower-case digits; throws on an odd length or a character that is not a digit.
Bytes HexDecode(std::string_view text);
// Decodes the complete pairs of digits before the first invalid character (or before a lone
// last digit) and stops there without an error.
Bytes HexDecodePrefix(std::string_view text);

}  // namespace zandrel::crypto
