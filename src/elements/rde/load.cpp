/*
 * Finds the document files under a folder and decodes them one at a time into the local document
 * types. ListDocumentFiles walks the tree with Walk and returns the paths in a fixed order. The
 * typed loaders go through ReadDocument, which puts the file's path into a decoding error.
 */
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "elements/rde/rde.hpp"
#include "errors/errors.hpp"
#include "utils/json_utils.hpp"

namespace zandrel::elements::rde {
namespace {

namespace fs = std::filesystem;

// Compares from the last dot on: "t.JSON" gives ".JSON" and matches ".json", while a name without
// a dot never matches.
bool HasExtension(const std::string& file_name, const std::string& extension) {
  size_t dot = file_name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = file_name.substr(dot);
  if (ext.size() != extension.size()) return false;
  return std::equal(ext.begin(), ext.end(), extension.begin(), [](char a, char b) {
    // tolower is undefined for negative values other than EOF, which a plain char can hold for
    // non-ASCII bytes, hence the casts.
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

void Walk(const fs::path& folder, const std::string& extension, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw errors::Newf("read folder {}: {}", folder.string(), ec.message());
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw errors::Newf("read folder {}: {}", folder.string(), ec.message());
    entries.push_back(*it);
  }
  // Directory iteration has no specified order, so sorting makes runs repeatable. Folders and
  // files sort together: a.json comes before the files of folder b, and those before c.json.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& entry : entries) {
    if (entry.is_directory(ec)) {
      Walk(entry.path(), extension, out);
    } else if (HasExtension(entry.path().filename().string(), extension)) {
      out.push_back(entry.path().string());
    }
  }
}

template <typename T>
T ReadDocument(const std::string& path) {
  T out{};
  try {
    utils::ParseJsonFile(path, out);
  } catch (const std::exception& e) {
    throw errors::Wrapf(e, "{}", path);
  }
  return out;
}

}  // namespace

std::vector<std::string> ListDocumentFiles(const std::string& folder,
                                           const std::string& extension) {
  std::vector<std::string> out;
  std::error_code ec;
  // A path that is missing or is not a folder gives an empty list; a folder that exists but cannot
  // be opened throws from Walk.
  if (!fs::is_directory(folder, ec)) return out;
  Walk(folder, extension, out);
  return out;
}

LocalInterface LoadInterfaceFile(const std::string& path) {
  return ReadDocument<LocalInterface>(path);
}
LocalEntityType LoadTypeFile(const std::string& path) {
  return ReadDocument<LocalEntityType>(path);
}
LocalInstance LoadInstanceFile(const std::string& path) {
  return ReadDocument<LocalInstance>(path);
}

std::string EntityTransactionKey(const std::string& name) {
  return std::string(kEntityUrnPrefix) + ":" + name;
}

}  // namespace zandrel::elements::rde
