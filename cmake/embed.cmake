# Writes a C++ source that holds the bytes of INPUT, for zandrel_embed (cmake -P).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}.
#include \"embedded/${SYMBOL}.hpp\"

namespace zandrel::embedded {
namespace {
const unsigned char kBytes[] = {
    ${bytes}0x00};
}  // namespace

std::string_view ${SYMBOL}() {
  return std::string_view(reinterpret_cast<const char*>(kBytes), ${size});
}
}  // namespace zandrel::embedded
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
