#include "filter.hpp"

#include <vector>

#include "router.hpp"

namespace zandrel::sim {
namespace {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

const Json* Lookup(const Json& object, std::string_view path) {
  const Json* cur = &object;
  for (std::string_view part : Split(path, '.')) {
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
  size_t eq = cond.find("==");
  if (eq == std::string_view::npos) Fail(400, "invalid filter condition: " + std::string(cond));
  const Json* v = Lookup(object, cond.substr(0, eq));
  if (v == nullptr) return false;
  return WildcardMatch(cond.substr(eq + 2), TextOf(*v));
}

}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool MatchesFilter(const Json& object, std::string_view filter) {
  if (filter.empty()) return true;
  for (std::string_view any : Split(filter, ',')) {
    bool all = true;
    for (std::string_view cond : Split(any, ';')) {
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
