// Building the server's filter expressions from values that come from outside.
//
// A filter joins "key==value" conditions with ";" (and) and "," (or), grouped with parentheses;
// "*" in a value matches any run of characters. Whether a server takes a backslash as an escape
// is nothing the tool relies on: a name holding a reserved character is refused before it goes
// into a filter (RequireFilterSafe), and every find compares the names answered with the one it
// looked for, so a find is right either way. Ids and other values the tool did not take from a
// user are escaped (EscapeFilterValue), which changes nothing for values without those
// characters.
#pragma once

#include <string>
#include <string_view>

namespace zandrel::osn::rde {

// The characters the server's filter syntax reserves in a value.
inline constexpr std::string_view kFilterReserved = ";,()*\\";

// Fails with "<what> \"<text>\" holds a character that server filters reserve (one of
// ;,()*\)" when `text` holds one of kFilterReserved ("*" allowed with `allow_wildcards`).
void RequireFilterSafe(std::string_view text, std::string_view what, bool allow_wildcards = false);

// `text` with "\", ";" and "," escaped, and "*" too unless `keep_wildcards` is set (name
// patterns such as "vendor.app-*" keep their wildcard).
std::string EscapeFilterValue(std::string_view text, bool keep_wildcards = false);

}  // namespace zandrel::osn::rde
