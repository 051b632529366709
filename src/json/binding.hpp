// The JSON binding layer: every record the tool stores, sends or reads declares its fields once,
//
//   struct Session {
//     std::string id;
//     std::optional<std::string> user;
//     std::vector<Role> roles;
//     static constexpr auto JsonFields() {
//       return std::make_tuple(json::F("id", &Session::id),
//                              json::F("user", &Session::user, json::kOmitEmpty),
//                              json::F("roles", &Session::roles));
//     }
//   };
//
// and is then written with ToJson/Marshal and read with FromJson/Unmarshal/UnmarshalRelaxed.
//
// Reading matches object keys to fields exactly first, then without regard to letter case, and
// ignores unknown keys. Fields absent from the object keep their value; null resets references,
// lists, maps and generic values and leaves other kinds unchanged. Writing follows declaration
// order; kOmitEmpty leaves out false, 0, "", empty lists and maps, and absent references; an
// absent reference is otherwise written as null. Generic values (Json) are written with their
// object keys sorted, as maps are.
//
// Types that are not records plug in through json::Adapter<T> (see time.hpp for an example).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zandrel::json {

using Json = nlohmann::ordered_json;

// A value did not fit the record it was read into, or the text was not JSON.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value cannot be written as JSON (NaN, infinity).
class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Field flags.
inline constexpr unsigned kOmitEmpty = 1u;    // left out when empty
inline constexpr unsigned kNullIfEmpty = 2u;  // an empty list or map is written as null
inline constexpr unsigned kInline = 4u;       // a record whose fields sit in the parent object
inline constexpr unsigned kWriteOnly = 8u;    // never read back from JSON
inline constexpr unsigned kReadOnly = 16u;    // never written

template <typename Owner, typename Member>
struct Field {
  std::string_view key;
  Member Owner::*member;
  unsigned flags = 0;
  // Key used by MapDecode with a tag name other than "json"; empty means the JSON key.
  std::string_view map_key = {};
};

template <typename Owner, typename Member>
constexpr Field<Owner, Member> F(std::string_view key, Member Owner::*member, unsigned flags = 0,
                                 std::string_view map_key = {}) {
  return Field<Owner, Member>{key, member, flags, map_key};
}

template <typename T>
concept Record = requires {
  T::JsonFields();
};

// Kinds as the relaxed reader sees them.
enum class Kind { kBool, kInt, kSizedInt, kFloat, kText, kList, kMap, kRecord, kOther };

// Customization point for types that are neither records nor standard containers:
//   template <> struct Adapter<MyType> {
//     static Json Write(const MyType&);
//     static void Read(const Json&, MyType&);   // throws DecodeError
//     static bool IsEmpty(const MyType&);
//     static constexpr Kind kKind = Kind::kText;
//   };
template <typename T>
struct Adapter;

template <typename T>
concept Adapted = requires {
  Adapter<T>::kKind;
};

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsUniquePtr : std::false_type {};
template <typename T>
struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsArray : std::false_type {};
template <typename T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <typename V, typename H, typename E, typename A>
struct IsStringMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <typename T>
inline constexpr bool kIsReference =
    IsOptional<T>::value || IsSharedPtr<T>::value || IsUniquePtr<T>::value;

// "Plain integer" is the platform word: int. Every other integer, int64_t (long here) included,
// is sized or unsigned.
template <typename T>
inline constexpr bool kIsPlainInt = std::is_same_v<T, int>;
template <typename T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

std::string TypeName(const Json& j);
bool KeyEqualFold(std::string_view a, std::string_view b);
[[noreturn]] void Mismatch(const Json& j, std::string_view want, std::string_view path);

inline std::string Join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string r(path);
  r += '.';
  r += key;
  return r;
}

}  // namespace detail

namespace detail {
// The referred-to type of a reference, or T itself.
template <typename T>
struct Deref {
  using type = T;
};
template <typename T>
struct Deref<std::optional<T>> {
  using type = typename Deref<T>::type;
};
template <typename T>
struct Deref<std::shared_ptr<T>> {
  using type = typename Deref<T>::type;
};
template <typename T>
struct Deref<std::unique_ptr<T>> {
  using type = typename Deref<T>::type;
};
}  // namespace detail

template <typename T>
using DerefT = typename detail::Deref<std::remove_cv_t<T>>::type;

// --- Kind -----------------------------------------------------------------------------------

template <typename T>
constexpr Kind KindOf() {
  using U = std::remove_cv_t<T>;
  if constexpr (Adapted<U>) {
    return Adapter<U>::kKind;
  } else if constexpr (detail::kIsReference<U>) {
    return KindOf<typename detail::Deref<U>::type>();
  } else if constexpr (std::is_same_v<U, bool>) {
    return Kind::kBool;
  } else if constexpr (detail::kIsPlainInt<U>) {
    return Kind::kInt;
  } else if constexpr (detail::kIsInteger<U>) {
    return Kind::kSizedInt;
  } else if constexpr (std::is_floating_point_v<U>) {
    return Kind::kFloat;
  } else if constexpr (std::is_same_v<U, std::string>) {
    return Kind::kText;
  } else if constexpr (detail::IsVector<U>::value || detail::IsArray<U>::value) {
    return Kind::kList;
  } else if constexpr (detail::IsStringMap<U>::value) {
    return Kind::kMap;
  } else if constexpr (Record<U>) {
    return Kind::kRecord;
  } else {
    return Kind::kOther;
  }
}

template <typename T>
constexpr Kind ValueKind() {
  return KindOf<DerefT<T>>();
}

// --- Emptiness ------------------------------------------------------------------------------

template <typename T>
bool IsEmpty(const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (Adapted<U>) {
    return Adapter<U>::IsEmpty(v);
  } else if constexpr (detail::IsOptional<U>::value) {
    return !v.has_value();
  } else if constexpr (detail::IsSharedPtr<U>::value || detail::IsUniquePtr<U>::value) {
    return v == nullptr;
  } else if constexpr (std::is_same_v<U, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<U>) {
    return v == 0;
  } else if constexpr (std::is_same_v<U, std::string>) {
    return v.empty();
  } else if constexpr (detail::IsVector<U>::value || detail::IsStringMap<U>::value) {
    return v.empty();
  } else if constexpr (detail::IsArray<U>::value) {
    return std::tuple_size_v<U> == 0;
  } else if constexpr (std::is_same_v<U, Json>) {
    return v.is_null();
  } else {
    return false;  // records are never empty
  }
}

// --- Writing --------------------------------------------------------------------------------

// A copy of a generic value with every object's keys in sorted order.
Json SortedKeys(const Json& j);

// Appends a member to `object` (null becomes an empty object) without looking for one of the
// same key: an object keeps its members in a list, where each look-up costs linear time, so
// objects built from keys known to be distinct (those of a map) are built with this.
void AppendNewMember(Json& object, std::string key, Json value);

template <typename T>
Json ToJson(const T& v);

template <Record T>
void WriteFields(const T& v, Json& out) {
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const auto& value = v.*(field.member);
              if (field.flags & kReadOnly) return;
              if (field.flags & kInline) {
                using M = std::remove_cvref_t<decltype(value)>;
                if constexpr (Record<M>) WriteFields(value, out);
                return;
              }
              if ((field.flags & kOmitEmpty) && IsEmpty(value)) return;
              if ((field.flags & kNullIfEmpty) && IsEmpty(value)) {
                out[std::string(field.key)] = nullptr;
                return;
              }
              out[std::string(field.key)] = ToJson(value);
            }(),
            ...);
      },
      T::JsonFields());
}

template <typename T>
Json ToJson(const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (Adapted<U>) {
    return Adapter<U>::Write(v);
  } else if constexpr (detail::IsOptional<U>::value) {
    return v.has_value() ? ToJson(*v) : Json(nullptr);
  } else if constexpr (detail::IsSharedPtr<U>::value || detail::IsUniquePtr<U>::value) {
    return v ? ToJson(*v) : Json(nullptr);
  } else if constexpr (std::is_same_v<U, bool>) {
    return Json(v);
  } else if constexpr (detail::kIsInteger<U>) {
    return Json(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    if (!std::isfinite(v)) throw EncodeError("json: unsupported value: " + std::to_string(v));
    return Json(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, std::string>) {
    return Json(v);
  } else if constexpr (std::is_convertible_v<U, std::string_view>) {
    return Json(std::string(std::string_view(v)));
  } else if constexpr (detail::IsVector<U>::value || detail::IsArray<U>::value) {
    Json arr = Json::array();
    for (const auto& e : v) arr.push_back(ToJson(e));
    return arr;
  } else if constexpr (detail::IsStringMap<U>::value) {
    // Maps are written with sorted keys.
    std::map<std::string, const typename U::mapped_type*> sorted;
    for (const auto& [k, e] : v) sorted.emplace(k, &e);
    Json obj = Json::object();
    for (const auto& [k, e] : sorted) AppendNewMember(obj, k, ToJson(*e));
    return obj;
  } else if constexpr (std::is_same_v<U, Json>) {
    return SortedKeys(v);
  } else if constexpr (std::is_same_v<U, nlohmann::json>) {
    return SortedKeys(Json::parse(v.dump()));
  } else if constexpr (Record<U>) {
    Json obj = Json::object();
    WriteFields(v, obj);
    return obj;
  } else {
    static_assert(sizeof(U) == 0, "type has no JSON binding");
  }
}

// Compact text, escaped as the server and our other tools expect: "<", ">" and "&" and the
// line and paragraph separators are written as \u escapes; invalid UTF-8 becomes U+FFFD.
std::string Dump(const Json& j, int indent = -1);

template <typename T>
std::string Marshal(const T& v, int indent = -1) {
  return Dump(ToJson(v), indent);
}

// --- Reading --------------------------------------------------------------------------------

template <typename T>
void ReadValue(const Json& j, T& out, std::string_view path);

namespace detail {

template <Record T>
bool ReadField(const Json& value, std::string_view key, bool fold, T& out, std::string_view path);

// Assigns `value` to the field of `out` named `key`; true when a field took it.
template <Record T>
bool ReadField(const Json& value, std::string_view key, bool fold, T& out, std::string_view path) {
  bool done = false;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              if (done) return;
              auto& member = out.*(field.member);
              using M = std::remove_cvref_t<decltype(member)>;
              if (field.flags & kInline) {
                if constexpr (Record<M>) done = ReadField(value, key, fold, member, path);
                return;
              }
              bool match = fold ? KeyEqualFold(field.key, key) : field.key == key;
              if (!match) return;
              done = true;
              if (field.flags & kWriteOnly) return;
              ReadValue(value, member, Join(path, field.key));
            }(),
            ...);
      },
      T::JsonFields());
  return done;
}

template <Record T>
void ReadRecord(const Json& j, T& out, std::string_view path) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!ReadField(it.value(), it.key(), false, out, path)) {
      ReadField(it.value(), it.key(), true, out, path);
    }
  }
}

template <typename I>
void ReadInteger(const Json& j, I& out, std::string_view path) {
  if (j.is_number_integer() || j.is_number_unsigned()) {
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) Mismatch(j, "integer", path);
      out = static_cast<I>(u);
      return;
    }
    auto s = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (s < 0 || static_cast<uint64_t>(s) > std::numeric_limits<I>::max()) {
        Mismatch(j, "unsigned integer", path);
      }
    } else {
      if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
          s > static_cast<int64_t>(std::numeric_limits<I>::max())) {
        Mismatch(j, "integer", path);
      }
    }
    out = static_cast<I>(s);
    return;
  }
  Mismatch(j, "integer", path);
}

}  // namespace detail

template <typename T>
void ReadValue(const Json& j, T& out, std::string_view path) {
  using U = std::remove_cv_t<T>;
  if constexpr (Adapted<U>) {
    Adapter<U>::Read(j, out);
  } else if constexpr (detail::IsOptional<U>::value) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    if (!out.has_value()) out.emplace();
    ReadValue(j, *out, path);
  } else if constexpr (detail::IsSharedPtr<U>::value) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    if (!out) out = std::make_shared<typename U::element_type>();
    ReadValue(j, *out, path);
  } else if constexpr (detail::IsUniquePtr<U>::value) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    if (!out) out = std::make_unique<typename U::element_type>();
    ReadValue(j, *out, path);
  } else if constexpr (std::is_same_v<U, Json>) {
    out = j;
  } else if constexpr (std::is_same_v<U, nlohmann::json>) {
    out = nlohmann::json::parse(j.dump());
  } else if (j.is_null()) {
    // null leaves plain values unchanged and empties containers.
    if constexpr (detail::IsVector<U>::value || detail::IsStringMap<U>::value) out.clear();
  } else if constexpr (std::is_same_v<U, bool>) {
    if (!j.is_boolean()) detail::Mismatch(j, "bool", path);
    out = j.get<bool>();
  } else if constexpr (detail::kIsInteger<U>) {
    detail::ReadInteger(j, out, path);
  } else if constexpr (std::is_floating_point_v<U>) {
    if (!j.is_number()) detail::Mismatch(j, "number", path);
    out = j.get<double>();
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (!j.is_string()) detail::Mismatch(j, "string", path);
    out = j.get<std::string>();
  } else if constexpr (detail::IsVector<U>::value) {
    if (!j.is_array()) detail::Mismatch(j, "array", path);
    U result;
    result.resize(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      ReadValue(j[i], result[i], path);
    }
    out = std::move(result);
  } else if constexpr (detail::IsArray<U>::value) {
    if (!j.is_array()) detail::Mismatch(j, "array", path);
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i < j.size()) {
        ReadValue(j[i], out[i], path);
      } else {
        out[i] = typename U::value_type{};
      }
    }
  } else if constexpr (detail::IsStringMap<U>::value) {
    if (!j.is_object()) detail::Mismatch(j, "object", path);
    U result;
    for (auto it = j.begin(); it != j.end(); ++it) {
      ReadValue(it.value(), result[it.key()], detail::Join(path, it.key()));
    }
    out = std::move(result);
  } else if constexpr (Record<U>) {
    if (!j.is_object()) detail::Mismatch(j, "object", path);
    detail::ReadRecord(j, out, path);
  } else {
    static_assert(sizeof(U) == 0, "type has no JSON binding");
  }
}

template <typename T>
void FromJson(const Json& j, T& out) {
  ReadValue(j, out, "");
}

template <typename T>
T FromJson(const Json& j) {
  T out{};
  ReadValue(j, out, "");
  return out;
}

// Throws EncodeError when the value holds NaN or an infinity.
void CheckFinite(const Json& j);

// The deepest nesting of objects and lists that the readers below accept.
inline constexpr std::size_t kMaxDepth = 1000;

// Parses JSON text; DecodeError on malformed text, trailing data or nesting deeper than
// kMaxDepth.
Json Parse(std::string_view text);
// Reads one JSON value from `in`, leaving what follows it unread; errors as Parse.
Json ParseStream(std::istream& in);

template <typename T>
void Unmarshal(std::string_view text, T& out) {
  FromJson(Parse(text), out);
}

// --- Relaxed reading ------------------------------------------------------------------------
//
// Element property templates give texts ("true", "5", "1.5") where a record wants booleans and
// numbers. The relaxed reader converts the parsed object by the target record's field kinds and
// then reads it normally.

namespace relaxed {
// The simple conversions; each throws on failure.
Json ToBool(const Json& v);
Json ToInt(const Json& v);
Json ToFloat(const Json& v);
Json ToText(const Json& v);
Json Zero(Kind kind);
// Error helpers that keep the texts callers match on.
[[noreturn]] void FailField(std::string_view prefix, std::string_view key,
                            std::exception_ptr inner);
[[noreturn]] void Fail(std::string_view message);
}  // namespace relaxed

template <Record T>
void RelaxRecord(Json& obj);

// Converts one element of a list or one value of a map.
template <typename E>
void RelaxElement(Json& v) {
  constexpr Kind kind = ValueKind<E>();
  if constexpr (kind == Kind::kBool || kind == Kind::kInt || kind == Kind::kFloat ||
                kind == Kind::kText) {
    if (v.is_null()) {
      v = relaxed::Zero(kind);
      return;
    }
    try {
      if constexpr (kind == Kind::kBool) v = relaxed::ToBool(v);
      if constexpr (kind == Kind::kInt) v = relaxed::ToInt(v);
      if constexpr (kind == Kind::kFloat) v = relaxed::ToFloat(v);
      if constexpr (kind == Kind::kText) v = relaxed::ToText(v);
    } catch (...) {
      relaxed::FailField("", "", std::current_exception());
    }
  } else if constexpr (kind == Kind::kRecord) {
    if (!v.is_object()) relaxed::Fail("data element is not an object");
    RelaxRecord<DerefT<E>>(v);
  }
}

template <typename M>
void RelaxMember(Json& obj, std::string_view key_view) {
  std::string key(key_view);
  if (key.empty() || !obj.contains(key) || obj[key].is_null()) return;
  Json& v = obj[key];
  using D = DerefT<M>;
  constexpr Kind kind = KindOf<D>();
  if constexpr (kind == Kind::kBool || kind == Kind::kInt || kind == Kind::kFloat ||
                kind == Kind::kText) {
    try {
      if constexpr (kind == Kind::kBool) v = relaxed::ToBool(v);
      if constexpr (kind == Kind::kInt) v = relaxed::ToInt(v);
      if constexpr (kind == Kind::kFloat) v = relaxed::ToFloat(v);
      if constexpr (kind == Kind::kText) v = relaxed::ToText(v);
    } catch (...) {
      relaxed::FailField("on field:", key, std::current_exception());
    }
  } else if constexpr (kind == Kind::kList) {
    try {
      if (!v.is_array()) relaxed::Fail("data element is not an array");
      for (auto& e : v) RelaxElement<typename D::value_type>(e);
    } catch (...) {
      relaxed::FailField("on field: ", key, std::current_exception());
    }
  } else if constexpr (kind == Kind::kMap) {
    try {
      if (!v.is_object()) relaxed::Fail("data element is not a map");
      for (auto it = v.begin(); it != v.end(); ++it) {
        RelaxElement<typename D::mapped_type>(it.value());
      }
    } catch (...) {
      relaxed::FailField("on field: ", key, std::current_exception());
    }
  } else if constexpr (kind == Kind::kRecord) {
    if (v.is_object()) RelaxRecord<D>(v);
  }
}

template <Record T>
void RelaxRecord(Json& obj) {
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              using M = std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>;
              if (field.flags & kInline) {
                if constexpr (Record<M>) RelaxRecord<M>(obj);
                return;
              }
              RelaxMember<M>(obj, field.key);
            }(),
            ...);
      },
      T::JsonFields());
}

// Reads `text` into `out` after converting texts to the booleans and numbers the record wants.
// Errors: the parser's for text that is not a JSON object; "on field:<key>" / "on field: <key>"
// wrapping a conversion failure; DecodeError from the final read.
template <Record T>
void UnmarshalRelaxed(std::string_view text, T& out) {
  Json obj = Parse(text);
  if (!obj.is_object()) detail::Mismatch(obj, "object", "");
  RelaxRecord<T>(obj);
  // NaN and infinity cannot be written as JSON, so they fail here as re-encoding would.
  CheckFinite(obj);
  FromJson(obj, out);
}

// --- Record to generic map ------------------------------------------------------------------
//
// Turns a record into a generic JSON value keyed by its field keys, with empty values kept (no
// omission), absent references as null, and inline records flattened. Object keys are sorted.

template <typename T>
Json MapDecode(const T& v, std::string_view tag = "map");

template <Record T>
void MapDecodeFields(const T& v, std::string_view tag, std::map<std::string, Json>& out) {
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const auto& value = v.*(field.member);
              using M = std::remove_cvref_t<decltype(value)>;
              if (field.flags & kInline) {
                if constexpr (Record<M>) MapDecodeFields(value, tag, out);
                return;
              }
              std::string_view key = field.key;
              if (tag != "json" && !field.map_key.empty()) key = field.map_key;
              // A field keyed "-" stays out of the map.
              if (key == "-") return;
              out[std::string(key)] = MapDecode(value, tag);
            }(),
            ...);
      },
      T::JsonFields());
}

template <typename T>
Json MapDecode(const T& v, std::string_view tag) {
  using U = std::remove_cv_t<T>;
  if constexpr (detail::IsOptional<U>::value) {
    return v.has_value() ? MapDecode(*v, tag) : Json(nullptr);
  } else if constexpr (detail::IsSharedPtr<U>::value || detail::IsUniquePtr<U>::value) {
    return v ? MapDecode(*v, tag) : Json(nullptr);
  } else if constexpr (Adapted<U>) {
    return Adapter<U>::Write(v);
  } else if constexpr (detail::IsVector<U>::value || detail::IsArray<U>::value) {
    Json arr = Json::array();
    for (const auto& e : v) arr.push_back(MapDecode(e, tag));
    return arr;
  } else if constexpr (detail::IsStringMap<U>::value) {
    std::map<std::string, Json> sorted;
    for (const auto& [k, e] : v) sorted[k] = MapDecode(e, tag);
    Json obj = Json::object();
    for (auto& [k, e] : sorted) AppendNewMember(obj, k, std::move(e));
    return obj;
  } else if constexpr (Record<U>) {
    std::map<std::string, Json> fields;
    MapDecodeFields(v, tag, fields);
    Json obj = Json::object();
    for (auto& [k, e] : fields) AppendNewMember(obj, k, std::move(e));
    return obj;
  } else {
    return ToJson(v);
  }
}

}  // namespace zandrel::json
