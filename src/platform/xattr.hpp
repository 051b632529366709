// Names of a file's extended attributes. The lister is replaceable, since no Linux file system
// lets a test attach every name another system uses.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zandrel::platform {

using AttributeLister = std::function<std::vector<std::string>(const std::string& path)>;

// The names on `path` (links followed) through the installed lister; a file system without
// extended attributes gives none. Other failures throw errors::ZandrelError naming the path.
std::vector<std::string> ListExtendedAttributes(const std::string& path);

// The system's lister (listxattr).
std::vector<std::string> SystemAttributeLister(const std::string& path);

// Installs a lister (tests); an empty function restores the system's. Returns the previous one.
AttributeLister SetAttributeLister(AttributeLister lister);

}  // namespace zandrel::platform
