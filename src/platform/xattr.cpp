/*
 * Reads the names of a file's extended attributes through a process-wide lister that can be
 * swapped. One mutex guards the lister, and listxattr is used while none is installed. A
 * replacement takes effect from the next call; a call under way finishes with the copy it took.
 */
#include "platform/xattr.hpp"

#include <errno.h>
#include <sys/xattr.h>

#include <mutex>
#include <system_error>

#include "errors/errors.hpp"

namespace zandrel::platform {

namespace {

std::mutex g_mu;
AttributeLister& Installed() {
  static AttributeLister lister;
  return lister;
}

}  // namespace

std::vector<std::string> SystemAttributeLister(const std::string& path) {
  std::string buffer;
  for (;;) {
    ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    if (size >= 0) {
      buffer.resize(static_cast<size_t>(size));
      // With a zero size listxattr would report the length again instead of filling the buffer, so
      // an empty list skips the second call.
      size = size == 0 ? 0 : ::listxattr(path.c_str(), buffer.data(), buffer.size());
    }
    if (size < 0) {
      int e = errno;
      if (e == ENOTSUP) return {};
      if (e == ERANGE) continue;  // the list grew between the two calls
      throw errors::Newf("listxattr {}: {}", path,
                         std::error_code(e, std::generic_category()).message());
    }
    buffer.resize(static_cast<size_t>(size));
    break;
  }
  std::vector<std::string> names;
  size_t start = 0;
  // Each name ends in a NUL: user.a and user.b take 14 bytes, start goes 0, 7, 14, and two names
  // are stored.
  while (start < buffer.size()) {
    size_t end = buffer.find('\0', start);
    if (end == std::string::npos) end = buffer.size();
    if (end > start) names.push_back(buffer.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::vector<std::string> ListExtendedAttributes(const std::string& path) {
  AttributeLister lister;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Copied so that the lister runs without the lock and may itself call SetAttributeLister.
    lister = Installed();
  }
  return lister ? lister(path) : SystemAttributeLister(path);
}

AttributeLister SetAttributeLister(AttributeLister lister) {
  std::lock_guard<std::mutex> lock(g_mu);
  AttributeLister previous = std::move(Installed());
  Installed() = std::move(lister);
  return previous;
}

}  // namespace zandrel::platform
