// Zip archives made at test time (plugin archives and the like), entries in the given order.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zandrel::tests::support {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;  // name, content

// Writes the archive to `path`; throws std::runtime_error when libarchive fails.
void WriteZip(const std::string& path, const ZipEntries& entries);

}  // namespace zandrel::tests::support
