// The process-wide configuration registry.
//
// Keys are option names without their dashes ("host", "log-format", "input-size"), compared
// without regard to letter case. Explicit values come from the input-parameter document and keep
// the type the document gave them; a key without an explicit value is looked up in the
// environment on every read (prefix, "_", the key in upper case after the key replacer), where
// a variable that is set but empty counts as unset. Typed reads convert as the options need:
// a key that no layer gives reads as false, 0, empty text, an empty list or nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/binding.hpp"

namespace zandrel::config {

// Looks an environment variable up; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

class Registry {
 public:
  Registry();

  // Environment lookup: the prefix of variable names ("ZANDREL"), the texts replaced in keys
  // before they become variable names (applied in order), and the switch that makes every read
  // consult the environment.
  void SetEnvPrefix(std::string prefix);
  void SetEnvKeyReplacer(std::vector<std::pair<std::string, std::string>> replacements);
  void AutomaticEnv(bool enabled = true);
  // Replaces the process environment as the source of variables (tests).
  void SetEnvLookup(EnvLookup lookup);

  // The environment variable consulted for a key ("log-format" -> "ZANDREL_LOG_FORMAT").
  std::string EnvVarName(std::string_view key) const;

  // Sets an explicit value; it wins over the environment.
  void Set(std::string_view key, json::Json value);
  // Whether any layer gives the key.
  bool IsSet(std::string_view key) const;

  // The stored value (an explicit value as given, an environment value as text), or nothing.
  std::optional<json::Json> Get(std::string_view key) const;
  // Text: texts as they are, numbers and booleans in their text form, anything else empty.
  std::string GetString(std::string_view key) const;
  // Boolean: true/false values; texts "1", "t", "T", "TRUE", "true", "True" and their false
  // counterparts; non-zero numbers; anything else false.
  bool GetBool(std::string_view key) const;
  // Integer: integral numbers, floats truncated toward zero, booleans as 1 and 0, texts holding
  // a decimal integer (optional sign); anything else 0.
  int64_t GetInt(std::string_view key) const;
  // Text list: a list gives the text form of each element, a text its blank-separated words.
  std::vector<std::string> GetStringSlice(std::string_view key) const;

  // Drops explicit values and restores the default settings (tests).
  void Reset();

 private:
  std::string prefix_;
  std::vector<std::pair<std::string, std::string>> replacements_;
  bool automatic_env_ = false;
  EnvLookup env_;
  std::map<std::string, json::Json> values_;  // keys in lower case
};

// The process-wide registry.
Registry& Default();

// Conversions shared by the typed reads, for values from any source.
std::string ToText(const json::Json& value);
bool ToBool(const json::Json& value);
int64_t ToInt(const json::Json& value);
std::vector<std::string> ToTextList(const json::Json& value);
// The boolean spellings: true or false for the twelve known texts, nothing for any other text.
std::optional<bool> ParseBool(std::string_view text);

// Shorthands on the process-wide registry.
inline void Set(std::string_view key, json::Json value) { Default().Set(key, std::move(value)); }
inline std::optional<json::Json> Get(std::string_view key) { return Default().Get(key); }
inline std::string GetString(std::string_view key) { return Default().GetString(key); }
inline bool GetBool(std::string_view key) { return Default().GetBool(key); }
inline int64_t GetInt(std::string_view key) { return Default().GetInt(key); }
inline std::vector<std::string> GetStringSlice(std::string_view key) {
  return Default().GetStringSlice(key);
}

}  // namespace zandrel::config
