// The process-wide levelled logger with key/value fields.
//
// Console: info and warn (plus debug/trace by level) on standard output, panic and error on
// standard error, coloured, without timestamps; log files through a rotating writer. Text or
// JSON records. Records from outside (actions, appliances, server-side behaviours) are replayed
// with Logger::Log.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "errors/errors.hpp"
#include "json/binding.hpp"
#include "json/text.hpp"

namespace zandrel::logging {

enum class LogLevel : uint32_t {
  kPanic = 0,
  kError = 1,
  kWarn = 2,
  kInfo = 3,
  kDebug = 4,
  kTrace = 5
};
enum class LogFormat : int { kText = 0, kJson = 1 };

using Fields = std::map<std::string, json::Json>;

// One rotating log file. A zero max_size leaves the writer's limit of 100 MB. Rotated copies
// are always kept and never compressed, whatever max_backups, max_age and compress say.
struct FileHook {
  std::string file;
  int max_size = 0;  // megabytes
  int max_backups = 0;
  int max_age = 0;  // days
  bool compress = false;
  LogLevel level = LogLevel::kInfo;
};

struct Configuration {
  LogLevel level = LogLevel::kInfo;
  LogFormat format = LogFormat::kText;
  bool disable_timestamp = true;
  bool silent = false;
  std::vector<FileHook> hooks;
  // Console streams; null means the process's standard output and error (tests capture here).
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

// The values of the command's logging options.
struct OptionValues {
  bool debug = false;
  bool trace = false;
  bool silent = false;
  std::string log_format{};
  std::string log_file{};
  std::string debug_log_file{};
  std::string error_log_file{};
};

// The configuration the logging options ask for: trace wins over debug; JSON records only for
// the exact word "json"; the log file at the configured level, the debug log file at debug and
// the error log file at error level, each only when named.
Configuration ConfigurationFromOptions(const OptionValues& options);

// "panic", "error", "warn"/"warning", "info", "debug", "trace" (any case); anything else: info.
LogLevel ParseLevel(std::string_view text);

// The abnormal termination raised after a record at panic level is written.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LogProvider {
 public:
  virtual ~LogProvider() = default;
  virtual void Log(LogLevel level, const Fields& fields, const std::string& message) = 0;
};

// The default text form of one value, as in a concatenated message.
template <typename T>
std::string ValueText(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<U, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<U>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return json::FormatFloat(static_cast<double>(v));
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    return v.what();
  } else if constexpr (std::is_same_v<U, json::Json>) {
    return json::DefaultText(v);
  } else {
    return fmt::format("{}", v);
  }
}

template <typename T>
constexpr bool IsTextValue() {
  return std::is_convertible_v<const std::remove_cvref_t<T>&, std::string_view>;
}

// Concatenates values: a blank between two neighbours when neither is a text.
template <typename... A>
std::string Concat(const A&... values) {
  std::string out;
  bool previous_text = true;
  bool first = true;
  (
      [&] {
        bool is_text = IsTextValue<A>();
        if (!first && !is_text && !previous_text) out += ' ';
        out += ValueText(values);
        previous_text = is_text;
        first = false;
      }(),
      ...);
  return out;
}

class Logger {
 public:
  Logger(std::shared_ptr<LogProvider> provider, Fields fields = {});

  // A new logger with these fields added (replacing equal keys); this one is unchanged.
  Logger WithFields(const Fields& fields) const;
  const Fields& fields() const { return fields_; }

  template <typename... A>
  void Trace(const A&... v) const {
    Write(LogLevel::kTrace, Concat(v...));
  }
  template <typename... A>
  void Debug(const A&... v) const {
    Write(LogLevel::kDebug, Concat(v...));
  }
  template <typename... A>
  void Info(const A&... v) const {
    Write(LogLevel::kInfo, Concat(v...));
  }
  template <typename... A>
  void Warn(const A&... v) const {
    Write(LogLevel::kWarn, Concat(v...));
  }
  // Writes the record, then throws PanicError.
  template <typename... A>
  [[noreturn]] void Panic(const A&... v) const {
    WritePanic(Concat(v...));
  }

  template <typename... A>
  void Tracef(fmt::format_string<A...> f, A&&... a) const {
    Write(LogLevel::kTrace, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    Write(LogLevel::kDebug, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    Write(LogLevel::kInfo, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    Write(LogLevel::kWarn, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  [[noreturn]] void Panicf(fmt::format_string<A...> f, A&&... a) const {
    WritePanic(fmt::format(f, std::forward<A>(a)...));
  }

  // Error record of an error: verbose form (with call stacks) at debug and trace level, plain
  // form otherwise; the first letter is capitalised by the rule of CapitalizeError.
  void Error(const std::exception& e) const;
  void Error(const errors::NodePtr& e) const;

  // Replays a record from outside with its own level. Panic-level records are written at error
  // level (a foreign record never ends the process); levels above trace are dropped.
  void Log(std::string_view message, uint32_t level) const;

  void Write(LogLevel level, const std::string& message) const;

 private:
  [[noreturn]] void WritePanic(const std::string& message) const;

  std::shared_ptr<LogProvider> provider_;
  Fields fields_;
};

// Capitalises the first letter of an error text longer than two bytes unless its first or
// second character already is an upper-case letter.
std::string CapitalizeError(std::string text);

// Installs the configuration and replaces the process-wide logger.
void Configure(const Configuration& configuration);
const Configuration& CurrentConfiguration();
LogLevel Level();
LogFormat Format();
// The process-wide logger (no fields).
const Logger& Get();

// The lock every console writer holds while writing a record or a progress frame, so output of
// the two never interleaves.
std::mutex& OutputMutex();

// A live display drawn at the bottom of the console (the progress display) registers how to erase
// what it has drawn. Every console record first calls it, under OutputMutex(), so the record
// takes the display's place and the display's next frame starts below the record instead of
// drawing over it. Returns a token for ClearConsoleDisplayEraser; an empty function unregisters.
int SetConsoleDisplayEraser(std::function<void()> eraser);
// Unregisters the eraser of `token` (nothing when another one has replaced it since).
void ClearConsoleDisplayEraser(int token);
// Calls the registered eraser; the caller holds OutputMutex().
void EraseConsoleDisplay();

// Package-level shorthands on the process-wide logger.
Logger WithFields(const Fields& fields);
template <typename... A>
void Trace(const A&... v) {
  Get().Trace(v...);
}
template <typename... A>
void Debug(const A&... v) {
  Get().Debug(v...);
}
template <typename... A>
void Info(const A&... v) {
  Get().Info(v...);
}
template <typename... A>
void Warn(const A&... v) {
  Get().Warn(v...);
}
template <typename... A>
void Tracef(fmt::format_string<A...> f, A&&... a) {
  Get().Tracef(f, std::forward<A>(a)...);
}
template <typename... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  Get().Debugf(f, std::forward<A>(a)...);
}
template <typename... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  Get().Infof(f, std::forward<A>(a)...);
}
template <typename... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  Get().Warnf(f, std::forward<A>(a)...);
}
inline void Error(const std::exception& e) { Get().Error(e); }
inline void Error(const errors::NodePtr& e) { Get().Error(e); }

}  // namespace zandrel::logging
