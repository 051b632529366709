// Small text and value conversions shared by every package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/binding.hpp"

namespace zandrel::utils {

// Whether two UTF-8 texts are equal under simple Unicode case folding ("Icon" and "ICON", "K"
// and the Kelvin sign). Bytes that are not valid UTF-8 compare as they are.
bool EqualFold(std::string_view a, std::string_view b);

// A generic value as an integer: a float is truncated toward zero, an integer is returned as it
// is, anything else (null included) is read from its default text form as a decimal integer,
// and 0 when that fails. Never fails.
int64_t AsInt(const json::Json& value);

// Splits `text` at every occurrence of `separator` and drops the empty parts, keeping the order.
// An empty separator splits after each UTF-8 character.
std::vector<std::string> StringSplitRemoveEmpty(std::string_view text, std::string_view separator);

// Parses `url` and writes it back in canonical form: what the URL syntax requires is
// percent-encoded (a blank in the path becomes %20). Throws on a malformed URL, with a message
// such as: parse "a%zz": invalid URL escape "%zz".
std::string UrlEncoded(std::string_view url);

// Removes every run of characters matching NonAlphanumericRegex, "[^a-zA-Z0-9 ]+": ASCII letters,
// digits and blanks survive. Used to build operation names from vendor, add-on and instance names.
std::string ReplaceAllNonAlphanumericCharacters(std::string_view text);

}  // namespace zandrel::utils
