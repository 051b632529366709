// Building the server's filter expressions from values that come from outside.
//
// A filter joins "key==value" conditions with ";" (and) and "," (or); "*" in a value matches any
// run of characters. A backslash makes the next character of a value literal, so a name holding
// ";" or "," stays one value instead of adding conditions.
#pragma once

#include <string>
#include <string_view>

namespace zandrel::osn::rde {

// `text` with "\", ";" and "," escaped, and "*" too unless `keep_wildcards` is set (name
// patterns such as "vendor.app-*" keep their wildcard).
std::string EscapeFilterValue(std::string_view text, bool keep_wildcards = false);

}  // namespace zandrel::osn::rde
