#include "utils/secrets.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zandrel::utils {

namespace {

using Range = std::pair<std::size_t, std::size_t>;  // [begin, end)

// A matcher of many patterns at once (Aho-Corasick): one pass over a text finds, at every
// position, the longest pattern that ends there.
class Matcher {
 public:
  explicit Matcher(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {
    nodes_.emplace_back();
    root_.fill(0);
    for (const auto& p : patterns_) Insert(p);
    Link();
  }

  const std::vector<std::string>& patterns() const { return patterns_; }

  // Adds the ranges of `text` covered by a pattern.
  void Cover(std::string_view text, std::vector<Range>& ranges) const {
    int32_t state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      if (state == 0) {
        state = root_[c];
      } else {
        for (;;) {
          int32_t next = Child(state, c);
          if (next >= 0) {
            state = next;
            break;
          }
          state = nodes_[static_cast<std::size_t>(state)].fail;
          if (state == 0) {
            state = root_[c];
            break;
          }
        }
      }
      uint32_t len = nodes_[static_cast<std::size_t>(state)].out;
      if (len > 0) ranges.emplace_back(i + 1 - len, i + 1);
    }
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int32_t>> next;  // sorted by byte
    int32_t fail = 0;
    uint32_t depth = 0;
    uint32_t out = 0;  // length of the longest pattern that ends here
  };

  int32_t Child(int32_t state, unsigned char c) const {
    if (state == 0) return root_[c] == 0 ? -1 : root_[c];
    const auto& next = nodes_[static_cast<std::size_t>(state)].next;
    auto it = std::lower_bound(next.begin(), next.end(), c,
                               [](const auto& edge, unsigned char b) { return edge.first < b; });
    return it != next.end() && it->first == c ? it->second : -1;
  }

  void Insert(const std::string& pattern) {
    int32_t state = 0;
    for (char ch : pattern) {
      auto c = static_cast<unsigned char>(ch);
      int32_t next = Child(state, c);
      if (next < 0) {
        next = static_cast<int32_t>(nodes_.size());
        Node node;
        node.depth = nodes_[static_cast<std::size_t>(state)].depth + 1;
        nodes_.push_back(std::move(node));
        if (state == 0) {
          root_[c] = next;
        } else {
          auto& edges = nodes_[static_cast<std::size_t>(state)].next;
          auto it = std::lower_bound(edges.begin(), edges.end(), c,
                                     [](const auto& e, unsigned char b) { return e.first < b; });
          edges.insert(it, {c, next});
        }
      }
      state = next;
    }
    Node& end = nodes_[static_cast<std::size_t>(state)];
    end.out = end.depth;
  }

  // Failure links breadth first; each node also takes the longest match of its failure node.
  void Link() {
    std::vector<int32_t> queue;
    for (int32_t child : root_) {
      if (child != 0) queue.push_back(child);
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
      int32_t u = queue[head];
      std::size_t edges = nodes_[static_cast<std::size_t>(u)].next.size();
      for (std::size_t e = 0; e < edges; ++e) {
        auto [c, v] = nodes_[static_cast<std::size_t>(u)].next[e];
        int32_t f = nodes_[static_cast<std::size_t>(u)].fail;
        int32_t target = -1;
        for (;;) {
          target = Child(f, c);
          if (target >= 0 || f == 0) break;
          f = nodes_[static_cast<std::size_t>(f)].fail;
        }
        Node& node = nodes_[static_cast<std::size_t>(v)];
        node.fail = target >= 0 && target != v ? target : 0;
        node.out = std::max(node.out, nodes_[static_cast<std::size_t>(node.fail)].out);
        queue.push_back(v);
      }
    }
  }

  std::vector<std::string> patterns_;
  std::array<int32_t, 256> root_;  // the root's transitions, dense (0: none)
  std::vector<Node> nodes_;
};

using MatcherPtr = std::shared_ptr<const Matcher>;

// Matchers of 1, 2, 4, ... patterns, merged like the digits of a binary counter: adding a
// secret costs amortised logarithmic work, and a text is scanned once per matcher.
class Registry {
 public:
  void Add(std::string secret) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!known_.insert(secret).second) return;
    std::vector<std::string> carry = {std::move(secret)};
    for (auto& level : levels_) {
      if (!level) {
        level = std::make_shared<const Matcher>(std::move(carry));
        return;
      }
      carry.insert(carry.end(), level->patterns().begin(), level->patterns().end());
      level.reset();
    }
    levels_.push_back(std::make_shared<const Matcher>(std::move(carry)));
  }

  std::vector<MatcherPtr> Snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<MatcherPtr> out;
    for (const auto& level : levels_) {
      if (level) out.push_back(level);
    }
    return out;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    known_.clear();
    levels_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> known_;
  std::vector<MatcherPtr> levels_;
};

Registry& Secrets() {
  static Registry* registry = new Registry();  // never destroyed: workers may mask at exit
  return *registry;
}

void RegisterLeaves(const json::Json& value) {
  if (value.is_string()) {
    RegisterSecret(value.get_ref<const std::string&>());
  } else if (value.is_number()) {
    RegisterSecret(json::Dump(value));
  } else if (value.is_structured()) {
    for (const auto& e : value) RegisterLeaves(e);
  }
}

// The flags of one JSON writer's way of escaping a text.
struct EscapeStyle {
  bool ascii = false;  // non-ASCII characters as \uXXXX (surrogate pairs beyond U+FFFF)
  bool html = false;   // "<", ">", "&", U+2028 and U+2029 as \uXXXX
  bool slash = false;  // "/" as "\/"
  bool upper = false;  // hexadecimal digits of \uXXXX in capitals
};

void AppendUnicodeEscape(std::string& out, uint32_t unit, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
}

// The length of the well-formed UTF-8 character at `i` and its code point; 0 when none is.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, uint32_t& code) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t len = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  code = lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  bool overlong = (len == 3 && code < 0x800) || (len == 4 && code < 0x10000);
  if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

// `text` as the inside of a JSON string written in `style`.
std::string Escape(std::string_view text, const EscapeStyle& style) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '/':
          out += style.slash ? "\\/" : "/";
          break;
        case '<':
        case '>':
        case '&':
          if (style.html) {
            AppendUnicodeEscape(out, c, style.upper);
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c, style.upper);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t code = 0;
    std::size_t len = DecodeUtf8(text, i, code);
    if (len == 0) {  // not UTF-8: writers differ, the byte is kept
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    bool separator = code == 0x2028 || code == 0x2029;
    if (style.ascii || (style.html && separator)) {
      if (code >= 0x10000) {
        uint32_t v = code - 0x10000;
        AppendUnicodeEscape(out, 0xD800 + (v >> 10), style.upper);
        AppendUnicodeEscape(out, 0xDC00 + (v & 0x3FF), style.upper);
      } else {
        AppendUnicodeEscape(out, code, style.upper);
      }
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Every distinct form `secret` takes inside a JSON string, whichever writer wrote it.
std::vector<std::string> JsonForms(std::string_view secret) {
  std::vector<std::string> forms;
  for (int bits = 0; bits < 16; ++bits) {
    EscapeStyle style{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
    std::string form = Escape(secret, style);
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(form);
  }
  return forms;
}

}  // namespace

void RegisterSecret(std::string_view secret) {
  if (secret.size() < kMinSecretBytes) return;
  Secrets().Add(std::string(secret));
  // Inside a JSON text (an action printing its context, or data of its own) the secret appears
  // escaped, in the form of whichever writer wrote it.
  for (const auto& form : JsonForms(secret)) {
    if (form != secret) Secrets().Add(form);
  }
}

void RegisterSecretValue(const json::Json& value) {
  if (value.is_null() || value.is_boolean()) return;
  if (value.is_structured()) {
    // As it was given, and with its keys sorted, as the action context is written.
    RegisterSecret(json::Dump(value));
    RegisterSecret(json::Dump(json::SortedKeys(value)));
  }
  RegisterLeaves(value);
}

std::string MaskSecrets(std::string_view text) {
  std::vector<MatcherPtr> matchers = Secrets().Snapshot();
  std::vector<Range> ranges;
  for (const auto& m : matchers) m->Cover(text, ranges);
  if (ranges.empty()) return std::string(text);
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t i = 0; i < ranges.size();) {
    std::size_t begin = ranges[i].first;
    std::size_t end = ranges[i].second;
    for (++i; i < ranges.size() && ranges[i].first <= end; ++i)
      end = std::max(end, ranges[i].second);
    out.append(text.substr(done, begin - done));
    out.append(kSecretMark);
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

json::Json MaskSecretsInValue(const json::Json& value) {
  if (value.is_string()) return MaskSecrets(std::string_view(value.get_ref<const std::string&>()));
  if (value.is_number() || value.is_boolean()) {
    std::string text = json::Dump(value);
    std::string masked = MaskSecrets(std::string_view(text));
    return masked == text ? value : json::Json(masked);
  }
  if (value.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& e : value) out.push_back(MaskSecretsInValue(e));
    return out;
  }
  if (value.is_object()) {
    json::Json out = json::Json::object();
    std::unordered_set<std::string> keys;
    for (const auto& [key, e] : value.items()) {
      std::string masked = MaskSecrets(std::string_view(key));
      // Two keys may have become one: the first place holds the last value.
      if (!keys.insert(masked).second) {
        out[masked] = MaskSecretsInValue(e);
        continue;
      }
      json::AppendNewMember(out, std::move(masked), MaskSecretsInValue(e));
    }
    return out;
  }
  return value;
}

bool HoldsSecret(std::string_view text) {
  std::vector<Range> ranges;
  for (const auto& m : Secrets().Snapshot()) {
    m->Cover(text, ranges);
    if (!ranges.empty()) return true;
  }
  return false;
}

bool HoldsSecretValue(const json::Json& value) {
  if (value.is_string()) return HoldsSecret(value.get_ref<const std::string&>());
  if (value.is_number()) return HoldsSecret(json::Dump(value));
  if (value.is_array()) {
    for (const auto& e : value) {
      if (HoldsSecretValue(e)) return true;
    }
  } else if (value.is_object()) {
    for (const auto& [key, e] : value.items()) {
      if (HoldsSecret(key) || HoldsSecretValue(e)) return true;
    }
  }
  return false;
}

std::string CutText(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t keep = limit;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::size_t cut = text.size() - keep;
  text.resize(keep);
  return text + " [... " + std::to_string(cut) + " bytes cut ...]";
}

namespace detail {

void ForgetSecrets() { Secrets().Clear(); }

}  // namespace detail

}  // namespace zandrel::utils
