/*
 * Walks a JSON schema and a document side by side and returns the problems found as "path:
 * problem" strings; an empty list means the checks made here passed. The validator handles one
 * schema and value at a time, passes the value to the checks for its type, and those recurse into
 * members and items. Errors collect in one shared list, except that anyOf, oneOf and not run their
 * branches on a throwaway validator so failed attempts stay out of the report. The string format
 * tests stand apart at the end and also decide the known "format" values.
 */
#include "json_schema.hpp"

#include <cmath>
#include <regex>

namespace zandrel::sim {
namespace {

// Each nested check adds one to the depth, whether it enters a child value, a reference or a
// combination. Without this limit a schema such as {"$ref": "#"} would recurse forever on the same
// value.
constexpr int kMaxDepth = 64;

// Floats are "number" even when whole, so 2.0 gives "number" here; HasType handles the overlap
// between the two numeric names itself.
std::string TypeOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "unknown";
  }
}

bool HasType(const Json& v, const std::string& type) {
  if (type == "number") return v.is_number();
  if (type == "integer") {
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    // A whole float counts as an integer: 2.0 passes, 2.5 does not. Infinity equals its own floor,
    // so it needs the finite test to be turned away.
    return std::isfinite(d) && d == std::floor(d);
  }
  return TypeOf(v) == type;
}

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. "é" is the
// bytes C3 A9 and counts as 1, so length limits apply to characters rather than bytes.
size_t CodePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Extends a JSON pointer by one escaped key. The root path is "/" and is dropped before joining,
// so key "a/b" at the root gives "/a~1b" and not "//a~1b".
std::string Child(const std::string& path, const std::string& key) {
  std::string escaped;
  for (char c : key) {
    if (c == '~') {
      escaped += "~0";
    } else if (c == '/') {
      escaped += "~1";
    } else {
      escaped += c;
    }
  }
  return (path == "/" ? "" : path) + "/" + escaped;
}

// Keeps the whole schema as root while checking any part of it, because references are resolved
// from the top. The schema is held by reference and must outlive the validator.
class Validator {
 public:
  explicit Validator(const Json& root) : root_(root) {}

  void Check(const Json& schema, const Json& doc, const std::string& path, int depth) {
    if (depth > kMaxDepth) {
      Add(path, "schema references nest too deeply");
      return;
    }
    if (schema.is_boolean()) {
      if (!schema.get<bool>()) Add(path, "no value is allowed here");
      return;
    }
    // A schema that is neither a boolean nor an object puts no limit on the value.
    if (!schema.is_object()) return;

    // A reference does not end the check: keywords beside "$ref" are applied to the same value as
    // well.
    if (auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string()) {
      const Json* target = Resolve(ref->get<std::string>());
      if (target == nullptr) {
        Add(path, "unresolvable reference " + ref->get<std::string>());
      } else {
        Check(*target, doc, path, depth + 1);
      }
    }
    if (auto type = schema.find("type"); type != schema.end()) CheckType(*type, doc, path);
    if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
      bool found = false;
      for (const auto& v : *e) found = found || v == doc;
      if (!found) Add(path, "value is not one of " + e->dump());
    }
    if (auto c = schema.find("const"); c != schema.end() && *c != doc) {
      Add(path, "value must be " + c->dump());
    }
    // Keywords for one type are skipped for values of another, so minLength alone accepts a
    // number. Only "type" forces the type.
    if (doc.is_string()) CheckString(schema, doc.get<std::string>(), path);
    if (doc.is_number()) CheckNumber(schema, doc.get<double>(), path);
    if (doc.is_object()) CheckObject(schema, doc, path, depth);
    if (doc.is_array()) CheckArray(schema, doc, path, depth);
    CheckCombinations(schema, doc, path, depth);
  }

  std::vector<std::string> errors;

 private:
  void Add(const std::string& path, const std::string& problem) {
    errors.push_back(path + ": " + problem);
  }

  // Local references only: "#" and JSON pointers below it.
  const Json* Resolve(const std::string& ref) const {
    if (ref.empty() || ref[0] != '#') return nullptr;
    // The result points into the root schema and is not a copy.
    const Json* cur = &root_;
    std::string pointer = ref.substr(1);
    if (pointer.empty()) return cur;
    if (pointer[0] != '/') return nullptr;
    size_t start = 1;
    while (true) {
      size_t end = pointer.find('/', start);
      std::string token = pointer.substr(start, end == std::string::npos ? end : end - start);
      std::string key;
      for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size()) {
          // Decoding is a single pass from the left, so "~01" becomes "~1" and is not decoded
          // again into "/".
          key += token[i + 1] == '1' ? '/' : '~';
          ++i;
        } else {
          key += token[i];
        }
      }
      if (cur->is_object()) {
        auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
      } else if (cur->is_array()) {
        size_t index = 0;
        try {
          // The conversion throws on a token with no leading number or one too large; both make
          // the reference unresolvable instead of ending the validation.
          index = std::stoul(key);
        } catch (...) {
          return nullptr;
        }
        if (index >= cur->size()) return nullptr;
        cur = &(*cur)[index];
      } else {
        return nullptr;
      }
      if (end == std::string::npos) return cur;
      start = end + 1;
    }
  }

  void CheckType(const Json& type, const Json& doc, const std::string& path) {
    std::vector<std::string> allowed;
    if (type.is_string()) allowed.push_back(type.get<std::string>());
    if (type.is_array()) {
      for (const auto& t : type) {
        if (t.is_string()) allowed.push_back(t.get<std::string>());
      }
    }
    // With no usable type name the keyword is ignored.
    if (allowed.empty()) return;
    for (const auto& t : allowed) {
      if (HasType(doc, t)) return;
    }
    // For ["string", "null"] and the value 5 the message reads "expected string or null, got
    // integer".
    std::string names;
    for (const auto& t : allowed) names += (names.empty() ? "" : " or ") + t;
    Add(path, "expected " + names + ", got " + TypeOf(doc));
  }

  void CheckString(const Json& schema, const std::string& s, const std::string& path) {
    size_t length = CodePoints(s);
    if (auto m = schema.find("minLength");
        m != schema.end() && m->is_number() && static_cast<double>(length) < m->get<double>()) {
      Add(path, "text shorter than " + m->dump() + " characters");
    }
    if (auto m = schema.find("maxLength");
        m != schema.end() && m->is_number() && static_cast<double>(length) > m->get<double>()) {
      Add(path, "text longer than " + m->dump() + " characters");
    }
    if (auto p = schema.find("pattern"); p != schema.end() && p->is_string()) {
      try {
        // The search is unanchored, so pattern "b" accepts "abc". The regex is built from the
        // schema on each call, and a malformed one throws, which is reported as a problem at this
        // path.
        if (!std::regex_search(s, std::regex(p->get<std::string>()))) {
          Add(path, "text does not match " + p->dump());
        }
      } catch (const std::regex_error&) {
        Add(path, "invalid pattern " + p->dump());
      }
    }
    if (auto f = schema.find("format"); f != schema.end() && f->is_string()) {
      const std::string format = f->get<std::string>();
      bool known = true;
      bool ok = true;
      if (format == "date-time") {
        ok = IsDateTime(s);
      } else if (format == "email") {
        ok = IsEmail(s);
      } else if (format == "uri") {
        ok = IsUri(s);
      } else if (format == "ipv4") {
        ok = IsIpv4(s);
      } else {
        known = false;  // other formats are annotations only
      }
      if (known && !ok) Add(path, "\"" + s + "\" is not a " + format);
    }
  }

  void CheckNumber(const Json& schema, double d, const std::string& path) {
    // The predicate returns true when the bound is broken. For the value 5, "minimum": 5 passes
    // since 5 < 5 is false, while "exclusiveMinimum": 5 fails since 5 <= 5 is true. A bound that
    // is not a number is ignored.
    auto bound = [&](const char* key, auto fails, const char* what) {
      if (auto m = schema.find(key);
          m != schema.end() && m->is_number() && fails(d, m->get<double>())) {
        Add(path, std::string("number must be ") + what + " " + m->dump());
      }
    };
    bound(
        "minimum", [](double v, double b) { return v < b; }, "at least");
    bound(
        "maximum", [](double v, double b) { return v > b; }, "at most");
    bound(
        "exclusiveMinimum", [](double v, double b) { return v <= b; }, "above");
    bound(
        "exclusiveMaximum", [](double v, double b) { return v >= b; }, "below");
  }

  void CheckObject(const Json& schema, const Json& doc, const std::string& path, int depth) {
    if (auto m = schema.find("minProperties");
        m != schema.end() && m->is_number() && static_cast<double>(doc.size()) < m->get<double>()) {
      Add(path, "fewer than " + m->dump() + " properties");
    }
    if (auto m = schema.find("maxProperties");
        m != schema.end() && m->is_number() && static_cast<double>(doc.size()) > m->get<double>()) {
      Add(path, "more than " + m->dump() + " properties");
    }
    if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
      for (const auto& key : *req) {
        if (key.is_string() && !doc.contains(key.get<std::string>())) {
          Add(path, "missing required property \"" + key.get<std::string>() + "\"");
        }
      }
    }
    const Json* properties = nullptr;
    if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) properties = &*p;
    auto additional = schema.find("additionalProperties");
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      std::string child = Child(path, it.key());
      // additionalProperties applies only to keys that "properties" does not list. The contains
      // test must come first, since indexing a const object needs an existing key.
      if (properties != nullptr && properties->contains(it.key())) {
        Check((*properties)[it.key()], it.value(), child, depth + 1);
      } else if (additional != schema.end()) {
        // False gets its own message naming the extra key; true or a schema goes through the
        // ordinary check.
        if (additional->is_boolean() && !additional->get<bool>()) {
          Add(child, "additional property is not allowed");
        } else {
          Check(*additional, it.value(), child, depth + 1);
        }
      }
    }
  }

  void CheckArray(const Json& schema, const Json& doc, const std::string& path, int depth) {
    if (auto m = schema.find("minItems");
        m != schema.end() && m->is_number() && static_cast<double>(doc.size()) < m->get<double>()) {
      Add(path, "fewer than " + m->dump() + " items");
    }
    if (auto m = schema.find("maxItems");
        m != schema.end() && m->is_number() && static_cast<double>(doc.size()) > m->get<double>()) {
      Add(path, "more than " + m->dump() + " items");
    }
    if (auto u = schema.find("uniqueItems"); u != schema.end() && *u == true) {
      // Each pair is compared once, so three equal items give three errors: 0 and 1, 0 and 2, 1
      // and 2.
      for (size_t i = 0; i < doc.size(); ++i) {
        for (size_t j = i + 1; j < doc.size(); ++j) {
          if (doc[i] == doc[j]) {
            Add(path, "items " + std::to_string(i) + " and " + std::to_string(j) + " are equal");
          }
        }
      }
    }
    auto items = schema.find("items");
    if (items == schema.end()) return;
    for (size_t i = 0; i < doc.size(); ++i) {
      std::string child = Child(path, std::to_string(i));
      // A list of schemas is matched by position, and items past its end are not checked against
      // it; a single schema applies to each item.
      if (items->is_array()) {
        if (i < items->size()) Check((*items)[i], doc[i], child, depth + 1);
      } else {
        Check(*items, doc[i], child, depth + 1);
      }
    }
  }

  // The errors `schema` finds in `doc`, without adding them.
  std::vector<std::string> Probe(const Json& schema, const Json& doc, const std::string& path,
                                 int depth) {
    // The new validator shares the root, so references still resolve, and carries the depth on, so
    // recursion through a combination still meets the limit.
    Validator v(root_);
    v.Check(schema, doc, path, depth + 1);
    return v.errors;
  }

  void CheckCombinations(const Json& schema, const Json& doc, const std::string& path, int depth) {
    if (auto all = schema.find("allOf"); all != schema.end() && all->is_array()) {
      // allOf branches write straight to the main list, so the report shows which detail failed.
      for (const auto& s : *all) Check(s, doc, path, depth + 1);
    }
    auto count_valid = [&](const Json& list) {
      int n = 0;
      for (const auto& s : list) n += Probe(s, doc, path, depth).empty() ? 1 : 0;
      return n;
    };
    if (auto any = schema.find("anyOf");
        any != schema.end() && any->is_array() && count_valid(*any) == 0) {
      Add(path, "value matches none of anyOf");
    }
    // No match and several matches both fail: 5 against [{"type": "integer"}, {"minimum": 0}]
    // counts 2 and is an error.
    if (auto one = schema.find("oneOf");
        one != schema.end() && one->is_array() && count_valid(*one) != 1) {
      Add(path, "value must match exactly one of oneOf");
    }
    if (auto n = schema.find("not"); n != schema.end() && Probe(*n, doc, path, depth).empty()) {
      Add(path, "value must not match the \"not\" schema");
    }
  }

  const Json& root_;
};

}  // namespace

// The whole text must match. A domain label has 1 to 63 characters (1 + up to 61 + 1) with no
// hyphen at either end, and a single label such as "a@localhost" is enough.
bool IsEmail(const std::string& text) {
  static const std::regex kEmail(
      R"(^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)"
      R"((\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$)");
  return std::regex_match(text, kEmail);
}

// "mailto:a@b" passes and "/x" fails for want of a scheme; the part after the colon may be empty.
bool IsUri(const std::string& text) {
  // An absolute URI: a scheme, a colon and no blanks or characters a URI never holds.
  static const std::regex kUri(R"(^[A-Za-z][A-Za-z0-9+.-]*:[^\s<>"{}|\\^`]*$)");
  return std::regex_match(text, kUri);
}

bool IsIpv4(const std::string& text) {
  static const std::regex kIpv4(
      R"(^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}$)");
  return std::regex_match(text, kIpv4);
}

// The regex fixes the shape and digit counts, then the numbers are checked for range, so the
// conversions only see short runs of digits.
bool IsDateTime(const std::string& text) {
  static const std::regex kDateTime(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-](\d{2}):(\d{2}))$)");
  std::smatch m;
  if (!std::regex_match(text, m, kDateTime)) return false;
  auto n = [&](int i) { return std::stoi(m[i].str()); };
  int year = n(1), month = n(2), day = n(3);
  // The month must be checked before it indexes the table of days.
  if (month < 1 || month > 12 || day < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year and 1900 is not; 2023-02-29 fails because February then has 28 days.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > days) return false;
  // Second 60 is accepted to allow for leap seconds, at any hour and minute.
  if (n(4) > 23 || n(5) > 59 || n(6) > 60) return false;
  // The offset groups are empty after "Z", and converting an empty string would throw, so the
  // match is tested first.
  if (m[9].matched && (n(9) > 23 || n(10) > 59)) return false;
  return true;
}

// The schema serves both as the first schema to check and as the root for references. Problems
// come back in the order they were found.
std::vector<std::string> ValidateJsonSchema(const Json& schema, const Json& document) {
  Validator v(schema);
  v.Check(schema, document, "/", 0);
  return v.errors;
}

}  // namespace zandrel::sim
