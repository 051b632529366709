#include "osn/rde/filter.hpp"

namespace zandrel::osn::rde {

std::string EscapeFilterValue(std::string_view text, bool keep_wildcards) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == ';' || c == ',' || (c == '*' && !keep_wildcards)) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace zandrel::osn::rde
