/*
 * Turns numbers, generic values and raw strings into text. DefaultText walks a value recursively
 * and hands its numbers to FormatNumber, which passes floats on to FormatFloat. The two quoting
 * functions share ShortEscape and differ only in the bytes it does not cover. The functions keep
 * no state, so calls do not affect one another.
 */
#include "json/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

namespace zandrel::json {

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // Shortest digits in scientific form: [-]d[.ddd]e[+-]xx
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same value, well
  // within 64 characters. The code below only moves the point: 1.5 arrives as "1.5e+00" and is
  // split into digits "15" and exponent 0.
  auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out;
  if (exp < -4 || exp >= 21) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    // At least two exponent digits are written, so 0.00001 gives "1e-05".
    std::snprintf(ebuf, sizeof(ebuf), "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += ebuf;
  } else if (exp < 0) {
    // An exponent of -4 needs three zeros after the point: digits "1" give "0.0001".
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    // The integer part has one digit more than the exponent. 1e20 has the single digit "1" and
    // int_len 21, so 20 zeros are added; 1.5 has int_len 1, so the point goes after the first
    // digit.
    std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0');
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return negative ? "-" + out : out;
}

std::string FormatNumber(const Json& j) {
  // Must come first, because is_number_integer is also true for unsigned values. Read as int64_t,
  // 18446744073709551615 would print as -1.
  if (j.is_number_unsigned()) return std::to_string(j.get<uint64_t>());
  if (j.is_number_integer()) return std::to_string(j.get<int64_t>());
  return FormatFloat(j.get<double>());
}

std::string DefaultText(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::boolean:
      return j.get<bool>() ? "true" : "false";
    case Json::value_t::string:
      return j.get<std::string>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return FormatNumber(j);
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ' ';
        first = false;
        out += DefaultText(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      // Holds pointers into j, so nothing is copied while the keys are sorted. For example
      // {"b":[1,2],"a":null} gives "map[a:<nil> b:[1 2]]".
      std::map<std::string, const Json*> sorted;
      for (auto it = j.begin(); it != j.end(); ++it) sorted[it.key()] = &it.value();
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + DefaultText(*v);
      }
      return out + "]";
    }
    default:
      return "";
  }
}

namespace {

// The short escape both quoting forms share, or null.
const char* ShortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      return nullptr;
  }
}

}  // namespace

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  // The bytes are taken as unsigned: with a signed char, the bytes of UTF-8 letters would be
  // negative and fall below 0x20.
  for (unsigned char c : s) {
    if (const char* escape = ShortEscape(c)) {
      out += escape;
    } else if (c == '\a') {
      out += "\\a";
    } else if (c == '\v') {
      out += "\\v";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string EscapeJsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (const char* escape = ShortEscape(c)) {
      out += escape;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace zandrel::json
