/*
 * Resolves option keys through two layers: explicit values stored under lower-case keys, then
 * environment variables whose names are derived from the key. The typed reads go through Get and
 * hand what it finds to the free conversion functions, which fall back to a zero value instead of
 * throwing. Nothing is cached from the environment, so changes to the prefix, the replacer or the
 * lookup affect the next read. The registry takes no lock of its own.
 */
#include "config/registry.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "json/text.hpp"

namespace zandrel::config {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Resumes after each hit, so inserted text is not scanned again: replacing "-" with "--" in "a-b"
// gives "a--b" and ends.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // An empty pattern would match at every position without advancing, and the loop would not end.
  if (from.empty()) return text;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

Registry::Registry() : env_(ProcessEnv) {}

void Registry::SetEnvPrefix(std::string prefix) { prefix_ = std::move(prefix); }

void Registry::SetEnvKeyReplacer(std::vector<std::pair<std::string, std::string>> replacements) {
  replacements_ = std::move(replacements);
}

void Registry::AutomaticEnv(bool enabled) { automatic_env_ = enabled; }

// An empty function falls back to the process environment, so env_ can be called without a check.
void Registry::SetEnvLookup(EnvLookup lookup) { env_ = lookup ? std::move(lookup) : ProcessEnv; }

std::string Registry::EnvVarName(std::string_view key) const {
  std::string name(key);
  // Pairs run before upper-casing and therefore match the key's letters as given; a later pair
  // sees what an earlier one produced. The prefix is added afterwards and is not rewritten.
  for (const auto& [from, to] : replacements_) name = ReplaceAll(std::move(name), from, to);
  name = Upper(name);
  if (prefix_.empty()) return name;
  return prefix_ + "_" + name;
}

void Registry::Set(std::string_view key, json::Json value) {
  values_[Lower(key)] = std::move(value);
}

bool Registry::IsSet(std::string_view key) const { return Get(key).has_value(); }

std::optional<json::Json> Registry::Get(std::string_view key) const {
  auto it = values_.find(Lower(key));
  // An explicit JSON null is also returned here, so it counts as set and hides an environment
  // variable of the same key.
  if (it != values_.end()) return it->second;
  if (!automatic_env_) return std::nullopt;
  auto v = env_(EnvVarName(key));
  // A variable that is set but empty counts as unset.
  if (!v || v->empty()) return std::nullopt;
  return json::Json(*v);
}

std::string Registry::GetString(std::string_view key) const {
  auto v = Get(key);
  return v ? ToText(*v) : std::string();
}

bool Registry::GetBool(std::string_view key) const {
  auto v = Get(key);
  return v ? ToBool(*v) : false;
}

int64_t Registry::GetInt(std::string_view key) const {
  auto v = Get(key);
  return v ? ToInt(*v) : 0;
}

std::vector<std::string> Registry::GetStringSlice(std::string_view key) const {
  auto v = Get(key);
  return v ? ToTextList(*v) : std::vector<std::string>{};
}

void Registry::Reset() {
  prefix_.clear();
  replacements_.clear();
  automatic_env_ = false;
  env_ = ProcessEnv;
  values_.clear();
}

Registry& Default() {
  // Built on the first call, so code that runs during static initialisation can use it too.
  static Registry registry;
  return registry;
}

std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

std::string ToText(const json::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean() || value.is_number()) return json::DefaultText(value);
  return "";
}

bool ToBool(const json::Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return ParseBool(value.get<std::string>()).value_or(false);
  // An unsigned value above the signed range changes when read as int64_t but stays non-zero, so
  // the result still holds.
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<int64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0;
  return false;
}

int64_t ToInt(const json::Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0
                                                                          : static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The bound lies just under 2^63 (about 9.22e18), which keeps the cast below defined; NaN,
    // infinities and larger magnitudes read as 0.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  if (value.is_string()) {
    std::string_view s = value.get_ref<const std::string&>();
    // from_chars accepts a leading '-' but not '+', so the plus is dropped first. Without the
    // second test "+-5" would read as -5.
    if (!s.empty() && s.front() == '+') {
      s.remove_prefix(1);
      if (!s.empty() && s.front() == '-') return 0;
    }
    int64_t out = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
    // The number must fill the whole text: "12.5" stops at the dot and gives 0, as does a value
    // that overflows int64_t.
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return 0;
    return out;
  }
  return 0;
}

std::vector<std::string> ToTextList(const json::Json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& e : value)
      out.push_back(e.is_string() ? e.get<std::string>() : json::DefaultText(e));
    return out;
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    std::size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      std::size_t start = i;
      while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      // After trailing blanks start equals i at the end of the text, and this test keeps an empty
      // word out of the list.
      if (i > start) out.push_back(s.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace zandrel::config
