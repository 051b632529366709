// The one filter for everything the tool takes from an action before it is logged, shown or
// stored: the run's secrets are masked (utils/secrets.hpp) and the size is bounded, however much
// the action prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/binding.hpp"

namespace zandrel::action {

// A logged message, or a text inside logged or stored data, keeps at most its first this many
// bytes.
inline constexpr std::size_t kMaxLoggedTextBytes = 64 * 1024;
// The run's error (stored in the request, the instance's history, the task and the log entry)
// keeps at most its last this many bytes.
inline constexpr std::size_t kMaxErrorTextBytes = 4 * 1024;

// `text` masked, then cut to its first `limit` bytes followed by a note of how many were cut.
std::string FilterText(std::string_view text, std::size_t limit = kMaxLoggedTextBytes);
// `value` with every text masked and cut as by FilterText; numbers and booleans that hold a
// secret become the masked text.
json::Json FilterData(const json::Json& value);

// The end of a text that grows without bound (the run's error lines), in constant memory: at
// most `limit` bytes, starting at a line when a line break is at hand, after a note of how many
// bytes before it were cut. Appended texts are taken as they are (mask them first).
class TextTail {
 public:
  explicit TextTail(std::size_t limit = kMaxErrorTextBytes) : limit_(limit) {}

  void Append(std::string_view text);
  bool Empty() const { return total_ == 0; }
  std::string Text() const;

 private:
  std::size_t limit_;
  std::string tail_;  // the last bytes appended: more than the limit once it was passed
  uint64_t total_ = 0;
};

}  // namespace zandrel::action
