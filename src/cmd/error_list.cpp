/*
 * Gathers failure messages and turns them into one error, so a caller can check everything first
 * and throw once.
 */
#include "cmd/error_list.hpp"

namespace zandrel::cmd {

void Errors::AddErrors(const Errors* other) {
  if (other == nullptr) return;
  messages_.insert(messages_.end(), other->messages_.begin(), other->messages_.end());
}

std::optional<errors::ZandrelError> Errors::ToError() const {
  if (messages_.empty()) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    // Written before each message but the first, so no line feed trails.
    if (i > 0) text += '\n';
    text += messages_[i];
  }
  return errors::New(std::move(text));
}

void Errors::ThrowIfAny() const {
  if (auto e = ToError()) throw *e;
}

}  // namespace zandrel::cmd
