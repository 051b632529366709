/*
 * Parses the first document of a YAML text and converts its nodes to JSON values or to short kind
 * names. ParseYaml probes for a document, loads it and then walks it against size and depth
 * limits; the conversions recurse with no limit of their own, so they depend on that walk having
 * passed. YamlToJson and YamlKind both send scalars through ResolveScalar, which keeps the
 * reported kind in step with the converted value.
 */
#include "config/yaml.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <vector>

#include <yaml-cpp/eventhandler.h>

namespace zandrel::config {

namespace {

bool IsNullText(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Narrower than the registry's ParseBool: "1", "t" and "yes" are not booleans here, so an untagged
// 1 stays an integer.
std::optional<bool> BoolText(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Underscores are dropped wherever they stand, then an optional sign and a 0x, 0o or 0b prefix are
// taken: "-0x1_0" becomes "-0x10", base 16, and gives -16. A leading zero alone does not mean
// octal, so "010" is 10.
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
  // Leftover characters or a value beyond 64 bits give nothing, which lets ResolveScalar try the
  // text as a float next.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  if (!negative) {
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return json::Json(static_cast<int64_t>(u));
    }
    return json::Json(u);
  }
  // A negative magnitude may reach 2^63, one more than the positive limit. Negating while still
  // unsigned avoids signed overflow: for 2^63, 0 - u is 2^63 again, which converts to the smallest
  // int64_t.
  if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
  return json::Json(static_cast<int64_t>(0 - u));
}

std::optional<json::Json> FloatText(const std::string& s) {
  // Decimal or exponent form; at least one digit; no hexadecimal floats.
  bool digit = false;
  // This filter also turns away "inf" and "nan", which from_chars would accept.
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
  // A text such as "1e999" is out of range and gives nothing, so an untagged one ends up as text.
  if (ec != std::errc() || ptr != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return json::Json(d);
}

}  // namespace

namespace {

// Receives the events of a document only to learn whether there is one.
class DocumentProbe : public YAML::EventHandler {
 public:
  // These handlers are pure virtual in yaml-cpp, so each needs a body; the answer comes from
  // HandleNextDocument's return value.
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

[[noreturn]] void ThrowAt(const YAML::Mark& mark, const std::string& message) {
  // A null mark carries no position. Other marks count lines from zero, hence the added one below.
  if (mark.is_null()) throw YamlError("yaml: " + message);
  throw YamlError("yaml: line " + std::to_string(mark.line + 1) + ": " + message);
}

// Walks the document as its readers will, with aliases expanded, and refuses what would not
// end or would not fit: an alias inside the node it names, nesting deeper than kMaxYamlDepth,
// and more than `budget` values once aliases are expanded.
class BoundsCheck {
 public:
  explicit BoundsCheck(std::size_t budget) : budget_(budget) {}

  void Walk(const YAML::Node& node) {
    // Counts visits, not distinct nodes, so an aliased list is counted again at each use. Keys
    // count as well: a map with one scalar pair costs three values.
    if (++values_ > budget_) {
      ThrowAt(node.Mark(), "document expands to more than " + std::to_string(budget_) +
                               " values through aliases");
    }
    if (!node.IsSequence() && !node.IsMap()) return;
    // A node that contains itself keeps descending until it reaches this limit, so cycles are told
    // apart from plain deep nesting here, by looking for the node among its own ancestors.
    if (path_.size() >= kMaxYamlDepth) {
      for (const auto& outer : path_) {
        if (outer.is(node)) ThrowAt(node.Mark(), "alias refers to a node that contains it");
      }
      ThrowAt(node.Mark(),
              "document nested deeper than " + std::to_string(kMaxYamlDepth) + " levels");
    }
    path_.push_back(node);
    if (node.IsSequence()) {
      for (const auto& e : node) Walk(e);
    } else {
      for (const auto& kv : node) {
        Walk(kv.first);
        Walk(kv.second);
      }
    }
    // Keeps path_ equal to the open ancestors, so using one anchor in two sibling places is not
    // taken for a cycle.
    path_.pop_back();
  }

 private:
  std::size_t budget_;
  std::size_t values_ = 0;
  std::vector<YAML::Node> path_;
};

}  // namespace

YAML::Node ParseYaml(std::string_view text) {
  YAML::Node doc;
  try {
    // One document only: the first is all the tool reads, and reading on past it can loop on
    // some malformed texts.
    std::string owned(text);
    {
      std::istringstream in(owned);
      YAML::Parser parser(in);
      DocumentProbe probe;
      // YAML::Load returns a null node for a text without a document; the probe tells that case
      // apart from a document whose value is null.
      if (!parser.HandleNextDocument(probe)) throw YamlError("EOF");
    }
    doc = YAML::Load(owned);
  } catch (const YAML::Exception& e) {
    ThrowAt(e.mark, e.msg);
  }
  // Without aliases a document holds at most about one value per character; the margin leaves
  // room for ordinary reuse of anchors.
  BoundsCheck(text.size() + kAliasValueMargin).Walk(doc);
  return doc;
}

// yaml-cpp tags an untagged plain scalar "?" and a quoted one "!", so 5 passes and "5" in quotes
// does not.
bool IsPlainScalar(const YAML::Node& node) { return node.IsScalar() && node.Tag() == "?"; }

json::Json ResolveScalar(const YAML::Node& node) {
  if (node.IsNull()) return nullptr;
  // Collections go to YamlToJson, which sends back just scalars, so the two functions do not call
  // each other endlessly.
  if (!node.IsScalar()) return YamlToJson(node);
  const std::string& s = node.Scalar();
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return s;
  if (tag == "tag:yaml.org,2002:null") return nullptr;
  if (tag == "tag:yaml.org,2002:bool") {
    // When the text does not fit its explicit tag, here and for the number tags below, it is kept
    // as text instead of raising an error.
    if (auto b = BoolText(s)) return *b;
    return s;
  }
  if (tag == "tag:yaml.org,2002:int") {
    if (auto i = IntText(s)) return *i;
    return s;
  }
  if (tag == "tag:yaml.org,2002:float") {
    // The integer reading goes first because FloatText refuses prefixed forms: 0x10 tagged as a
    // float becomes 16.0.
    if (auto i = IntText(s)) return json::Json(static_cast<double>(i->get<double>()));
    if (auto f = FloatText(s)) return *f;
    return s;
  }
  if (tag != "?") return s;
  // The order decides the type: FloatText would also accept "3", so integers are tried before it.
  // "1.5" fails as an integer at the dot and becomes a float, and what matches nothing stays text.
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
        // Scalar keys keep their written text without being resolved, so 1 and "1" name the same
        // member and the later entry wins. Other keys are turned into their JSON text, since
        // object members need string names.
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
      // Scalars are classed by their resolved value, not their tag: 0x10 gives "!!int", while the
      // same text in quotes gives "!!str".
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
