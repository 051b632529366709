#include "platform/dl/lazy_library.hpp"

#include <dlfcn.h>

namespace zandrel::platform {

namespace {

std::string Reason(const char* fallback) {
  const char* reason = dlerror();
  return reason != nullptr ? reason : fallback;
}

}  // namespace

LazyLibrary::LazyLibrary(std::string name, const char* soname) : name_(std::move(name)) {
  // Never closed: handles and callbacks of the library may be in use until the process ends.
  handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) error_ = "unable to load " + name_ + ": " + Reason(soname);
}

void* LazyLibrary::Find(const char* symbol, std::string* error) const {
  if (handle_ == nullptr) {
    if (error != nullptr) *error = error_;
    return nullptr;
  }
  dlerror();
  void* address = dlsym(handle_, symbol);
  if (address == nullptr && error != nullptr) {
    *error = "unable to load " + name_ + ": " + Reason(symbol);
  }
  return address;
}

}  // namespace zandrel::platform
