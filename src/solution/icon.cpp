/*
 * Builds the icon's data URL on the first successful call and keeps the text for the rest of the
 * process. One mutex is held across the search, the read and the encoding, so threads that arrive
 * together wait for a single piece of work. A throw leaves the cache unset, and the next call
 * starts again from the folder search.
 */
#include "solution/icon.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "errors/errors.hpp"
#include "solution/folder.hpp"
#include "utils/files.hpp"
#include "utils/json_utils.hpp"

namespace zandrel::solution {

namespace {

std::mutex g_icon_mu;
// Unset means not worked out yet; an empty string is a finished answer, that there is no icon.
std::optional<std::string> g_icon;

const std::map<std::string, std::string, std::less<>>& MediaTypes() {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".png", "image/png"},    {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
      {".jfif", "image/jpeg"},  {".svg", "image/svg+xml"}, {".bmp", "image/bmp"},
      {".ico", "image/x-icon"},
  };
  return kTypes;
}

// Looks at the last path component only, so "addon.d/icon" gives "" and "addon.d/icon.min.png"
// gives ".png". Letter case is kept, so ".PNG" finds no media type.
std::string Extension(const std::string& path) {
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

}  // namespace

std::optional<std::string> GetLocalIconPath() {
  std::vector<std::string> found =
      utils::FindFilesInDirWithoutExtension(GetSolutionFolder(), "icon");
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::string GetLocalIcon() {
  std::lock_guard<std::mutex> lock(g_icon_mu);
  if (g_icon) return *g_icon;
  std::optional<std::string> found = GetLocalIconPath();
  if (!found) {
    g_icon = std::string();
    return *g_icon;
  }
  const std::string& file = *found;
  std::string extension = Extension(file);
  auto type = MediaTypes().find(extension);
  if (type == MediaTypes().end()) {
    // A plain error: the format is the vendor's choice, not a fault of this program.
    throw std::runtime_error(fmt::format("solution icon format {} is not supported", extension));
  }
  std::string content = utils::detail::ReadFileText(file);
  std::string value = fmt::format("data:{};base64, {}", type->second,
                                  crypto::Base64Encode(crypto::AsBytes(content)));
  // Stored last, once reading and encoding have both succeeded.
  g_icon = value;
  return value;
}

namespace detail {
void ResetIconCache() {
  std::lock_guard<std::mutex> lock(g_icon_mu);
  g_icon.reset();
}
}  // namespace detail

}  // namespace zandrel::solution
