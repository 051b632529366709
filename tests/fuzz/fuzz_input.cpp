/*
 * Puts fuzz input on disk for readers that take a path: the first call makes a folder for the
 * process, and each call overwrites the named file there and returns its path.
 */
#include "fuzz_input.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zandrel::fuzz {

std::string WriteScratchFile(std::string_view name, std::string_view content) {
  static const std::filesystem::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; the pid keeps harnesses running side by side
    // apart.
    std::filesystem::path d = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                              ("zandrel-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    // Removed when the process ends normally; a crash leaves it for inspection.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return d;
  }();
  std::filesystem::path path = dir / std::string(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes, so the check below also catches a late write error.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path.string();
}

}  // namespace zandrel::fuzz
