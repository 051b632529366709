#include "crypto/pem.hpp"

#include <exception>

namespace zandrel::crypto {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the first line of `s` (without its line feed); `s` keeps the rest.
std::string_view TakeLine(std::string_view& s) {
  size_t nl = s.find('\n');
  std::string_view line = s.substr(0, nl);
  s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  return line;
}

// Position of the next `marker` that starts a line, or npos.
size_t FindAtLineStart(std::string_view s, std::string_view marker) {
  size_t pos = 0;
  while ((pos = s.find(marker, pos)) != std::string_view::npos) {
    if (pos == 0 || s[pos - 1] == '\n') return pos;
    ++pos;
  }
  return std::string_view::npos;
}

// Decodes a block whose begin line has been taken; `s` starts after that line and `limit` is
// where the next begin line starts (npos: none). A block never reaches past the next begin
// line (its dashes are no base64), so nothing past it is searched: reading stays linear in
// the text however many malformed blocks it holds.
std::optional<PemBlock> DecodeBody(std::string type, std::string_view s, size_t limit,
                                   std::string_view* rest) {
  std::string_view body = s.substr(0, limit);
  // Optional RFC 1421 headers ("Name: value" lines up to a blank line) carry nothing we use.
  if (size_t nl = body.find('\n'); body.substr(0, nl).find(':') != std::string_view::npos) {
    while (!body.empty()) {
      std::string_view line = TrimRight(TakeLine(body));
      if (line.empty() || line.find(':') == std::string_view::npos) break;
    }
  }
  std::string end_line = std::string(kEnd) + type + std::string(kDashes);
  size_t end = FindAtLineStart(body, end_line);
  if (end == std::string_view::npos) return std::nullopt;
  // The end line's remainder, and what follows it, are taken from the whole text.
  std::string_view end_rest =
      s.substr(static_cast<size_t>(body.data() - s.data()) + end + end_line.size());
  if (!TrimRight(TakeLine(end_rest)).empty()) return std::nullopt;

  std::string base64;
  for (char c : body.substr(0, end)) {
    if (!IsBlank(c)) base64 += c;
  }
  PemBlock block;
  try {
    block.bytes = Base64Decode(base64);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  block.type = std::move(type);
  if (rest != nullptr) *rest = end_rest;
  return block;
}

}  // namespace

std::optional<PemBlock> DecodePem(std::string_view text, std::string_view* rest) {
  std::string_view s = text;
  size_t begin = FindAtLineStart(s, kBegin);
  while (begin != std::string_view::npos) {
    s.remove_prefix(begin + kBegin.size());
    std::string_view type_line = TrimRight(TakeLine(s));
    size_t next = FindAtLineStart(s, kBegin);
    if (type_line.size() >= kDashes.size() && type_line.ends_with(kDashes)) {
      type_line.remove_suffix(kDashes.size());
      if (auto block = DecodeBody(std::string(type_line), s, next, rest)) return block;
    }
    // A malformed block: go on at the next begin line.
    begin = next;
  }
  return std::nullopt;
}

std::string EncodePem(std::string_view type, std::span<const std::uint8_t> content) {
  std::string base64 = Base64Encode(content);
  std::string out;
  out.reserve(base64.size() + base64.size() / 64 + 2 * type.size() + 40);
  out.append(kBegin).append(type).append(kDashes).append("\n");
  for (size_t i = 0; i < base64.size(); i += 64) {
    out.append(base64, i, 64).append("\n");
  }
  out.append(kEnd).append(type).append(kDashes).append("\n");
  return out;
}

}  // namespace zandrel::crypto
