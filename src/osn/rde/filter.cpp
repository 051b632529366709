/*
 * Keeps values from being read as filter syntax: one function refuses reserved characters, the
 * other puts backslashes before separators and wildcards.
 */
#include "osn/rde/filter.hpp"

#include "errors/errors.hpp"

namespace zandrel::osn::rde {

void RequireFilterSafe(std::string_view text, std::string_view what, bool allow_wildcards) {
  for (char c : text) {
    // The wildcard is itself in kFilterReserved, so it must be let through before the lookup.
    if (c == '*' && allow_wildcards) continue;
    if (kFilterReserved.find(c) != std::string_view::npos) {
      throw errors::Newf("{} \"{}\" holds a character that server filters reserve (one of {})",
                         what, text, kFilterReserved);
    }
  }
}

std::string EscapeFilterValue(std::string_view text, bool keep_wildcards) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Turns "a;b*" into "a\;b\*", or into "a\;b*" with wildcards kept.
    if (c == '\\' || c == ';' || c == ',' || (c == '*' && !keep_wildcards)) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace zandrel::osn::rde
