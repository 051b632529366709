// Generic list helpers. None changes its input (ShuffleSlice, in random.hpp, is the exception);
// results are new lists or maps. The *Ptr forms hand the function a reference to the element in
// place, and FilterSlicePtr/FindInSlicePtr return pointers into the input list.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "utils/text.hpp"

namespace zandrel::utils {

// Element i of the result is fn(input element i).
template <typename T, typename F>
auto MapSlice(const std::vector<T>& list, F fn) {
  using R = std::decay_t<std::invoke_result_t<F&, const T&>>;
  std::vector<R> out;
  out.reserve(list.size());
  for (const T& e : list) out.push_back(std::invoke(fn, e));
  return out;
}

// As MapSlice, with fn given the element in place (it may change it).
template <typename T, typename F>
auto MapSlicePtr(std::vector<T>& list, F fn) {
  using R = std::decay_t<std::invoke_result_t<F&, T&>>;
  std::vector<R> out;
  out.reserve(list.size());
  for (T& e : list) out.push_back(std::invoke(fn, e));
  return out;
}

// A map from key(element) to element; a later element with the same key replaces an earlier one.
template <typename T, typename F>
auto SliceToMap(const std::vector<T>& list, F key) {
  using K = std::decay_t<std::invoke_result_t<F&, const T&>>;
  std::unordered_map<K, T> out;
  out.reserve(list.size());
  for (const T& e : list) out.insert_or_assign(std::invoke(key, e), e);
  return out;
}

// The elements for which pred holds, in order.
template <typename T, typename P>
std::vector<T> FilterSlice(const std::vector<T>& list, P pred) {
  std::vector<T> out;
  for (const T& e : list) {
    if (std::invoke(pred, e)) out.push_back(e);
  }
  return out;
}

// Pointers to the elements in place for which pred holds, in order (empty when none).
template <typename T, typename P>
std::vector<T*> FilterSlicePtr(std::vector<T>& list, P pred) {
  std::vector<T*> out;
  for (T& e : list) {
    if (std::invoke(pred, e)) out.push_back(&e);
  }
  return out;
}
template <typename T, typename P>
std::vector<const T*> FilterSlicePtr(const std::vector<T>& list, P pred) {
  std::vector<const T*> out;
  for (const T& e : list) {
    if (std::invoke(pred, e)) out.push_back(&e);
  }
  return out;
}

// The first element for which pred holds, or an empty T.
template <typename T, typename P>
T FindInSlice(const std::vector<T>& list, P pred) {
  for (const T& e : list) {
    if (std::invoke(pred, e)) return e;
  }
  return T{};
}

// A pointer to the first element in place for which pred holds, or null.
template <typename T, typename P>
T* FindInSlicePtr(std::vector<T>& list, P pred) {
  for (T& e : list) {
    if (std::invoke(pred, e)) return &e;
  }
  return nullptr;
}
template <typename T, typename P>
const T* FindInSlicePtr(const std::vector<T>& list, P pred) {
  for (const T& e : list) {
    if (std::invoke(pred, e)) return &e;
  }
  return nullptr;
}

// Whether pred holds for any element.
template <typename T, typename P>
bool ContainsInSlicePtr(const std::vector<T>& list, P pred) {
  return FindInSlicePtr(list, std::move(pred)) != nullptr;
}

// A new list with the elements in reverse order.
template <typename T>
std::vector<T> ReverseSlice(const std::vector<T>& list) {
  return std::vector<T>(list.rbegin(), list.rend());
}

// Whether `text` equals an element exactly.
inline bool StringInSlice(std::string_view text, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}
inline bool StringArrayContains(std::string_view text, const std::vector<std::string>& list) {
  return StringInSlice(text, list);
}

// Whether `text` equals an element under simple Unicode case folding.
inline bool StringArrayContainsIgnoreCase(std::string_view text,
                                          const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& e) { return EqualFold(text, e); });
}

inline bool IntInSlice(int value, const std::vector<int>& list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A shallow copy of a record: references inside (shared pointers) stay shared.
template <typename T>
T ShadowCloneStruct(const T& record) {
  return record;
}

}  // namespace zandrel::utils
