// Drawing of display frames (internal to the progress package).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "progress/progress.hpp"
#include "utils/clock.hpp"

namespace zandrel::progress {

inline constexpr int kMessageWidth = 60;
inline constexpr int kBarLength = 15;

// Settings fixed when a run starts.
struct FrameLayout {
  // Columns for percentage, value, speed, elapsed time and time left.
  bool show_numbers = true;
  // 0 draws no message column.
  int message_width = kMessageWidth;
};

// Whole seconds, as "1h2m3s", "4m5s" or "6s".
std::string FormatSeconds(utils::Duration d);
// Plain numbers as they are; bytes with a decimal unit ("512B", "1.50KB", "2.25MB").
std::string FormatAmount(int64_t value, Units units);

// The cells of one tracker line, in column order, before alignment.
std::vector<std::string> LineCells(const Tracker& tracker, const FrameLayout& layout,
                                   utils::TimePoint now, uint64_t tick);

// Turns tracker states into frames: the first is written where the cursor is, every later one
// moves back up over the previous frame and overwrites it line by line.
class FrameWriter {
 public:
  std::string Next(const std::vector<TrackerPtr>& trackers, const FrameLayout& layout,
                   utils::TimePoint now);
  // What erases the last frame (cursor back up over it, clear to the end of the screen); the
  // next frame is then drawn where the cursor stands. Empty when nothing is drawn.
  std::string Erase();

 private:
  int lines_ = 0;
  uint64_t tick_ = 0;
};

// For output that is no terminal (files, pipes): each tracker's line once, when it has finished,
// with no cursor movement or erasure.
class FinalLineWriter {
 public:
  std::string Next(const std::vector<TrackerPtr>& trackers, const FrameLayout& layout,
                   utils::TimePoint now);

 private:
  std::vector<const Tracker*> written_;
};

}  // namespace zandrel::progress
