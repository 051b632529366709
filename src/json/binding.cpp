/*
 * Turns text into Json values and back, and supplies the plain functions that the record templates
 * call. Reading feeds the library's parse events to a Builder, which assembles the tree itself;
 * failures come out as DecodeError. Writing lets the library dump the tree and then escapes the
 * resulting text. The relaxed conversions run on a parsed tree before the normal read, and their
 * failures get the field's key added on the way out.
 */
#include "json/binding.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <unordered_map>
#include <vector>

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

// Folds only A to Z: "ID" equals "id", while the bytes of letters outside ASCII must match
// exactly.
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
    // Sorting pointers avoids copying whole subtrees into the map. Its keys are distinct, as
    // AppendNewMember requires.
    std::map<std::string, const Json*> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys[it.key()] = &it.value();
    Json out = Json::object();
    for (const auto& [k, v] : keys) AppendNewMember(out, k, SortedKeys(*v));
    return out;
  }
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& e : j) out.push_back(SortedKeys(e));
    return out;
  }
  return j;
}

void AppendNewMember(Json& object, std::string key, Json value) {
  if (object.is_null()) object = Json::object();
  auto& members = object.get_ref<Json::object_t&>();
  // The cast reaches the vector beneath the ordered map, whose append does no key search. Nothing
  // here notices a repeated key, so the caller must rule it out or merge it later, as Builder
  // does.
  static_cast<Json::object_t::Container&>(members).emplace_back(std::move(key), std::move(value));
}

namespace {

// Lets Dump copy the tree only when some float may need rewriting; the scan stops at the first one
// found.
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
    // The bound lies just under the int64_t maximum of about 9.223e18, so the cast stays in range.
    // Larger whole numbers remain floats.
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
    // The replace handler keeps invalid UTF-8 from throwing. Other non-ASCII text is left as raw
    // bytes, which is why the loop below looks for the separators in their UTF-8 form.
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
      // The separators take three bytes, E2 80 A8 or E2 80 A9; this skips the last two and the
      // loop's own step the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The library's dump writes NaN and infinity as null without an error, so callers that must refuse
// them need this walk.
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
// it is built (copying, writing and reading values are recursive). Members are appended without
// a look-up and repeated keys resolved once per object, so a large object takes N log N time
// rather than the quadratic cost of inserting each key into the member list.
class Builder {
 public:
  explicit Builder(Json& root) : root_(root) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(Json::number_integer_t v) { return Put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) { return Put(v); }
  bool string(Json::string_t& v) { return Put(std::move(v)); }
  bool binary(Json::binary_t& v) { return Put(Json::binary(std::move(v))); }
  bool start_object(std::size_t /*size*/) {
    Enter();
    Put(Json::object());
    return true;
  }
  bool key(Json::string_t& k) {
    // One slot is enough for all depths: the value's event follows at once, and Put moves the key
    // into the parent before any nested key arrives.
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    // Merging waits for the object to close. Its children are closed by then, so no pointer in
    // open_ refers into the member list being rebuilt.
    MergeRepeatedKeys(*open_.back());
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) {
    Enter();
    Put(Json::array());
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& ex) {
    // DecodeError is not a library exception, so it passes the catch blocks in Parse and
    // ParseStream unchanged.
    throw DecodeError(ex.what());
  }

 private:
  void Enter() {
    // Runs before the new container is placed, so open_ counts those around it: the 1000th level
    // passes with 999 open, and the 1001st is refused.
    if (open_.size() >= kMaxDepth) {
      throw DecodeError(
          fmt::format("json: value nested deeper than {} levels", static_cast<int>(kMaxDepth)));
    }
  }

  // Places a value in the innermost open container (or as the root); a container stays open.
  bool Put(Json value) {
    // Must be read before the moves below, which leave the value null.
    bool container = value.is_structured();
    Json* placed = nullptr;
    if (open_.empty()) {
      root_ = std::move(value);
      placed = &root_;
    } else if (Json& parent = *open_.back(); parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      placed = &items.back();
    } else {
      AppendNewMember(parent, std::move(key_), std::move(value));
      placed =
          &static_cast<Json::object_t::Container&>(parent.get_ref<Json::object_t&>()).back().second;
    }
    // The pointer stays valid while the container is open, because new values go only to the
    // innermost one and the lists holding its ancestors do not grow meanwhile.
    if (container) open_.push_back(placed);
    return true;
  }

  // Up to this many members, repeated keys are looked for pair by pair, without a table.
  static constexpr std::size_t kSmallObject = 16;

  // A key given twice keeps its first place and takes its last value, as the standard reader
  // does.
  static void MergeRepeatedKeys(Json& object) {
    auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    if (members.size() < 2) return;
    // At most 120 comparisons for 16 members. If a repeat is found, control falls through to the
    // table, which does the merging.
    if (members.size() <= kSmallObject) {
      bool repeated = false;
      for (std::size_t i = 1; i < members.size() && !repeated; ++i) {
        for (std::size_t j = 0; j < i && !repeated; ++j)
          repeated = members[i].first == members[j].first;
      }
      if (!repeated) return;
    }
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(members.size());
    bool repeated = false;
    for (std::size_t i = 0; i < members.size(); ++i) {
      // The emplace stands left of the || so that it runs for each member even after a repeat was
      // seen. It keeps the first index of a key.
      repeated = !first.emplace(members[i].first, i).second || repeated;
    }
    if (!repeated) return;
    Json::object_t::Container merged;
    std::vector<std::size_t> place(members.size());
    // For a=1, b=2, a=3 the third member finds its first index 0 and overwrites that value, giving
    // a=3, b=2. The place list is needed because dropped repeats shift later members: in a, a, b
    // the last has index 2 but lands at 1.
    for (std::size_t i = 0; i < members.size(); ++i) {
      std::size_t at = first.at(members[i].first);
      if (at == i) {
        place[i] = merged.size();
        // The key is copied, not moved, since the table's views still point at its text for later
        // look-ups.
        merged.emplace_back(members[i].first, std::move(members[i].second));
      } else {
        merged[place[at]].second = std::move(members[i].second);
      }
    }
    members = std::move(merged);
  }

  Json& root_;
  std::vector<Json*> open_;
  std::string key_;
};

}  // namespace

Json Parse(std::string_view text) {
  Json result;
  try {
    Builder builder(result);
    Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    throw DecodeError(e.what());
  }
  return result;
}

Json ParseStream(std::istream& in) {
  Json result;
  try {
    Builder builder(result);
    // Without strict mode the parser does not demand the end of input after the value, as Parse
    // does.
    Json::sax_parse(in, &builder, nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const nlohmann::json::exception& e) {
    throw DecodeError(e.what());
  }
  return result;
}

namespace relaxed {

// Only texts are converted, and only in these spellings. Other kinds pass through, so the number 1
// is left for the normal read to reject.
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
    // Drops the fraction toward zero: 5.9 gives 5 and -5.9 gives -5.
    double d = std::trunc(v.get<double>());
    // As a double the upper literal rounds to 2^63, one past the int64_t maximum, hence >=; the
    // lower limit is exact, hence <. A clamped result must still pass the range check of the later
    // read.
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
  // from_chars takes no leading plus, so it is stepped over here; the test after the parse then
  // refuses "+-5".
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, out);
  if (s.empty() || ec == std::errc::invalid_argument || ptr != end ||
      (begin != s.data() && begin != end && *begin == '-')) {
    throw DecodeError("expected an integer");
  }
  // Tested after the shape of the text, so too many digits followed by a letter count as not an
  // integer rather than out of range.
  if (ec == std::errc::result_out_of_range) {
    throw DecodeError("expected an integer in range");
  }
  return out;
}

// Can return infinity or NaN for texts such as "inf"; UnmarshalRelaxed runs CheckFinite
// afterwards, which then throws.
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

// Replaces null list elements and map values. RelaxElement looks through references, so a null in
// a list of optional integers becomes 0, not an absent entry.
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

// Prefix "on field:", key "size" and a failed integer give "on field:size: expected an integer".
// List elements and map values pass an empty prefix and key, which keeps the inner text as it is
// until the enclosing field adds its own key.
void FailField(std::string_view prefix, std::string_view key, std::exception_ptr inner) {
  std::string text;
  try {
    // Rethrowing is the way to reach the message held by an exception_ptr.
    std::rethrow_exception(inner);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  std::string msg(prefix);
  msg += key;
  if (!msg.empty())
    msg = msg + ": " + text;
  else
    msg = text;
  throw DecodeError(msg);
}

void Fail(std::string_view message) { throw DecodeError(std::string(message)); }

}  // namespace relaxed

}  // namespace zandrel::json
