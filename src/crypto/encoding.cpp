/*
 * Converts byte strings to and from base64 and hexadecimal text. Both base64 directions rest on
 * one alphabet: the encoder indexes it, and the decoder looks characters up in a reverse table
 * built from it at compile time. The strict decoders throw on bad input, so their caller gets no
 * partial result, while the prefix decoder returns what it has so far. Nothing is kept between
 * calls.
 */
#include "crypto/encoding.hpp"

#include <array>

#include "errors/errors.hpp"

namespace zandrel::crypto {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet: 'A' maps to 0, '/' to 63, and byte values outside it stay -1. With 256
// entries, any byte can be an index without a range check.
constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return table;
}
constexpr auto kBase64Table = MakeBase64Table();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void IllegalBase64(size_t position) {
  throw errors::Newf("illegal base64 data at input byte {}", position);
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "foo" is 0x666F6F, which gives 25,
    // 38, 61, 47 and so "Zm9v".
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  size_t left = data.size() - i;
  if (left == 1) {
    // The single byte fills the first index and the top two bits of the second. The other four
    // bits stay zero, which Base64Decode insists on.
    uint32_t v = uint32_t{data[i]} << 16;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (left == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Bytes Base64Decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    // Values of the (up to) four characters of this quantum; -2 marks padding.
    int v[4];
    int padding = 0;
    for (size_t k = 0; k < 4; ++k) {
      size_t pos = i + k;
      // Reached when the length is not a multiple of four: "Zg" is reported at position 2, the
      // first missing character.
      if (pos >= text.size()) IllegalBase64(pos);
      char c = text[pos];
      if (c == '=') {
        // Padding only in the last quantum, only in its last two places, and nothing but
        // padding after it.
        if (k < 2 || i + 4 != text.size()) IllegalBase64(pos);
        v[k] = -2;
        ++padding;
        continue;
      }
      if (padding > 0) IllegalBase64(pos);
      // `char` may be signed; without the cast a byte of 0x80 or above would give a negative
      // index.
      int value = kBase64Table[static_cast<unsigned char>(c)];
      if (value < 0) IllegalBase64(pos);
      v[k] = value;
    }
    // Padding was refused in the first two places, so neither value can be -2 here.
    uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12);
    if (padding == 2) {
      // Only the top 8 bits are data. In "Zh==" the second value is 33, which leaves 0x1000 below
      // them, so the text is rejected; "Zg==" is the one spelling of that byte.
      if (bits & 0xFFFF) IllegalBase64(i + 1);
      out.push_back(static_cast<uint8_t>(bits >> 16));
    } else if (padding == 1) {
      bits |= uint32_t(v[2]) << 6;
      // Here 16 bits are data, so the low two bits of the third value must be zero. "Zm9=" has 61
      // (binary 111101) there and fails.
      if (bits & 0xFF) IllegalBase64(i + 2);
      out.push_back(static_cast<uint8_t>(bits >> 16));
      out.push_back(static_cast<uint8_t>(bits >> 8));
    } else {
      bits |= (uint32_t(v[2]) << 6) | uint32_t(v[3]);
      out.push_back(static_cast<uint8_t>(bits >> 16));
      out.push_back(static_cast<uint8_t>(bits >> 8));
      out.push_back(static_cast<uint8_t>(bits));
    }
  }
  return out;
}

std::string HexEncode(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Bytes HexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    // The digit is checked before the length, so "z" reports a bad digit at position 0, and "abc"
    // reports the odd length.
    if (hi < 0) throw errors::Newf("invalid hexadecimal digit at position {}", i);
    if (i + 1 >= text.size()) throw errors::New("hexadecimal text has an odd length");
    int lo = HexValue(text[i + 1]);
    if (lo < 0) {
      throw errors::Newf("invalid hexadecimal digit at position {}", i + 1);
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

Bytes HexDecodePrefix(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  // Comparing `i + 1` with the size leaves out a lone last digit and also holds for empty text,
  // where `size() - 1` would wrap around.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace zandrel::crypto
