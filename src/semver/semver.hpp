// Semantic versions: strict ones (the semantic versioning 2.0.0 grammar: exactly three numeric
// segments, optional pre-release and build metadata) and loose dotted ones (any number of
// numeric segments, as servers report product and API versions).
//
// Comparison: numeric segments one by one, a missing segment counting as 0; then a version with
// a pre-release part is lower than the same version without one, and two pre-release parts
// compare identifier by identifier (numeric identifiers by value and below alphanumeric ones,
// alphanumeric ones by their bytes, a shorter list first when all shared identifiers are equal).
// Build metadata plays no part.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::semver {

class Version {
 public:
  // A version of 0.0.0.
  Version();

  // Loose form: an optional leading "v", one or more dot-separated numeric segments, then an
  // optional "-" pre-release and "+" build metadata. Throws a ZandrelError when malformed.
  static Version Parse(std::string_view text);
  // Strict semantic version: MAJOR.MINOR.PATCH without leading zeros, pre-release identifiers
  // without leading zeros in numeric ones, no prefix. Throws a ZandrelError when malformed.
  static Version ParseStrict(std::string_view text);
  // The same, answering nothing instead of throwing.
  static std::optional<Version> TryParse(std::string_view text);
  static std::optional<Version> TryParseStrict(std::string_view text);

  // The numeric segments as written (a strict version always has three).
  const std::vector<int64_t>& Segments() const { return segments_; }
  // Segment i, 0 when the version has fewer.
  int64_t Segment(size_t i) const { return i < segments_.size() ? segments_[i] : 0; }
  int64_t Major() const { return Segment(0); }
  int64_t Minor() const { return Segment(1); }
  int64_t Patch() const { return Segment(2); }
  // Text after "-" up to "+", empty when there is none.
  const std::string& Prerelease() const { return prerelease_; }
  // Text after "+", empty when there is none.
  const std::string& Metadata() const { return metadata_; }
  // The text the version was parsed from.
  const std::string& Original() const { return original_; }

  // Normalised text: the segments (at least three) joined by ".", then "-" and the pre-release
  // and "+" and the metadata when present.
  std::string String() const;

  // <0, 0 or >0.
  int Compare(const Version& other) const;
  bool Equal(const Version& other) const { return Compare(other) == 0; }
  bool LessThan(const Version& other) const { return Compare(other) < 0; }
  bool GreaterThanOrEqual(const Version& other) const { return Compare(other) >= 0; }

  // Equality and order are those of Compare (build metadata and the original text ignored).
  friend bool operator==(const Version& a, const Version& b) { return a.Compare(b) == 0; }
  friend std::strong_ordering operator<=>(const Version& a, const Version& b) {
    int c = a.Compare(b);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }

 private:
  std::vector<int64_t> segments_;
  std::string prerelease_;
  std::string metadata_;
  std::string original_;
};

// Sorts ascending, or newest first with `descending`.
void Sort(std::vector<Version>& versions, bool descending = false);

// Compares two pre-release texts by the identifier rules above ("" is not handled specially).
int ComparePrerelease(std::string_view a, std::string_view b);

}  // namespace zandrel::semver
