// The add-on's end-user licence text (EULA.txt, or eula.txt), read once per process.
#pragma once

#include <string>

namespace zandrel::solution {

// The text (empty for an empty file); the folder's error, or the read error wrapped.
std::string GetLocalEULA();
// The file GetLocalEULA reads.
std::string GetLocalEULAPath();

}  // namespace zandrel::solution
