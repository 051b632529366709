// The server's filter expressions: conditions "key==value" joined by ";" (and) and "," (or,
// binding looser than and), grouped with parentheses. A value may hold "*" as a wildcard for
// any run of characters; a key may be a dotted path into the object ("entity.owner.name") and is
// compared exactly. Values are compared with the text form of the JSON member (numbers and
// booleans as written). A backslash makes the next character of a value literal, so "\;", "\,",
// "\*", "\(", "\)" and "\\" stand for themselves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "state.hpp"

namespace zandrel::sim {

// The keys a list can be filtered by: each names a member of the list's records; one ending in
// ".*" also admits every dotted path below that member ("entity.*").
using FilterKeys = std::vector<std::string>;

// True when `object` satisfies `filter`; an empty filter matches everything. Throws
// HttpError(400) for a malformed filter (a condition without "==" or without key, an empty
// condition, unbalanced parentheses) and, when `keys` is given, for a key that is not one of
// them.
bool MatchesFilter(const Json& object, std::string_view filter, const FilterKeys* keys = nullptr);
// The items that satisfy `filter`, whose keys must be among `keys` (400 otherwise, also for an
// empty list).
std::vector<Json> FilterList(const std::vector<Json>& items, std::string_view filter,
                             const FilterKeys& keys);
// Wildcard match of `text` against `pattern` ("*" any run, "\x" the character x).
bool WildcardMatch(std::string_view pattern, std::string_view text);

}  // namespace zandrel::sim
