// The server's filter expressions: conditions "key==value" joined by ";" (and) and "," (or,
// binding looser than and). A value may hold "*" as a wildcard for any run of characters; a key
// may be a dotted path into the object ("entity.owner.name"). Values are compared with the
// text form of the JSON member (numbers and booleans as written). A backslash makes the next
// character literal, so "\;", "\,", "\*" and "\\" stand for themselves.
#pragma once

#include <string>
#include <string_view>

#include "state.hpp"

namespace zandrel::sim {

// True when `object` satisfies `filter`; an empty filter matches everything. Throws
// HttpError(400) for a condition without "==".
bool MatchesFilter(const Json& object, std::string_view filter);
// Wildcard match of `text` against `pattern` ("*" any run, "\x" the character x).
bool WildcardMatch(std::string_view pattern, std::string_view text);

}  // namespace zandrel::sim
