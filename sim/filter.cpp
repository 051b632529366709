#include "filter.hpp"

#include <vector>

#include "router.hpp"

namespace zandrel::sim {
namespace {

// Splits at every `sep` that no backslash escapes; the parts keep their escapes.
std::vector<std::string_view> SplitUnescaped(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(s.substr(start));
  return out;
}

// The first "==" that no backslash escapes.
size_t FindOperator(std::string_view cond) {
  for (size_t i = 0; i + 1 < cond.size(); ++i) {
    if (cond[i] == '\\') {
      ++i;
    } else if (cond[i] == '=' && cond[i + 1] == '=') {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

const Json* Lookup(const Json& object, const std::string& path) {
  const Json* cur = &object;
  for (std::string_view part : SplitUnescaped(path, '.')) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(std::string(part));
    if (it == cur->end()) {
      // Keys match without regard to letter case when there is no exact match.
      const Json* found = nullptr;
      for (auto i = cur->begin(); i != cur->end(); ++i) {
        if (Lower(i.key()) == Lower(std::string(part))) {
          found = &i.value();
          break;
        }
      }
      if (found == nullptr) return nullptr;
      cur = found;
    } else {
      cur = &*it;
    }
  }
  return cur;
}

std::string TextOf(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

bool Condition(const Json& object, std::string_view cond) {
  size_t eq = FindOperator(cond);
  if (eq == std::string_view::npos) Fail(400, "invalid filter condition: " + std::string(cond));
  const Json* v = Lookup(object, Unescape(cond.substr(0, eq)));
  if (v == nullptr) return false;
  return WildcardMatch(cond.substr(eq + 2), TextOf(*v));
}

// A pattern as tokens: a character, or -1 for a wildcard.
std::vector<int> Tokens(std::string_view pattern) {
  std::vector<int> out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      out.push_back(static_cast<unsigned char>(pattern[++i]));
    } else if (pattern[i] == '*') {
      out.push_back(-1);
    } else {
      out.push_back(static_cast<unsigned char>(pattern[i]));
    }
  }
  return out;
}

}  // namespace

bool WildcardMatch(std::string_view pattern_text, std::string_view text) {
  std::vector<int> pattern = Tokens(pattern_text);
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == -1) {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == static_cast<unsigned char>(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == -1) ++p;
  return p == pattern.size();
}

bool MatchesFilter(const Json& object, std::string_view filter) {
  if (filter.empty()) return true;
  for (std::string_view any : SplitUnescaped(filter, ',')) {
    bool all = true;
    for (std::string_view cond : SplitUnescaped(any, ';')) {
      if (!Condition(object, cond)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

}  // namespace zandrel::sim
