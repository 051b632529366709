/*
 * Parses version text into numeric segments, a pre-release and metadata, and orders the results.
 * DoParse cuts the text with SplitParts, checks the identifiers and converts the dotted numbers,
 * writing straight into a Version that TryParse or TryParseStrict has just made and drops on
 * failure. Parse and ParseStrict wrap those two and turn an empty result into an exception.
 * Compare, and Sort through it, reads the stored segments and pre-release text, not the original
 * text.
 */
#include "semver/semver.hpp"

#include <algorithm>
#include <limits>

#include "errors/errors.hpp"

namespace zandrel::semver {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentifierChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit);
}

// Yields at least one part, and keeps empty ones: "" gives one empty part and "1..2" gives "1", ""
// and "2". Callers rely on this to reject stray dots. The parts are views into `s` and must not
// outlive its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Gives nothing for empty text, for any character that is not a digit (a sign included) and for
// values above the int64_t maximum.
std::optional<int64_t> ParseNumber(std::string_view s) {
  if (!AllDigits(s)) return std::nullopt;
  int64_t value = 0;
  for (char c : s) {
    int digit = c - '0';
    // Tested before multiplying, because signed overflow is undefined. With 922337203685477580
    // read so far, a next digit 7 gives exactly the maximum and passes; for 8 the bound drops to
    // 922337203685477579 and the number is refused.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty. With `strict_numeric`, an identifier of
// digits only must not have a leading zero (pre-release rule of the strict grammar).
bool ValidIdentifiers(std::string_view text, bool strict_numeric) {
  for (std::string_view id : Split(text, '.')) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), IsIdentifierChar)) return false;
    // A lone "0" passes through the size test, and "0a" passes because it is not all digits; "01"
    // fails.
    if (strict_numeric && AllDigits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// Views into the parsed text. The flags tell an absent part from an empty one: "1.0.0-" has a
// pre-release that is empty, which DoParse must reject, while "1.0.0" has none.
struct Parts {
  std::string_view core, prerelease, metadata;
  bool has_prerelease = false, has_metadata = false;
};

Parts SplitParts(std::string_view text) {
  Parts p;
  // The "+" is looked for first, so that a dash inside the metadata does not start a pre-release:
  // "1.0.0+a-b" has metadata "a-b" and no pre-release.
  size_t plus = text.find('+');
  std::string_view head = text;
  if (plus != std::string_view::npos) {
    p.has_metadata = true;
    p.metadata = text.substr(plus + 1);
    head = text.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the pre-release, as in "1.0.0-x-y", which
  // gives "x-y".
  size_t dash = head.find('-');
  p.core = head;
  if (dash != std::string_view::npos) {
    p.has_prerelease = true;
    p.prerelease = head.substr(dash + 1);
    p.core = head.substr(0, dash);
  }
  return p;
}

// The returned Version serves only as a success mark; the results go out through the reference
// parameters. A failure can leave `segments` cleared or half filled, so the caller must then
// discard the object they belong to.
std::optional<Version> DoParse(std::string_view text, bool strict, std::vector<int64_t>& segments,
                               std::string& prerelease, std::string& metadata) {
  std::string_view rest = text;
  if (!strict && !rest.empty() && (rest[0] == 'v' || rest[0] == 'V')) rest.remove_prefix(1);
  Parts p = SplitParts(rest);
  if (p.has_prerelease && !ValidIdentifiers(p.prerelease, strict)) return std::nullopt;
  // Metadata may have leading zeros in numeric identifiers even in strict mode, hence the fixed
  // false.
  if (p.has_metadata && !ValidIdentifiers(p.metadata, false)) return std::nullopt;
  std::vector<std::string_view> numbers = Split(p.core, '.');
  if (strict && numbers.size() != 3) return std::nullopt;
  // The caller's Version starts as 0.0.0; without clearing, "37.1" would become 0, 0, 0, 37, 1.
  segments.clear();
  for (std::string_view n : numbers) {
    if (strict && n.size() > 1 && n[0] == '0') return std::nullopt;
    auto value = ParseNumber(n);
    if (!value) return std::nullopt;
    segments.push_back(*value);
  }
  prerelease = std::string(p.prerelease);
  metadata = std::string(p.metadata);
  return Version();
}

bool IsNumeric(std::string_view id) { return AllDigits(id); }

// Compares digit strings by value without converting them, so their length is not bound by an
// integer type. Once leading zeros are gone (one digit is kept), the longer text is the larger
// number, and at equal length byte order is numeric order: "007" against "10" becomes "7" against
// "10", giving -1.
int CompareNumericText(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
  while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

Version::Version() : segments_{0, 0, 0}, original_("0.0.0") {}

std::optional<Version> Version::TryParse(std::string_view text) {
  Version v;
  if (!DoParse(text, false, v.segments_, v.prerelease_, v.metadata_)) return std::nullopt;
  // Keeps the input with any "v" prefix; String() rebuilds the text from the parts instead.
  v.original_ = std::string(text);
  return v;
}

std::optional<Version> Version::TryParseStrict(std::string_view text) {
  Version v;
  if (!DoParse(text, true, v.segments_, v.prerelease_, v.metadata_)) return std::nullopt;
  v.original_ = std::string(text);
  return v;
}

Version Version::Parse(std::string_view text) {
  auto v = TryParse(text);
  if (!v) throw errors::Newf("malformed version: {}", text);
  return *v;
}

Version Version::ParseStrict(std::string_view text) {
  auto v = TryParseStrict(text);
  if (!v) throw errors::Newf("malformed semantic version: {}", text);
  return *v;
}

std::string Version::String() const {
  std::string out;
  // Pads short versions with zeros, so "v2" gives "2.0.0", and keeps segments beyond the third.
  size_t n = std::max<size_t>(segments_.size(), 3);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(Segment(i));
  }
  if (!prerelease_.empty()) out += "-" + prerelease_;
  if (!metadata_.empty()) out += "+" + metadata_;
  return out;
}

// An empty text splits into one empty, non-numeric identifier, so "" would rank above "1" but
// below "alpha". Version::Compare therefore settles a missing pre-release itself before calling
// this.
int ComparePrerelease(std::string_view a, std::string_view b) {
  std::vector<std::string_view> x = Split(a, '.');
  std::vector<std::string_view> y = Split(b, '.');
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    bool xn = IsNumeric(x[i]);
    bool yn = IsNumeric(y[i]);
    int c = 0;
    if (xn && yn) {
      c = CompareNumericText(x[i], y[i]);
    } else if (xn != yn) {
      c = xn ? -1 : 1;
    } else {
      // Byte order puts upper case before lower case: "RC" is below "rc".
      int r = x[i].compare(y[i]);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

int Version::Compare(const Version& other) const {
  size_t n = std::max(segments_.size(), other.segments_.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t a = Segment(i);
    int64_t b = other.Segment(i);
    if (a != b) return a < b ? -1 : 1;
  }
  // Reached only when all segments are equal, so 36.0 stays below 37.0.0-alpha whatever the
  // pre-release says.
  bool a_pre = !prerelease_.empty();
  bool b_pre = !other.prerelease_.empty();
  if (!a_pre && !b_pre) return 0;
  if (a_pre != b_pre) return a_pre ? -1 : 1;
  return ComparePrerelease(prerelease_, other.prerelease_);
}

void Sort(std::vector<Version>& versions, bool descending) {
  // Descending order swaps the operands rather than reversing the result, which keeps the
  // comparison strict. Versions that compare equal, such as 1.0.0+a and 1.0.0+b, keep their input
  // order in both directions.
  std::stable_sort(versions.begin(), versions.end(), [&](const Version& a, const Version& b) {
    return descending ? b.Compare(a) < 0 : a.Compare(b) < 0;
  });
}

}  // namespace zandrel::semver
