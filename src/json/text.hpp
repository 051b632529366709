// Text forms of generic values, as the tool prints them in messages and logs.
#pragma once

#include <string>
#include <string_view>

#include "json/binding.hpp"

namespace zandrel::json {

// A number in its shortest form: integers in decimal; floats with the fewest digits that read
// back to the same value, in exponent form only below 1e-4 or from 1e21 up (5, 1.5, 1e+21).
std::string FormatFloat(double d);
std::string FormatNumber(const Json& j);

// The default text form of a generic value: texts as they are, numbers as FormatNumber, true and
// false, null as "<nil>", lists as "[a b]" and objects as "map[k:v ...]" with sorted keys.
std::string DefaultText(const Json& j);

// A text in double quotes with escapes for quotes, backslashes and control characters.
std::string QuoteText(std::string_view s);

// The content of a JSON string holding `s`, without the quotes: quotes, backslashes and control
// characters escaped (\u00XX where no short escape exists), every other byte as it is.
std::string EscapeJsonString(std::string_view s);

}  // namespace zandrel::json
