// Times in records: RFC 3339 text with nanoseconds, in UTC ("2024-05-01T10:00:00.5Z").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "json/binding.hpp"

namespace zandrel::json {

using TimePoint = std::chrono::system_clock::time_point;

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for UTC.
std::string FormatRfc3339Nano(TimePoint t);
// Parses RFC 3339 text (any fraction, "Z" or an offset); nothing when it is not such a text.
std::optional<TimePoint> ParseRfc3339(std::string_view text);

template <>
struct Adapter<TimePoint> {
  static Json Write(const TimePoint& t) { return FormatRfc3339Nano(t); }
  static void Read(const Json& j, TimePoint& out);
  static bool IsEmpty(const TimePoint&) { return false; }
  static constexpr Kind kKind = Kind::kOther;
};

}  // namespace zandrel::json
