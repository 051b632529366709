// Helpers shared by the fuzz harnesses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zandrel::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// A file of this process holding `content` (rewritten on each call), for readers that take a
// path.
std::string WriteScratchFile(std::string_view name, std::string_view content);

}  // namespace zandrel::fuzz
