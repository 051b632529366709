// A small text-template engine for element specs: text with "{{ ... }}" actions whose pipelines
// call named functions.
//
//   {{ property `db.port` | default 5432 }}     the left value becomes the last argument
//   {{ required (property `db.host`) }}         parentheses group a pipeline
//   {{- ... -}}                                 trims white space before / after the action
//   {{/* a comment */}}
//
// Operands are function names, backquoted texts (taken as written), double-quoted texts (with
// backslash escapes), numbers, true and false. Every action's output is escaped as the content
// of a JSON string (quote, backslash, control characters), because actions sit inside the JSON
// texts of a spec: a value can never end its string and add keys of its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/binding.hpp"

namespace zandrel::elements::element::tmpl {

// A value passed between functions: a plain JSON value, or a property value (a key with a
// stored value or none) as property, required and default pass it on.
struct Value {
  bool is_property = false;
  std::string name;                 // the property key
  std::optional<json::Json> value;  // none: no value (for a plain value, always set)

  static Value Plain(json::Json v) { return Value{false, "", std::move(v)}; }
  static Value Property(std::string key, std::optional<json::Json> v) {
    return Value{true, std::move(key), std::move(v)};
  }
  bool HasValue() const { return value.has_value() && !value->is_null(); }
};

// The printed form: empty for no value (also a null), texts as they are, numbers as the
// property bag prints them, true/false; lists and objects as JSON text.
std::string PrintValue(const Value& v);

// A failure a function raises with a message of its own: execution reports the message alone.
class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Function = std::function<Value(std::vector<Value>& args)>;
using FunctionMap = std::map<std::string, Function, std::less<>>;

// Deepest nesting of parentheses an action may have.
inline constexpr int kMaxNesting = 64;

class Template {
 public:
  // Parses `text`. Failures: std::runtime_error "template: <name>:<line>: <reason>" (unclosed
  // action, unknown function, unexpected character, nesting too deep, ...).
  static Template Parse(std::string name, const std::string& text, const FunctionMap& functions);

  // Runs the template. A TemplateError of a function is thrown unchanged; other failures of a
  // function come as std::runtime_error "template: <name>:<line>: executing \"<name>\" at
  // <<function>>: error calling <function>: <reason>".
  std::string Execute() const;

  struct Node;

 private:
  std::string name_;
  std::shared_ptr<const std::vector<std::shared_ptr<const Node>>> nodes_;
  std::shared_ptr<const FunctionMap> functions_;
};

}  // namespace zandrel::elements::element::tmpl
