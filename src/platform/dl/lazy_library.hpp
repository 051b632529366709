// A shared library opened with dlopen the first time one of its functions is needed, for libraries
// that most runs of the program never use: linking them would make every start pay for loading
// and initialising them.
#pragma once

#include <string>

namespace zandrel::platform {

class LazyLibrary {
 public:
  // Opens `soname` (e.g. "libcurl.so.4"); `name` is the library's name in messages ("libcurl").
  // A library that cannot be opened is remembered with the loader's reason.
  LazyLibrary(std::string name, const char* soname);
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  bool Loaded() const { return handle_ != nullptr; }
  // "unable to load <name>: <reason>"; empty when the library is loaded.
  const std::string& Error() const { return error_; }

  // The address of `symbol`, or null when the library or the symbol is missing; then `error`
  // (when given) receives "unable to load <name>: <reason>".
  void* Find(const char* symbol, std::string* error = nullptr) const;
  template <typename F>
  F Find(const char* symbol, std::string* error = nullptr) const {
    return reinterpret_cast<F>(Find(symbol, error));
  }

 private:
  std::string name_;
  void* handle_ = nullptr;
  std::string error_;
};

// libdw, whose functions lazy_dw.cpp forwards.
const LazyLibrary& Libdw();

}  // namespace zandrel::platform
