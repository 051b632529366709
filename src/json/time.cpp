/*
 * Converts between time points and RFC 3339 text. Parse does the reading and reports malformed
 * text apart from times the clock cannot hold. ParseRfc3339 folds both failures into an empty
 * result, while the Adapter's Read turns each into its own error message. FormatRfc3339Nano goes
 * the other way and always writes UTC, so an offset in the input is not kept.
 */
#include "json/time.hpp"

#include "json/text.hpp"

#include <cstdio>
#include <ctime>
#include <limits>

namespace zandrel::json {

namespace {

// Reads exactly n digits and checks the length itself; out is left alone on failure.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Days since 1970-01-01 of a civil date.
long long DaysFromCivil(int y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 counts as year 1969,
  // day 306: 4 eras of 146097 days plus 135080 days make 719468, and the final subtraction gives
  // 0.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<long long>(era) * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

std::string FormatRfc3339Nano(TimePoint t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long frac = ns % 1000000000;
  // Division rounds towards zero, so times before 1970 leave a negative rest. One nanosecond
  // before 1970 gives 0 and -1, corrected to second -1 and fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf);
  if (frac != 0) {
    char fbuf[16];
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000" and then ".005".
    std::snprintf(fbuf, sizeof(fbuf), "%09lld", frac);
    std::string f(fbuf);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

namespace {

enum class ParseResult { kOk, kMalformed, kOutOfRange };

ParseResult Parse(std::string_view s, TimePoint& out) {
  int year, month, day, hour, minute, second;
  // The size test must stand before the first s[...]: 19 characters of date and time plus at least
  // one for the zone. It makes the fixed positions below valid to read.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return ParseResult::kMalformed;
  }
  // Second 60 is allowed for leap seconds; the sum below carries it into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return ParseResult::kMalformed;
  }
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // The first digit counts for 100000000 ns, so ".5" gives 500000000. After nine digits the
    // scale is 0 and further digits are skipped without rounding.
    long long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return ParseResult::kMalformed;
  }
  long long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return ParseResult::kMalformed;
    }
    offset = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return ParseResult::kMalformed;
  }
  if (pos != s.size()) return ParseResult::kMalformed;
  long long days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted because local time runs ahead of UTC when it is positive.
  long long secs = days * 86400 + hour * 3600LL + minute * 60LL + second - offset;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  using Ticks = TimePoint::duration;
  constexpr long long kTicksPerSecond =
      std::chrono::duration_cast<Ticks>(std::chrono::seconds(1)).count();
  // One second is held back so that adding a fraction of up to 999999999 ns cannot overflow the
  // tick count.
  constexpr long long kMaxSeconds = std::numeric_limits<Ticks::rep>::max() / kTicksPerSecond - 1;
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return ParseResult::kOutOfRange;
  out = TimePoint(std::chrono::duration_cast<Ticks>(std::chrono::seconds(secs) +
                                                    std::chrono::nanoseconds(nanos)));
  return ParseResult::kOk;
}

}  // namespace

std::optional<TimePoint> ParseRfc3339(std::string_view s) {
  TimePoint t;
  if (Parse(s, t) != ParseResult::kOk) return std::nullopt;
  return t;
}

// A null leaves out as it was, and so does a failed parse, since the result goes to a local first.
void Adapter<TimePoint>::Read(const Json& j, TimePoint& out) {
  if (j.is_null()) return;
  if (!j.is_string()) detail::Mismatch(j, "time", "");
  const std::string& text = j.get_ref<const std::string&>();
  TimePoint t;
  switch (Parse(text, t)) {
    case ParseResult::kOk:
      out = t;
      return;
    case ParseResult::kOutOfRange:
      throw DecodeError("parsing time " + QuoteText(text) +
                        ": outside the supported range (years 1678 to 2262)");
    case ParseResult::kMalformed:
      break;
  }
  // The layout in the message is fixed text that shows the expected shape; it does not come from
  // the input.
  throw DecodeError("parsing time " + QuoteText(text) +
                    " as \"2006-01-02T15:04:05Z07:00\": cannot parse");
}

}  // namespace zandrel::json
