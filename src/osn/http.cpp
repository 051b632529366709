/*
 * Keeps header fields in a plain list searched in order, serves an in-memory body in pieces, and
 * spells methods for error texts. Lookup, replacement and removal share one comparison that folds
 * letter case, so they agree on which entries belong to a name.
 */
#include "osn/http.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zandrel::osn {
namespace {
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a byte above 127 can give as a plain
           // char; hence the cast.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& e) { return EqualFold(e.first, name); });
}

void Headers::Set(std::string name, std::string value) {
  // Old entries go first, so the new one is the sole match and sits at the end of the list.
  Del(name);
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const auto& e) { return EqualFold(e.first, name); }),
                 entries_.end());
}

size_t BytesBody::Read(char* buffer, size_t size) {
  // A 10-byte body read through a 4-byte buffer gives 4, 4, 2 and then 0 until Rewind.
  size_t n = std::min(size, bytes_.size() - offset_);
  std::memcpy(buffer, bytes_.data() + offset_, n);
  offset_ += n;
  return n;
}

std::string MethodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(method[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

}  // namespace zandrel::osn
