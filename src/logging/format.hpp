// Record formatters: the coloured console text, the plain text of log files and JSON lines.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "logging/logging.hpp"

namespace zandrel::logging {

// Lower-case level name as records carry it ("warning" for warn); a level outside panic..trace
// is named as info.
std::string_view LevelName(LogLevel level);

// A record value as text: texts as they are, other values in their default text form; quoted
// with escapes when it holds anything but letters, digits and "-._/@^+".
std::string FormatValue(const json::Json& value);

// Turns one record into the bytes of one output (a whole line, ending with a line feed).
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(LogLevel level, const Fields& fields,
                             const std::string& message) const = 0;
};

// Text records. With colours: "LEVEL   message... key=value" with terminal colour codes; without
// (log files): "level=info msg=... key=value".
class TextFormatter : public Formatter {
 public:
  explicit TextFormatter(bool colors) : colors_(colors) {}
  std::string Format(LogLevel level, const Fields& fields,
                     const std::string& message) const override;

 private:
  bool colors_;
};

// One JSON object per record with "level", "msg" and the fields, keys in alphabetical order.
class JsonFormatter : public Formatter {
 public:
  std::string Format(LogLevel level, const Fields& fields,
                     const std::string& message) const override;
};

// The formatter of a configured format, with or without colours (colours apply to text only).
// Throws for a format other than text or JSON.
std::unique_ptr<Formatter> MakeFormatter(LogFormat format, bool colors);

}  // namespace zandrel::logging
