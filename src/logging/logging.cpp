/*
 * Holds the process-wide configuration and logger, and turns calls on a Logger into records for
 * its provider. Configure builds a back end and swaps in a logger on top of it; loggers derived
 * earlier share ownership of the back end they started with and go on using it. Write is the
 * single way to the provider and swallows its failures, so only the panic path throws on purpose.
 * The end of the code keeps one eraser for a live console display, guarded by OutputMutex.
 */
#include "logging/logging.hpp"

#include <cctype>

#include "logging/backend.hpp"

namespace zandrel::logging {
namespace {

bool IsDetailed(LogLevel level) { return level == LogLevel::kDebug || level == LogLevel::kTrace; }

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

// The process-wide configuration and logger. Never destroyed, so that code running during
// static destruction can still log.
struct State {
  Configuration configuration;
  Logger logger;
};

State& Global() {
  // Built on first use with the default configuration, so logging works before Configure is
  // called.
  static State* state = new State{Configuration{}, Logger(BuildBackend(Configuration{}))};
  return *state;
}

}  // namespace

LogLevel ParseLevel(std::string_view text) {
  std::string lower;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values.
  // Blanks are not trimmed, so " debug" gives info.
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "panic") return LogLevel::kPanic;
  if (lower == "error") return LogLevel::kError;
  if (lower == "warn" || lower == "warning") return LogLevel::kWarn;
  if (lower == "debug") return LogLevel::kDebug;
  if (lower == "trace") return LogLevel::kTrace;
  return LogLevel::kInfo;
}

Configuration ConfigurationFromOptions(const OptionValues& options) {
  Configuration c;
  c.level = options.trace ? LogLevel::kTrace : options.debug ? LogLevel::kDebug : LogLevel::kInfo;
  c.format = options.log_format == "json" ? LogFormat::kJson : LogFormat::kText;
  c.disable_timestamp = true;
  c.silent = options.silent;
  // Files become outputs in the order of the calls below, and c.level must be set before the first
  // of them. Size, age and backup settings keep their zero defaults.
  auto add = [&](const std::string& file, LogLevel level) {
    if (!file.empty()) c.hooks.push_back(FileHook{.file = file, .level = level});
  };
  add(options.log_file, c.level);
  add(options.debug_log_file, LogLevel::kDebug);
  add(options.error_log_file, LogLevel::kError);
  return c;
}

// Works on ASCII bytes: "abc" becomes "Abc", while "ab" is too short and "eTag" has a capital
// second letter, so both stay.
std::string CapitalizeError(std::string text) {
  if (text.size() > 2 && !IsUpper(text[0]) && !IsUpper(text[1]) && text[0] >= 'a' &&
      text[0] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
  }
  return text;
}

Logger::Logger(std::shared_ptr<LogProvider> provider, Fields fields)
    : provider_(std::move(provider)), fields_(std::move(fields)) {}

Logger Logger::WithFields(const Fields& fields) const {
  Fields merged = fields_;
  for (const auto& [key, value] : fields) merged.insert_or_assign(key, value);
  return Logger(provider_, std::move(merged));
}

void Logger::Write(LogLevel level, const std::string& message) const {
  // A logger without a provider drops its records.
  if (!provider_) return;
  try {
    provider_->Log(level, fields_, message);
  } catch (...) {
    // Logging never fails the caller.
  }
}

void Logger::WritePanic(const std::string& message) const {
  Write(LogLevel::kPanic, message);
  // Thrown outside the try block of Write, so it reaches the caller even when writing the record
  // failed.
  throw PanicError(message);
}

void Logger::Error(const std::exception& e) const {
  std::string text;
  try {
    // The form follows the process-wide level of this moment, even for a derived logger that still
    // writes to an earlier back end.
    auto form = IsDetailed(logging::Level()) ? errors::Form::kVerbose : errors::Form::kPlain;
    if (const auto* ours = dynamic_cast<const errors::Error*>(&e)) {
      text = ours->Format(form);
    } else {
      text = e.what();
    }
  } catch (...) {
    text = e.what();
  }
  Write(LogLevel::kError, CapitalizeError(std::move(text)));
}

void Logger::Error(const errors::NodePtr& e) const {
  // A null node is still recorded, with this text; it starts with no letter, so capitalising
  // leaves it alone.
  std::string text = "<nil>";
  if (e) {
    try {
      text =
          e->Format(IsDetailed(logging::Level()) ? errors::Form::kVerbose : errors::Form::kPlain);
    } catch (...) {
      text = "<error could not be printed>";
    }
  }
  Write(LogLevel::kError, CapitalizeError(std::move(text)));
}

void Logger::Log(std::string_view message, uint32_t level) const {
  std::string text(message);
  switch (level) {
    case 0:
      // A foreign record at panic level must not end the process or the reader replaying it.
      Write(LogLevel::kError, text);
      break;
    case 1:
      // The error's text is the message itself, so it prints the same in every form.
      Write(LogLevel::kError, CapitalizeError(std::move(text)));
      break;
    case 2:
    case 3:
    case 4:
    case 5:
      Write(static_cast<LogLevel>(level), text);
      break;
    // Levels from 6 upwards are dropped here, whereas Write would pass them on to the provider.
    default:
      break;
  }
}

void Configure(const Configuration& configuration) {
  // Built before any state changes, so an unsupported format throws and leaves the old
  // configuration and logger in place.
  auto backend = BuildBackend(configuration);
  State& state = Global();
  state.configuration = configuration;
  state.logger = Logger(std::move(backend));
}

const Configuration& CurrentConfiguration() { return Global().configuration; }

LogLevel Level() { return Global().configuration.level; }

LogFormat Format() { return Global().configuration.format; }

const Logger& Get() { return Global().logger; }

std::mutex& OutputMutex() {
  // Never destroyed, so output during static destruction can still lock it. It is not recursive:
  // the registered eraser runs with it held and must not lock it again.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

namespace {
struct DisplayEraser {
  int token = 0;
  std::function<void()> erase;
};
DisplayEraser& Eraser() {
  static DisplayEraser eraser;
  return eraser;
}
}  // namespace

int SetConsoleDisplayEraser(std::function<void()> eraser) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  static int next_token = 0;
  // Tokens start at 1, so the initial 0 matches no registration.
  Eraser().token = ++next_token;
  Eraser().erase = std::move(eraser);
  return Eraser().token;
}

void ClearConsoleDisplayEraser(int token) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  // If display 1 was replaced by display 2, clearing token 1 leaves the eraser of display 2
  // registered.
  if (Eraser().token == token) Eraser().erase = nullptr;
}

void EraseConsoleDisplay() {
  // Takes no lock itself, since the caller already holds the mutex and a second lock would
  // deadlock.
  if (Eraser().erase) Eraser().erase();
}

Logger WithFields(const Fields& fields) { return Get().WithFields(fields); }

}  // namespace zandrel::logging
