// The type namespaces whose entity type this run created or removed (or tried to), oldest
// first. A namespace's rights come and go with its type, so what this run listed of them
// before such a change is out of date; the rest of the rights catalogue is not.
#pragma once

#include <string>
#include <vector>

#include "osn/run_cache.hpp"

namespace zandrel::osn {

namespace detail {
// No type namespace is empty: the key cannot meet a namespace's listed versions.
inline constexpr const char* kChangedNamespacesKey = "";
}  // namespace detail

inline std::vector<std::string> ChangedTypeNamespaces(const RunCache& cache) {
  auto kept = cache.Find<std::vector<std::string>>(RunCache::Area::kEntityTypes,
                                                   detail::kChangedNamespacesKey);
  return kept ? *kept : std::vector<std::string>();
}

inline void NoteTypeNamespaceChanged(RunCache& cache, const std::string& type_namespace) {
  std::vector<std::string> changed = ChangedTypeNamespaces(cache);
  changed.push_back(type_namespace);
  cache.Keep(RunCache::Area::kEntityTypes, detail::kChangedNamespacesKey, std::move(changed));
}

}  // namespace zandrel::osn
