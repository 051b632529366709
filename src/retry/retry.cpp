#include "retry/retry.hpp"

#include <algorithm>
#include <exception>

namespace zandrel::retry {

Retry New() { return Retry(); }

Retry& Retry::WithDelay(utils::Duration delay) {
  delay_ = delay;
  return *this;
}

Retry& Retry::WithLimit(utils::Duration limit) {
  limit_ = limit;
  return *this;
}

void Retry::StartWithError(const std::function<void()>& step) const {
  const utils::TimePoint first = utils::Now();
  utils::TimePoint start = first;
  while (true) {
    try {
      step();
      return;
    } catch (...) {
      std::exception_ptr failure = std::current_exception();
      // The next attempt is due one delay after this one started, or at once when that moment
      // has passed; it runs only if it is due within the total and the limit.
      const utils::TimePoint now = utils::Now();
      const utils::TimePoint due = std::max(start + delay_, now);
      if (due > first + total_ || (limit_ > utils::Duration::zero() && due > first + limit_)) {
        std::rethrow_exception(failure);
      }
      if (due > now) utils::Sleep(due - now);
    }
    start = utils::Now();
  }
}

}  // namespace zandrel::retry
