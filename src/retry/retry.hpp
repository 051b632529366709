// The one retry policy: repeats a step that can fail transiently at a fixed rhythm until it
// succeeds or the time allowed runs out.
#pragma once

#include <functional>

#include "utils/clock.hpp"

namespace zandrel::retry {

class Retry {
 public:
  Retry() = default;

  // Time between the starts of two attempts.
  Retry& WithDelay(utils::Duration delay);
  // An extra bound on when an attempt may start, counted from the first; applied only when > 0.
  Retry& WithLimit(utils::Duration limit);

  // Runs `step` (a throw is a failed attempt) until an attempt returns normally. When no further
  // attempt may start, the last attempt's exception is rethrown unchanged.
  void StartWithError(const std::function<void()>& step) const;

  utils::Duration delay() const { return delay_; }
  utils::Duration total() const { return total_; }
  utils::Duration limit() const { return limit_; }

 private:
  utils::Duration delay_ = std::chrono::seconds(3);
  utils::Duration total_ = std::chrono::hours(4);
  utils::Duration limit_ = utils::Duration::zero();
};

// A policy with a 3 s delay, a 4 h total and no limit.
Retry New();

}  // namespace zandrel::retry
