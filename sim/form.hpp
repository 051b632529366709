// Form-encoded bodies (application/x-www-form-urlencoded).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace zandrel::sim {

std::string PercentDecode(std::string_view text, bool plus_is_space = true);
// Key to first value.
std::map<std::string, std::string> ParseForm(std::string_view body);

}  // namespace zandrel::sim
