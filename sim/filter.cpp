/*
 * Turns a filter text into a tree of conditions and tests JSON records against it. The parser
 * descends from "or" through "and" to a group or a single condition, so the nesting of its methods
 * gives the precedence. The public functions parse first, then check every key in the tree, and
 * evaluate last, so a bad filter is refused before a record is looked at. Values stay escaped in
 * the tree, because the wildcard matcher decodes them itself.
 */
#include "filter.hpp"

#include <memory>

#include "router.hpp"

namespace zandrel::sim {
namespace {

// The kind decides which fields count: a condition uses key and pattern, the other two use parts,
// which then holds at least two nodes.
struct Node {
  enum Kind { kCondition, kAll, kAny } kind = kCondition;
  std::string key;
  std::string pattern;  // the value as written (escapes kept for WildcardMatch)
  std::vector<Node> parts;
};

[[noreturn]] void Malformed(std::string_view filter, const std::string& why) {
  Fail(400, "invalid filter " + std::string(filter) + ": " + why, "BAD_REQUEST");
}

// Holds a view of the text, which must outlive the parser, and one position that all the methods
// move forward.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Node Parse() {
    Node n = Any();
    // Text can be left over after a group, as in "(a==1)b==2", where b is unexpected.
    if (pos_ != text_.size()) Malformed(text_, "unexpected " + std::string(1, text_[pos_]));
    return n;
  }

 private:
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // For "a==1,b==2;c==3" the result is kAny of a and a kAll of b and c. A lone operand is returned
  // unwrapped.
  Node Any() {
    Node first = All();
    if (!Peek(',')) return first;
    Node n{Node::kAny, "", "", {std::move(first)}};
    while (Peek(',')) {
      ++pos_;
      n.parts.push_back(All());
    }
    return n;
  }

  Node All() {
    Node first = Primary();
    if (!Peek(';')) return first;
    Node n{Node::kAll, "", "", {std::move(first)}};
    while (Peek(';')) {
      ++pos_;
      n.parts.push_back(Primary());
    }
    return n;
  }

  Node Primary() {
    if (Peek('(')) {
      ++pos_;
      ++depth_;
      Node n = Any();
      if (!Peek(')')) Malformed(text_, "a parenthesis is not closed");
      ++pos_;
      --depth_;
      return n;
    }
    return Condition();
  }

  // Scans to the next unescaped separator. A ")" ends the condition only inside a group; outside
  // one it belongs to the value.
  Node Condition() {
    size_t start = pos_;
    size_t op = std::string_view::npos;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      if (c == ';' || c == ',' || (c == ')' && depth_ > 0)) break;
      // Only the first "==" splits, so "a==b==c" has key a and value "b==c".
      if (op == std::string_view::npos && c == '=' && pos_ + 1 < text_.size() &&
          text_[pos_ + 1] == '=') {
        op = pos_;
        pos_ += 2;
        continue;
      }
      ++pos_;
    }
    // A backslash at the very end moves the position one past the text, so it is pulled back
    // before the substrings are cut.
    pos_ = std::min(pos_, text_.size());
    std::string_view cond = text_.substr(start, pos_ - start);
    if (cond.empty()) Malformed(text_, "an empty condition");
    if (op == std::string_view::npos) Malformed(text_, "no == in " + std::string(cond));
    Node n;
    n.key = std::string(text_.substr(start, op - start));
    n.pattern = std::string(text_.substr(op + 2, pos_ - op - 2));
    if (n.key.empty() || n.key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRST"
                                                 "UVWXYZ0123456789_.-") != std::string::npos) {
      Malformed(text_, "invalid key " + n.key);
    }
    return n;
  }

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
};

bool KnownKey(const std::string& key, const FilterKeys& keys) {
  for (const auto& k : keys) {
    if (k == key) return true;
    // "entity.*" is compared as the prefix "entity." and needs something after it, so "entity.id"
    // passes while "entity" alone does not.
    if (k.size() > 2 && k.compare(k.size() - 2, 2, ".*") == 0 &&
        key.rfind(k.substr(0, k.size() - 1), 0) == 0 && key.size() > k.size() - 1) {
      return true;
    }
  }
  return false;
}

void CheckKeys(const Node& n, const FilterKeys& keys, std::string_view filter) {
  if (n.kind == Node::kCondition) {
    if (!KnownKey(n.key, keys)) {
      Fail(400, "invalid filter " + std::string(filter) + ": unknown key " + n.key, "BAD_REQUEST");
    }
    return;
  }
  for (const auto& p : n.parts) CheckKeys(p, keys, filter);
}

// Walks the path one segment at a time and gives null when a segment is missing or its parent is
// not an object, arrays included.
const Json* Lookup(const Json& object, const std::string& path) {
  const Json* cur = &object;
  size_t start = 0;
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    if (dot == std::string::npos) dot = path.size();
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(path.substr(start, dot - start));
    if (it == cur->end()) return nullptr;
    cur = &*it;
    start = dot + 1;
  }
  return cur;
}

std::string TextOf(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

bool Evaluate(const Node& n, const Json& object) {
  switch (n.kind) {
    case Node::kCondition: {
      const Json* v = Lookup(object, n.key);
      // A missing member fails even against "*", whereas a null member counts as empty text and
      // matches it.
      return v != nullptr && WildcardMatch(n.pattern, TextOf(*v));
    }
    case Node::kAll:
      for (const auto& p : n.parts) {
        if (!Evaluate(p, object)) return false;
      }
      return true;
    case Node::kAny:
      for (const auto& p : n.parts) {
        if (Evaluate(p, object)) return true;
      }
      return false;
  }
  return false;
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
  // On a mismatch the last wildcard takes one more character and matching resumes behind it. With
  // "a*b" and "aab", the star first takes nothing, then the second a, and b fits.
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

bool MatchesFilter(const Json& object, std::string_view filter, const FilterKeys* keys) {
  if (filter.empty()) return true;
  Node root = Parser(filter).Parse();
  if (keys != nullptr) CheckKeys(root, *keys, filter);
  return Evaluate(root, object);
}

std::vector<Json> FilterList(const std::vector<Json>& items, std::string_view filter,
                             const FilterKeys& keys) {
  if (filter.empty()) return items;
  Node root = Parser(filter).Parse();
  CheckKeys(root, keys, filter);
  std::vector<Json> out;
  for (const auto& item : items) {
    if (Evaluate(root, item)) out.push_back(item);
  }
  return out;
}

}  // namespace zandrel::sim
