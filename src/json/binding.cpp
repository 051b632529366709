#include "json/binding.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <istream>

#include <fmt/format.h>

#include "json/text.hpp"

namespace zandrel::json {

namespace detail {

std::string TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // The value itself is left out: decoded texts can hold secrets.
      return "number";
    default:
      return "value";
  }
}

bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
    if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
    if (x != y) return false;
  }
  return true;
}

void Mismatch(const Json& j, std::string_view want, std::string_view path) {
  std::string msg = "json: cannot unmarshal " + TypeName(j) + " into ";
  if (!path.empty()) {
    msg += "field ";
    msg += path;
    msg += " of type ";
  } else {
    msg += "value of type ";
  }
  msg += want;
  throw DecodeError(msg);
}

}  // namespace detail

Json SortedKeys(const Json& j) {
  if (j.is_object()) {
    std::map<std::string, const Json*> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys[it.key()] = &it.value();
    Json out = Json::object();
    for (const auto& [k, v] : keys) out[k] = SortedKeys(*v);
    return out;
  }
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& e : j) out.push_back(SortedKeys(e));
    return out;
  }
  return j;
}

namespace {

bool HasIntegralFloat(const Json& j) {
  if (j.is_number_float()) {
    double d = j.get<double>();
    return std::isfinite(d) && d == std::trunc(d);
  }
  if (j.is_structured()) {
    for (const auto& e : j) {
      if (HasIntegralFloat(e)) return true;
    }
  }
  return false;
}

// Whole-number floats are written without a fraction ("5", not "5.0"), as JSON writers that
// treat every number as a float do.
void IntegralFloatsToIntegers(Json& j) {
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      j = static_cast<int64_t>(d);
    }
    return;
  }
  if (j.is_structured()) {
    for (auto& e : j) IntegralFloatsToIntegers(e);
  }
}

}  // namespace

std::string Dump(const Json& j, int indent) {
  std::string raw;
  if (HasIntegralFloat(j)) {
    Json copy = j;
    IntegralFloatsToIntegers(copy);
    raw = copy.dump(indent, ' ', false, Json::error_handler_t::replace);
  } else {
    raw = j.dump(indent, ' ', false, Json::error_handler_t::replace);
  }
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void CheckFinite(const Json& j) {
  if (j.is_number_float() && !std::isfinite(j.get<double>())) {
    throw EncodeError("json: unsupported value: " + FormatFloat(j.get<double>()));
  }
  if (j.is_structured()) {
    for (const auto& e : j) CheckFinite(e);
  }
}

namespace {

// Builds the value as the standard reader does, refusing nesting deeper than kMaxDepth before
// it is built: copying, writing and reading values are recursive.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit DepthLimitedBuilder(Json& result) : Base(result) {}

  bool start_object(std::size_t n) {
    Enter();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    Enter();
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  void Enter() {
    if (++depth_ > kMaxDepth) {
      throw DecodeError(
          fmt::format("json: value nested deeper than {} levels", static_cast<int>(kMaxDepth)));
    }
  }
  std::size_t depth_ = 0;
};

}  // namespace

Json Parse(std::string_view text) {
  Json result;
  try {
    DepthLimitedBuilder builder(result);
    Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    throw DecodeError(e.what());
  }
  return result;
}

Json ParseStream(std::istream& in) {
  Json result;
  try {
    DepthLimitedBuilder builder(result);
    Json::sax_parse(in, &builder, nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const nlohmann::json::exception& e) {
    throw DecodeError(e.what());
  }
  return result;
}

namespace relaxed {

Json ToBool(const Json& v) {
  if (!v.is_string()) return v;
  const std::string& s = v.get_ref<const std::string&>();
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  throw DecodeError("expected a boolean");
}

Json ToInt(const Json& v) {
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (d >= 9223372036854775807.0 || d < -9223372036854775808.0) {
      return static_cast<int64_t>(d < 0 ? INT64_MIN : INT64_MAX);
    }
    return static_cast<int64_t>(d);
  }
  if (v.is_number()) return v;
  if (!v.is_string()) return v;
  const std::string& s = v.get_ref<const std::string&>();
  int64_t out = 0;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, out);
  if (s.empty() || ec == std::errc::invalid_argument || ptr != end ||
      (begin != s.data() && begin != end && *begin == '-')) {
    throw DecodeError("expected an integer");
  }
  if (ec == std::errc::result_out_of_range) {
    throw DecodeError("expected an integer in range");
  }
  return out;
}

Json ToFloat(const Json& v) {
  if (v.is_number()) return v;
  if (!v.is_string()) return v;
  const std::string& s = v.get_ref<const std::string&>();
  double out = 0;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, out);
  if (s.empty() || ec == std::errc::invalid_argument || ptr != end) {
    // Named special values parse as well.
    std::string lower;
    for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity") {
      return std::numeric_limits<double>::infinity();
    }
    if (lower == "-inf" || lower == "-infinity") return -std::numeric_limits<double>::infinity();
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
    throw DecodeError("expected a number");
  }
  if (ec == std::errc::result_out_of_range) {
    throw DecodeError("expected a number in range");
  }
  return out;
}

Json ToText(const Json& v) {
  if (v.is_string()) return v;
  return DefaultText(v);
}

Json Zero(Kind kind) {
  switch (kind) {
    case Kind::kBool:
      return false;
    case Kind::kInt:
      return 0;
    case Kind::kFloat:
      return 0.0;
    case Kind::kText:
      return "";
    default:
      return nullptr;
  }
}

void FailField(std::string_view prefix, std::string_view key, std::exception_ptr inner) {
  std::string text;
  try {
    std::rethrow_exception(inner);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  std::string msg(prefix);
  msg += key;
  if (!msg.empty()) msg = msg + ": " + text;
  else msg = text;
  throw DecodeError(msg);
}

void Fail(std::string_view message) { throw DecodeError(std::string(message)); }

}  // namespace relaxed

}  // namespace zandrel::json
