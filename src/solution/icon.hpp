// The add-on's icon: the first file of the add-on folder, in name order, whose name without its
// extension is "icon" in any letter case, as a data URL. An add-on without an icon is valid.
#pragma once

#include <optional>
#include <string>

namespace zandrel::solution {

// "data:<media type>;base64, <content>", or empty text when there is no icon. Fails with
// "solution icon format <extension> is not supported" for an extension outside .png, .jpg,
// .jpeg, .jfif, .svg, .bmp and .ico (compared exactly).
std::string GetLocalIcon();
// The file GetLocalIcon reads, or nothing without an icon.
std::optional<std::string> GetLocalIconPath();

}  // namespace zandrel::solution
