#include "config/yaml.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zandrel::config {

namespace {

bool IsNullText(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> BoolText(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

std::optional<json::Json> IntText(const std::string& text) {
  std::string s;
  for (char c : text) {
    if (c != '_') s += c;
  }
  if (s.empty()) return std::nullopt;
  bool negative = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  int base = 10;
  if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) {
    base = 8;
    i += 2;
  } else if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'b' || s[i + 1] == 'B')) {
    base = 2;
    i += 2;
  }
  if (i >= s.size()) return std::nullopt;
  uint64_t u = 0;
  const char* begin = s.data() + i;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(begin, end, u, base);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  if (!negative) {
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return json::Json(static_cast<int64_t>(u));
    }
    return json::Json(u);
  }
  if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
  return json::Json(static_cast<int64_t>(0 - u));
}

std::optional<json::Json> FloatText(const std::string& s) {
  // Decimal or exponent form; at least one digit; no hexadecimal floats.
  bool digit = false;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  double d = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc() || ptr != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return json::Json(d);
}

}  // namespace

YAML::Node ParseYaml(std::string_view text) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) throw YamlError("yaml: " + e.msg);
    throw YamlError("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  if (docs.empty()) throw YamlError("EOF");
  return docs.front();
}

bool IsPlainScalar(const YAML::Node& node) { return node.IsScalar() && node.Tag() == "?"; }

json::Json ResolveScalar(const YAML::Node& node) {
  if (node.IsNull()) return nullptr;
  if (!node.IsScalar()) return YamlToJson(node);
  const std::string& s = node.Scalar();
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return s;
  if (tag == "tag:yaml.org,2002:null") return nullptr;
  if (tag == "tag:yaml.org,2002:bool") {
    if (auto b = BoolText(s)) return *b;
    return s;
  }
  if (tag == "tag:yaml.org,2002:int") {
    if (auto i = IntText(s)) return *i;
    return s;
  }
  if (tag == "tag:yaml.org,2002:float") {
    if (auto i = IntText(s)) return json::Json(static_cast<double>(i->get<double>()));
    if (auto f = FloatText(s)) return *f;
    return s;
  }
  if (tag != "?") return s;
  if (IsNullText(s)) return nullptr;
  if (auto b = BoolText(s)) return *b;
  if (auto i = IntText(s)) return *i;
  if (auto f = FloatText(s)) return *f;
  return s;
}

json::Json YamlToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar:
      return ResolveScalar(node);
    case YAML::NodeType::Sequence: {
      json::Json arr = json::Json::array();
      for (const auto& e : node) arr.push_back(YamlToJson(e));
      return arr;
    }
    case YAML::NodeType::Map: {
      json::Json obj = json::Json::object();
      for (const auto& kv : node) {
        std::string key =
            kv.first.IsScalar() ? kv.first.Scalar() : json::Dump(YamlToJson(kv.first));
        obj[key] = YamlToJson(kv.second);
      }
      return obj;
    }
  }
  return nullptr;
}

std::string YamlKind(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return "!!null";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Scalar: {
      json::Json v = ResolveScalar(node);
      if (v.is_boolean()) return "!!bool";
      if (v.is_number_integer() || v.is_number_unsigned()) return "!!int";
      if (v.is_number_float()) return "!!float";
      if (v.is_null()) return "!!null";
      return "!!str";
    }
  }
  return "!!null";
}

}  // namespace zandrel::config
