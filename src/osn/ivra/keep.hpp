// Records of the server's Ivra documents keep the members they do not model, so a document
// that is read, changed and written back loses nothing the server sent. A record opts in with a
// member `json::Json unknown_members`; it is then read and written through the adapter below,
// which is the ordinary record binding plus those members.
//
// List classes (a class deriving from std::vector<E> that names `ListElementType = E`) are bound
// as JSON arrays, so they can carry operations of their own.
#pragma once

#include <concepts>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json/binding.hpp"

namespace zandrel::osn::ivra {

template <typename T>
concept KeepsUnknownMembers = json::Record<T> && requires(T& t) {
  { t.unknown_members } -> std::same_as<json::Json&>;
};

template <typename T>
concept ListClass = requires {
  typename T::ListElementType;
}
&&std::derived_from<T, std::vector<typename T::ListElementType>> &&
    !std::same_as<T, std::vector<typename T::ListElementType>>;

namespace detail {

// Every JSON key a record's fields (inline records included) answer to.
template <json::Record T>
void CollectKeys(std::vector<std::string_view>& keys) {
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              using M = std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>;
              if (field.flags & json::kInline) {
                if constexpr (json::Record<M>) CollectKeys<M>(keys);
                return;
              }
              keys.push_back(field.key);
            }(),
            ...);
      },
      T::JsonFields());
}

// Whether `key` reaches a field of T (the reader matches keys without regard to letter case).
template <json::Record T>
bool IsKnownKey(std::string_view key) {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    CollectKeys<T>(out);
    return out;
  }();
  for (std::string_view k : keys) {
    if (json::detail::KeyEqualFold(k, key)) return true;
  }
  return false;
}

}  // namespace detail
}  // namespace zandrel::osn::ivra

namespace zandrel::json {

template <typename T>
requires osn::ivra::KeepsUnknownMembers<T>
struct Adapter<T> {
  static constexpr Kind kKind = Kind::kOther;

  static Json Write(const T& v) {
    Json out = Json::object();
    WriteFields(v, out);
    if (v.unknown_members.is_object()) {
      for (auto it = v.unknown_members.begin(); it != v.unknown_members.end(); ++it) {
        if (out.contains(it.key()) || osn::ivra::detail::IsKnownKey<T>(it.key())) continue;
        out[it.key()] = it.value();
      }
    }
    return out;
  }

  static void Read(const Json& j, T& out) {
    if (j.is_null()) return;  // as for records: null leaves the value unchanged
    if (!j.is_object()) detail::Mismatch(j, "object", "");
    detail::ReadRecord(j, out, "");
    out.unknown_members = Json::object();
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!osn::ivra::detail::IsKnownKey<T>(it.key())) out.unknown_members[it.key()] = it.value();
    }
  }

  static bool IsEmpty(const T&) { return false; }
};

template <typename T>
requires osn::ivra::ListClass<T>
struct Adapter<T> {
  static constexpr Kind kKind = Kind::kOther;

  static Json Write(const T& v) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(ToJson(e));
    return out;
  }

  static void Read(const Json& j, T& out) {
    if (j.is_null()) {
      out.clear();
      return;
    }
    if (!j.is_array()) detail::Mismatch(j, "array", "");
    T result;
    result.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) ReadValue(j[i], result[i], "");
    out = std::move(result);
  }

  static bool IsEmpty(const T& v) { return v.empty(); }
};

}  // namespace zandrel::json
