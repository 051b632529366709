#include "action/filter.hpp"

#include <fmt/format.h>

#include "utils/secrets.hpp"

namespace zandrel::action {

namespace {

std::string CutNote(uint64_t bytes) { return fmt::format("[... {} bytes cut ...]", bytes); }

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string FilterText(std::string_view text, std::size_t limit) {
  return utils::CutText(utils::MaskSecrets(text), limit);
}

json::Json FilterData(const json::Json& value) {
  json::Json masked = utils::MaskSecretsInValue(value);
  // Only texts can be long: a number or boolean stays short, a masked one became a text.
  auto cut = [](auto& self, json::Json& v) -> void {
    if (v.is_string()) {
      auto& text = v.get_ref<std::string&>();
      if (text.size() > kMaxLoggedTextBytes)
        text = utils::CutText(std::move(text), kMaxLoggedTextBytes);
    } else if (v.is_structured()) {
      for (auto& e : v) self(self, e);
    }
  };
  cut(cut, masked);
  return masked;
}

// The tail holds one byte more than is shown, to tell whether what is shown starts a line.
void TextTail::Append(std::string_view text) {
  total_ += text.size();
  if (text.size() > limit_) {
    tail_.assign(text.substr(text.size() - limit_ - 1));
    return;
  }
  tail_.append(text);
  if (tail_.size() > 2 * limit_ + 1) tail_.erase(0, tail_.size() - limit_ - 1);
}

std::string TextTail::Text() const {
  if (total_ <= limit_) return tail_;
  std::size_t start = tail_.size() - limit_;
  // Start at a line when one begins in the first half of what is kept, else at a character.
  if (tail_[start - 1] != '\n') {
    std::size_t line = tail_.find('\n', start);
    if (line != std::string::npos && line + 1 < start + limit_ / 2) {
      start = line + 1;
    } else {
      while (start < tail_.size() && IsContinuationByte(tail_[start])) ++start;
    }
  }
  uint64_t cut = total_ - (tail_.size() - start);
  return CutNote(cut) + "\n" + tail_.substr(start);
}

}  // namespace zandrel::action
