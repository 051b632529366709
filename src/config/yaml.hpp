// YAML documents as generic JSON values, for input-parameter documents and the free-form parts
// of the add-on manifest.
//
// Plain scalars are resolved as YAML's core schema does: null ("", "~", "null"), booleans
// ("true", "True", "TRUE" and the false forms), integers (decimal, 0x, 0o) and floats; quoted
// scalars and scalars tagged !!str stay texts.
#pragma once

#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "json/binding.hpp"

namespace zandrel::config {

// A YAML decoding failure, with the decoder's text.
class YamlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Limits of a document once its aliases are expanded.
inline constexpr std::size_t kMaxYamlDepth = 1000;
inline constexpr std::size_t kAliasValueMargin = 100000;

// Parses the first YAML document of `text`. An empty document is the error "EOF"; a syntax error
// keeps the parser's text. A document whose aliases form a cycle, or that nests deeper than
// kMaxYamlDepth or expands to more than its length plus kAliasValueMargin values, is refused, so
// the node returned can be walked recursively.
YAML::Node ParseYaml(std::string_view text);

// The generic value of a node: mappings become objects (keys in document order), sequences
// lists, scalars as resolved above.
json::Json YamlToJson(const YAML::Node& node);

// The resolved value of a scalar node.
json::Json ResolveScalar(const YAML::Node& node);

// Whether the node is a scalar written without quotes and without an explicit tag.
bool IsPlainScalar(const YAML::Node& node);

// The YAML kind word of a node ("!!seq", "!!map", "!!str", "!!int", ...), as decoding errors
// name it.
std::string YamlKind(const YAML::Node& node);

}  // namespace zandrel::config
