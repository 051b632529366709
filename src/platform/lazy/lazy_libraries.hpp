// libcurl and libarchive, opened on first use. Their C API is defined by forwarders here
// (lazy_curl.cpp, lazy_archive.cpp), so callers use it as usual.
#pragma once

#include <string>

#include "errors/errors.hpp"
#include "platform/dl/lazy_library.hpp"

namespace zandrel::platform {

const LazyLibrary& Libcurl();
const LazyLibrary& Libarchive();

// The address of `symbol`; throws "unable to load <library>: <reason>" when it is missing.
template <typename F>
F Require(const LazyLibrary& library, const char* symbol) {
  std::string error;
  void* address = library.Find(symbol, &error);
  if (address == nullptr) throw errors::New(error);
  return reinterpret_cast<F>(address);
}

}  // namespace zandrel::platform
