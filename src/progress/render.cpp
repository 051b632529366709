/*
 * Turns trackers into text for the display and returns it as strings, leaving the writing to the
 * caller. LineCells makes the cells of one tracker, and two writers join them: FrameWriter into
 * frames redrawn in place, FinalLineWriter into one plain line per finished tracker. FrameWriter
 * remembers how many lines its last frame had, so that Next can move back over them and Erase can
 * clear them before other output. Neither writer locks its own state, so calls on one writer must
 * not overlap.
 */
#include "progress/render.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace zandrel::progress {

namespace {

constexpr const char* kCursorUp = "\x1b[{}A";
// Clears the whole line first, so that no tail of a longer earlier line stays visible.
constexpr const char* kClearLine = "\r\x1b[2K";
constexpr const char* kClearToEnd = "\x1b[J";
constexpr int kIndicatorLength = 3;

// Number of code points of UTF-8 text.
std::size_t TextWidth(const std::string& text) {
  // UTF-8 continuation bytes have the form 10xxxxxx; counting the others counts a two-byte "é"
  // once.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The text cut or padded to exactly `width` code points; a cut text ends with "~".
std::string Fit(const std::string& text, std::size_t width) {
  if (TextWidth(text) <= width) return text + std::string(width - TextWidth(text), ' ');
  std::string out;
  std::size_t points = 0;
  for (char c : text) {
    bool starts_point = (c & 0xC0) != 0x80;
    // Stops only where a code point starts, so no character is split, and keeps one position for
    // "~": 70 characters cut to 60 become 59 and "~". The width must be at least 1.
    if (starts_point && points == width - 1) break;
    if (starts_point) ++points;
    out += c;
  }
  return out + "~";
}

std::string Bar(int64_t total, int64_t value, bool finished, uint64_t tick) {
  std::string bar(kBarLength, '.');
  if (total > 0) {
    // Keeps a value below 0 or above the total from filling outside the fixed-length bar.
    int64_t clamped = std::clamp<int64_t>(value, 0, total);
    // Rounds down, so the bar is full only when the total is reached: 50,000 of 200,000 gives 3 of
    // 15 cells.
    auto filled = static_cast<std::size_t>(clamped * kBarLength / total);
    std::fill_n(bar.begin(), filled, '#');
  } else if (finished) {
    bar.assign(kBarLength, '#');
  } else {
    // A moving indicator going back and forth.
    const uint64_t span = kBarLength - kIndicatorLength;
    uint64_t step = tick % (2 * span);
    // With 15 cells the span is 12 and a full cycle 24 ticks: tick 12 is at the right end, tick 13
    // at 24 - 13 = 11, and tick 24 back at 0.
    std::size_t pos = step <= span ? step : 2 * span - step;
    bar.replace(pos, kIndicatorLength, "<#>");
  }
  return "[" + bar + "]";
}

}  // namespace

std::string FormatSeconds(utils::Duration d) {
  auto secs = std::chrono::round<std::chrono::seconds>(d).count();
  if (secs < 0) secs = 0;
  auto h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

std::string FormatAmount(int64_t value, Units units) {
  if (units == Units::kNumber) return std::to_string(value);
  if (units == Units::kPercent) return fmt::format("{}%", value);
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  if (std::llabs(value) < 1000) return fmt::format("{}B", value);
  double v = static_cast<double>(value);
  std::size_t i = 0;
  v /= 1000;
  // The index check ends the scaling at the last unit; larger values just get more digits.
  while (std::fabs(v) >= 1000 && i + 1 < std::size(kUnits)) {
    v /= 1000;
    ++i;
  }
  return fmt::format("{:.2f}{}", v, kUnits[i]);
}

std::vector<std::string> LineCells(const Tracker& tracker, const FrameLayout& layout,
                                   utils::TimePoint now, uint64_t tick) {
  // One snapshot for the whole line, so its cells agree while the operation goes on updating the
  // tracker.
  TrackerState st = tracker.Snapshot();
  bool finished = st.done || st.errored;
  // Which columns exist depends on the layout alone. A cell with nothing to show is still pushed,
  // blank or empty, so that columns line up across trackers.
  std::vector<std::string> cells;
  if (layout.message_width > 0) cells.push_back(Fit(st.message, layout.message_width));
  cells.push_back(Bar(st.total, st.value, finished, tick));
  if (layout.show_numbers) {
    auto elapsed = (finished ? st.finish : now) - st.start;
    double secs = std::chrono::duration<double>(elapsed).count();
    // Percentage.
    if (st.total > 0) {
      double pct = 100.0 * static_cast<double>(std::clamp<int64_t>(st.value, 0, st.total)) /
                   static_cast<double>(st.total);
      cells.push_back(fmt::format("{:4.1f}%", pct));
    } else {
      cells.push_back("     ");
    }
    // Value.
    cells.push_back(st.total > 0 && st.units != Units::kPercent
                        ? FormatAmount(st.value, st.units) + "/" + FormatAmount(st.total, st.units)
                        : FormatAmount(st.value, st.units));
    // Speed.
    double rate = secs > 0 ? static_cast<double>(st.value) / secs : 0;
    cells.push_back(rate > 0 ? FormatAmount(std::llround(rate), st.units) + "/s" : "");
    // Elapsed time.
    cells.push_back(FormatSeconds(elapsed));
    // Time left.
    if (!finished && st.total > 0 && rate > 0 && st.value < st.total) {
      double left = static_cast<double>(st.total - st.value) / rate;
      cells.push_back("~" + FormatSeconds(std::chrono::duration_cast<utils::Duration>(
                                std::chrono::duration<double>(left))));
    } else {
      cells.push_back("");
    }
  }
  cells.push_back(st.errored ? "fail!" : st.done ? "done!" : "");
  return cells;
}

std::string FrameWriter::Erase() {
  if (lines_ == 0) return "";
  std::string erase = fmt::format(fmt::runtime(kCursorUp), lines_) + "\r" + kClearToEnd;
  // The next frame then starts at the cursor, below whatever was written in between.
  lines_ = 0;
  return erase;
}

std::string FinalLineWriter::Next(const std::vector<TrackerPtr>& trackers,
                                  const FrameLayout& layout, utils::TimePoint now) {
  std::string out;
  for (const auto& t : trackers) {
    if (!t->IsFinished() ||
        std::find(written_.begin(), written_.end(), t.get()) != written_.end()) {
      continue;
    }
    // Trackers are told apart by address, so they must stay alive as long as this writer is in
    // use.
    written_.push_back(t.get());
    std::string line;
    for (const auto& cell : LineCells(*t, layout, now, 0)) {
      std::size_t first = cell.find_first_not_of(' ');
      if (first == std::string::npos) continue;
      if (!line.empty()) line += ' ';
      line += cell.substr(first, cell.find_last_not_of(' ') - first + 1);
    }
    out += line + '\n';
  }
  return out;
}

std::string FrameWriter::Next(const std::vector<TrackerPtr>& trackers, const FrameLayout& layout,
                              utils::TimePoint now) {
  std::vector<std::vector<std::string>> rows;
  // All rows share one tick, so their moving indicators stay in step.
  for (const auto& t : trackers) rows.push_back(LineCells(*t, layout, now, tick_));
  ++tick_;
  // Columns aligned within the frame; one blank between columns.
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], TextWidth(row[i]));
  }
  std::string frame;
  if (lines_ > 0) frame += fmt::format(fmt::runtime(kCursorUp), lines_);
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += ' ';
      line += row[i];
      // The last cell gets no padding, and trailing blanks are trimmed below.
      if (i + 1 < row.size()) line += std::string(widths[i] - TextWidth(row[i]), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    frame += kClearLine;
    frame += line;
    frame += '\n';
  }
  lines_ = static_cast<int>(rows.size());
  return frame;
}

}  // namespace zandrel::progress
