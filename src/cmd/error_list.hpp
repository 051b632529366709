// Validation messages collected by a command and reported together.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/errors.hpp"

namespace zandrel::cmd {

class Errors {
 public:
  bool IsEmpty() const { return messages_.empty(); }
  void Add(std::string message) { messages_.push_back(std::move(message)); }
  // Appends the other list's messages in their order; nothing adds nothing.
  void AddErrors(const Errors* other);
  void AddErrors(const Errors& other) { AddErrors(&other); }
  const std::vector<std::string>& Messages() const { return messages_; }
  // Nothing when empty; else an error whose message is every message joined by a line feed.
  std::optional<errors::ZandrelError> ToError() const;
  // Throws ToError() when there is a message.
  void ThrowIfAny() const;

 private:
  std::vector<std::string> messages_;
};

inline Errors NewErrorList() { return Errors(); }

}  // namespace zandrel::cmd
