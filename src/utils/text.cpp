/*
 * Compares text without regard to case, converts JSON values to integers, splits and filters text,
 * and normalises URLs. The URL part takes a text apart into a Url with decoded fields and writes
 * it out again with each part escaped by its own rules. UrlEncoded drives this: it splits off the
 * fragment, has the rest parsed from scheme to path, and then calls String. Parsing failures
 * travel as UrlError inside the file and leave UrlEncoded as the program's own error type.
 */
#include "utils/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "errors/errors.hpp"
#include "json/text.hpp"

namespace zandrel::utils {

namespace {

// One UTF-8 character at `i`: its code point, or -1 for a byte that starts no valid sequence.
struct Rune {
  int32_t code;
  std::size_t size;
};

// Needs i < s.size(). An invalid byte reports size 1, so callers always move forward. For C3 B6
// the lead byte gives 3, and (3 << 6) | 0x36 gives 0xF6.
Rune DecodeRune(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {c, 1};
  std::size_t size;
  int32_t code;
  int32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    size = 2, code = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    size = 3, code = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    size = 4, code = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + size > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < size; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    code = (code << 6) | (cc & 0x3F);
  }
  // The minimum refuses overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates and values
  // past U+10FFFF are no characters either.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {-1, 1};
  return {code, size};
}

// Created on the first call and kept for the life of the process. It is null when the system
// cannot supply the locale, so the caller must check.
locale_t Utf8Locale() {
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

bool RunesEqualFold(int32_t a, int32_t b) {
  if (a == b) return true;
  // Plain ASCII pairs need no locale. A pair with only one ASCII character goes on to the tables
  // below.
  if (a < 0x80 && b < 0x80) {
    auto lower = [](int32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    return lower(a) == lower(b);
  }
  // The Turkish dotted and dotless i have no simple fold partner.
  if (a == 0x130 || a == 0x131 || b == 0x130 || b == 0x131) return false;
  locale_t locale = Utf8Locale();
  // Without the locale, only identical characters and ASCII letters can match.
  if (locale == static_cast<locale_t>(0)) return false;
  auto wa = static_cast<wint_t>(a), wb = static_cast<wint_t>(b);
  // Both directions are tried because some letters meet in only one: the two Greek small sigmas
  // differ in lower case but share a capital.
  return towlower_l(wa, locale) == towlower_l(wb, locale) ||
         towupper_l(wa, locale) == towupper_l(wb, locale);
}

// Accepts a text only if all of it is one decimal number within int64_t. "12a", an empty text and
// an overflowing number all give nullopt.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  if (begin != end && *begin == '+') {
    ++begin;
    // from_chars takes no "+", so it is skipped above; without this check "+-5" would then be read
    // as -5.
    if (begin != end && *begin == '-') return std::nullopt;
  }
  if (begin == end) return std::nullopt;
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(begin, end, out);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return out;
}

// --- URLs -------------------------------------------------------------------------------------

enum class Encode { kPath, kHost, kZone, kUserPassword, kFragment };

class UrlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs a character that IsHex accepts; anything else gives a meaningless value.
unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

bool In(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != set.npos;
}

bool IsAlphanumeric(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether a byte must be percent-encoded in the given part of a URL.
bool ShouldEscape(unsigned char c, Encode mode) {
  if (IsAlphanumeric(c)) return false;
  // These stay literal in a host because it may carry a port and a bracketed address.
  if ((mode == Encode::kHost || mode == Encode::kZone) && In("!$&'()*+,;=:[]<>\"", c)) {
    return false;
  }
  if (In("-_.~", c)) return false;
  if (In("$&+,/:;=?@", c)) {
    switch (mode) {
      case Encode::kPath:
        // A bare "?" would start the query; the others may stand in a path.
        return c == '?';
      case Encode::kUserPassword:
        // These would end the user name or the whole user part if left bare.
        return In("@/?:", c);
      case Encode::kFragment:
        return false;
      default:
        // Only "/", "?" and "@" reach this for a host or zone, since the rest of the set returned
        // above.
        return true;
    }
  }
  if (mode == Encode::kFragment && In("!()*", c)) return false;
  return true;
}

// Works byte by byte, so a non-ASCII character becomes one escape per byte: "ö" turns into
// "%C3%B6".
std::string Escape(std::string_view s, Encode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Runs twice over the text: the first pass checks every escape, so the second can read two digits
// after each "%" without testing bounds.
std::string Unescape(std::string_view s, Encode mode) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        throw UrlError("invalid URL escape " + json::QuoteText(s.substr(i, 3)));
      }
      std::string_view escape = s.substr(i, 3);
      // A first digit below 8 means an ASCII byte. In a host only "%25" may be written that way,
      // so "%41" is refused while "%C3" passes.
      if (mode == Encode::kHost && Unhex(s[i + 1]) < 8 && escape != "%25") {
        throw UrlError("invalid URL escape " + json::QuoteText(escape));
      }
      if (mode == Encode::kZone) {
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // A zone may also escape a space and characters a host may hold bare, but not a delimiter:
        // "%20" passes and "%2F" does not.
        if (escape != "%25" && v != ' ' && ShouldEscape(v, Encode::kHost)) {
          throw UrlError("invalid URL escape " + json::QuoteText(escape));
        }
      }
      i += 3;
    } else {
      if ((mode == Encode::kHost || mode == Encode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
        throw UrlError("invalid character " + json::QuoteText(s.substr(i, 1)) + " in host name");
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 3;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Whether `s` is already a valid escaping of some text in `mode`.
bool ValidEncoded(std::string_view s, Encode mode) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // A "%" passes without a look at its digits; callers run Unescape afterwards, which throws on
    // a malformed escape.
    if (!In("!$&'()*+,;=:@[]%", c) && ShouldEscape(c, mode)) return false;
  }
  return true;
}

// Expects the colon as part of the text. No port at all and a lone ":" both pass.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "@" is allowed because the caller splits at the last one: "a@b@h" has the user "a@b", written
// back as "a%40b".
bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!IsAlphanumeric(c) && !In("-._:~!$&'()*+,;=%@", c)) return false;
  }
  return true;
}

// User name, password, host, path and fragment are held decoded; opaque and raw_query are kept as
// written. raw_path and raw_fragment are filled only when escaping the decoded text would not
// reproduce the input. When opaque is set, String ignores user, host and path.
struct Url {
  std::string scheme;
  std::string opaque;
  bool has_user = false;
  bool has_password = false;
  std::string username;
  std::string password;
  std::string host;
  std::string path;
  std::string raw_path;
  bool omit_host = false;
  // Records a lone "?" at the end, which an empty raw_query could not show.
  bool force_query = false;
  std::string raw_query;
  std::string fragment;
  std::string raw_fragment;

  // Prefers the original spelling if it is valid and still decodes to path. "/a%2Fb" decodes to
  // "/a/b", and escaping that would lose the difference, so the raw form is used. "/a b" is no
  // valid escaping and becomes "/a%20b".
  std::string EscapedPath() const {
    if (!raw_path.empty() && ValidEncoded(raw_path, Encode::kPath)) {
      try {
        if (Unescape(raw_path, Encode::kPath) == path) return raw_path;
      } catch (const UrlError&) {
      }
    }
    // Escape would turn the lone asterisk into "%2A".
    if (path == "*") return "*";
    return Escape(path, Encode::kPath);
  }

  std::string EscapedFragment() const {
    if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Encode::kFragment)) {
      try {
        if (Unescape(raw_fragment, Encode::kFragment) == fragment) return raw_fragment;
      } catch (const UrlError&) {
      }
    }
    return Escape(fragment, Encode::kFragment);
  }

  std::string String() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (!opaque.empty()) {
      out += opaque;
    } else {
      if (!scheme.empty() || !host.empty() || has_user) {
        if (!(omit_host && host.empty() && !has_user)) {
          if (!host.empty() || !path.empty() || has_user) out += "//";
          if (has_user) {
            out += Escape(username, Encode::kUserPassword);
            if (has_password) out += ":" + Escape(password, Encode::kUserPassword);
            out += "@";
          }
          if (!host.empty()) out += Escape(host, Encode::kHost);
        }
      }
      std::string p = EscapedPath();
      if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
      if (out.empty()) {
        // A colon in the first segment of a relative path would read as a scheme.
        std::string_view segment = std::string_view(p).substr(0, p.find('/'));
        // "a%3Ab c" gets here: its space rules out the raw form, so the path is escaped anew as
        // "a:b%20c" and written as "./a:b%20c".
        if (segment.find(':') != std::string_view::npos) out += "./";
      }
      out += p;
    }
    if (force_query || !raw_query.empty()) out += "?" + raw_query;
    // An empty fragment is dropped together with its "#".
    if (!fragment.empty()) out += "#" + EscapedFragment();
    return out;
  }
};

// Splits off a scheme; throws when the text begins with ":".
std::pair<std::string, std::string_view> GetScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter, so "1a:b" has none and the whole text is returned as
      // the rest.
      if (i == 0) return {"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) throw UrlError("missing protocol scheme");
      return {std::string(raw.substr(0, i)), raw.substr(i + 1)};
    }
    // Any other character before a colon rules out a scheme, as in "/a:b".
    return {"", raw};
  }
  return {"", raw};
}

// Returns the decoded host with its port and brackets still attached. The port is checked before
// decoding.
std::string ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) throw UrlError("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      throw UrlError("invalid port " + json::QuoteText(colon_port) + " after host");
    }
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // The address, the zone and the closing part follow different escape rules, so each is
      // decoded alone: "[a%25b]:80" becomes "[a%b]:80".
      return Unescape(host.substr(0, zone), Encode::kHost) +
             Unescape(host.substr(zone, close - zone), Encode::kZone) +
             Unescape(host.substr(close), Encode::kHost);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      throw UrlError("invalid port " + json::QuoteText(colon_port) + " after host");
    }
  }
  return Unescape(host, Encode::kHost);
}

void ParseAuthority(std::string_view authority, Url& url) {
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) {
    url.host = ParseHost(authority);
    return;
  }
  url.host = ParseHost(authority.substr(at + 1));
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) throw UrlError("net/url: invalid userinfo");
  url.has_user = true;
  // Only the first colon separates, so "a:b:c" has the password "b:c". has_password keeps "a:@h"
  // distinct from "a@h".
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    url.username = Unescape(userinfo, Encode::kUserPassword);
  } else {
    url.username = Unescape(userinfo.substr(0, colon), Encode::kUserPassword);
    url.password = Unescape(userinfo.substr(colon + 1), Encode::kUserPassword);
    url.has_password = true;
  }
}

// The order matters: the query is removed before slashes and colons are examined, since it may
// contain both. The caller must have cut off the fragment.
Url ParseWithoutFragment(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw UrlError("net/url: invalid control character in URL");
    }
  }
  Url url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  auto [scheme, rest] = GetScheme(raw);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  url.scheme = scheme;
  auto question = rest.find('?');
  // Only a "?" that is both first and last counts here; "a?b?" has the query "b?".
  if (!rest.empty() && rest.back() == '?' && question == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (question != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      // A scheme not followed by a slash, as in "x:y", leaves the rest undecoded and without a
      // host or path.
      url.opaque = std::string(rest);
      return url;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      throw UrlError("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    ParseAuthority(authority, url);
  } else if (!url.scheme.empty() && !rest.empty() && rest[0] == '/') {
    url.omit_host = true;
  }
  url.path = Unescape(rest, Encode::kPath);
  if (Escape(url.path, Encode::kPath) != rest) url.raw_path = std::string(rest);
  return url;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = DecodeRune(a, i);
    Rune rb = DecodeRune(b, j);
    // Two invalid bytes match only if they are the same byte, and an invalid byte never matches a
    // valid character.
    if (ra.code < 0 || rb.code < 0) {
      if (ra.code >= 0 || rb.code >= 0 || a[i] != b[j]) return false;
    } else if (!RunesEqualFold(ra.code, rb.code)) {
      return false;
    }
    // The positions advance separately because two characters that fold together may differ in
    // byte length.
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

// Floating values are cut toward zero, so -12.7 gives -12. Unsigned numbers and all other kinds go
// through their text, and one that is no int64_t decimal gives 0.
int64_t AsInt(const json::Json& value) {
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    if (std::isnan(d)) return 0;
    // The literal rounds to 2^63 as a double, the first value that does not fit. Clamping comes
    // before the cast because casting an out-of-range double is undefined.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  return ParseDecimal(json::DefaultText(value)).value_or(0);
}

std::vector<std::string> StringSplitRemoveEmpty(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  // An empty separator would be found at every position without advancing, so the text is split
  // into its UTF-8 characters instead.
  if (separator.empty()) {
    for (std::size_t i = 0; i < text.size();) {
      std::size_t size = DecodeRune(text, i).size;
      parts.emplace_back(text.substr(i, size));
      i += size;
    }
    return parts;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    std::string_view part = text.substr(start, at == std::string_view::npos ? at : at - start);
    // Skips the empty parts that leading, trailing and doubled separators leave: ",a,,b," gives
    // "a" and "b".
    if (!part.empty()) parts.emplace_back(part);
    if (at == std::string_view::npos) break;
    start = at + separator.size();
  }
  return parts;
}

std::string UrlEncoded(std::string_view raw) {
  auto hash = raw.find('#');
  // When there is no "#", hash is npos and substr takes the whole text.
  std::string_view without_fragment = raw.substr(0, hash);
  Url url;
  try {
    url = ParseWithoutFragment(without_fragment);
  } catch (const UrlError& e) {
    throw errors::New("parse " + json::QuoteText(without_fragment) + ": " + e.what());
  }
  if (hash != std::string_view::npos) {
    std::string_view fragment = raw.substr(hash + 1);
    try {
      url.fragment = Unescape(fragment, Encode::kFragment);
    } catch (const UrlError& e) {
      throw errors::New("parse " + json::QuoteText(raw) + ": " + e.what());
    }
    // Keeps the original spelling only when it differs from the default one; EscapedFragment
    // decides whether it can be used.
    if (Escape(url.fragment, Encode::kFragment) != fragment) url.raw_fragment = fragment;
  }
  return url.String();
}

// Tests single bytes, so every byte of a non-ASCII letter is dropped: "Zoë 1!" becomes "Zo 1".
std::string ReplaceAllNonAlphanumericCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ') {
      out += c;
    }
  }
  return out;
}

}  // namespace zandrel::utils
