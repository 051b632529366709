/*
 * Escapes texts for URL paths and queries and merges query parameters into a URL. PathSegment and
 * QueryEscape share one byte-wise encoder and differ in the bytes they keep and in how a blank is
 * written. AddQueries decodes the query a URL already has into a map of keys to values, appends
 * the new pairs and has EncodeForm write the whole map back, so old and new parameters end up
 * escaped alike.
 */
#include "osn/request.hpp"

namespace zandrel::osn {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every byte `keep` refuses as "%XX" (a blank as "+" when `plus_for_blank`).
template <typename Keep>
std::string PercentEncode(std::string_view text, Keep keep, bool plus_for_blank) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are read unsigned so that the shift and the mask give indexes from 0 to 15 even above
  // 0x7F: 0xC3 gives 12 and 3, hence "%C3".
  for (unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus_for_blank) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string LastUuid(std::string_view id) {
  constexpr size_t kUuidLength = 36;
  if (id.size() <= kUuidLength) return std::string(id);
  return std::string(id.substr(id.size() - kUuidLength));
}

std::string PathSegment(std::string_view text) {
  // "." and ".." would be taken as dot segments and move the request up the path.
  if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
  return PercentEncode(
      text, [](unsigned char c) { return Unreserved(c) || c == ':' || c == '@'; }, false);
}

std::string QueryEscape(std::string_view text) { return PercentEncode(text, Unreserved, true); }

std::string QueryUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A malformed or cut-off escape is kept as text: "%4" and "%zz" come out unchanged, while
    // "%41" becomes "A".
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string EncodeForm(const FormValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key) + "=" + QueryEscape(v);
    }
  }
  return out;
}

std::string AddQueries(const std::string& url, const std::vector<Query>& queries) {
  if (queries.empty()) return url;
  std::string base = url;
  std::string fragment;
  // The fragment is set aside first, so that a "?" inside it is not taken for the query and the
  // new pairs land before it: "/x?b=2#f" plus a=1 gives "/x?a=1&b=2#f".
  if (auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base = base.substr(0, hash);
  }
  FormValues values;
  if (auto q = base.find('?'); q != std::string::npos) {
    std::string_view query = std::string_view(base).substr(q + 1);
    size_t start = 0;
    // After a trailing "&", start equals the size; substr then gives an empty piece, which is
    // skipped.
    while (start <= query.size()) {
      size_t amp = query.find('&', start);
      std::string_view pair =
          query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      if (!pair.empty()) {
        size_t eq = pair.find('=');
        std::string key = QueryUnescape(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : QueryUnescape(pair.substr(eq + 1));
        values[key].push_back(value);
      }
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
    // `query` is a view into `base`, so `base` is shortened only after the loop has finished with
    // it.
    base = base.substr(0, q);
  }
  for (const auto& q : queries) values[q.key].push_back(q.value);
  return base + "?" + EncodeForm(values) + fragment;
}

}  // namespace zandrel::osn
