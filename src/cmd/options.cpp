/*
 * Connects the logging, usage data and progress flags to the process-wide settings they control.
 * Each group works in two steps: its Bind method registers flags whose defaults are read from the
 * configuration at that moment, and its Configure method later applies the members. The
 * configuration must therefore be loaded before binding, and Configure must come after the command
 * line has been parsed.
 */
#include "cmd/options.hpp"

#include "analytics/analytics.hpp"
#include "config/registry.hpp"
#include "progress/progress.hpp"

namespace zandrel::cmd {

const std::vector<std::pair<std::string, std::string>>& EnvInputReplacements() {
  static const std::vector<std::pair<std::string, std::string>> kReplacements = {{"-", "_"}};
  return kReplacements;
}

void LoggingOptions::BindLoggingFlags(FlagSet& flags) {
  flags.Bool(&debug, "debug", config::GetBool("debug"), "Run command in debug mode");
  flags.Bool(&trace, "trace", config::GetBool("trace"), "Run command in trace mode");
  flags.Bool(&silent, "silent", config::GetBool("silent"), "Run command in silent mode");
  flags.String(&log_format, "log-format", config::GetString("log-format"),
               "Produce log messages in specific format. One of: (text, json)");
  flags.String(&log_file, "log-file", config::GetString("log-file"),
               "Write logging messages to file");
  flags.String(&debug_log_file, "debug-log-file", config::GetString("debug-log-file"),
               "Write debug logging messages as JSON to file");
  flags.String(&error_log_file, "error-log-file", config::GetString("error-log-file"),
               "Write error logging messages as JSON to file");
}

logging::Configuration LoggingOptions::Build() const {
  using logging::LogLevel;
  logging::Configuration c;
  // Trace wins over debug: with both set the level is kTrace, and with neither it is kInfo.
  c.level = trace ? LogLevel::kTrace : debug ? LogLevel::kDebug : LogLevel::kInfo;
  // The match is exact, so "JSON" or an unknown format falls back to text without an error.
  c.format = log_format == "json" ? logging::LogFormat::kJson : logging::LogFormat::kText;
  c.disable_timestamp = true;
  c.silent = silent;
  auto add = [&](const std::string& file, LogLevel level) {
    // An empty file name means the option was not given, and no hook is added.
    if (file.empty()) return;
    logging::FileHook hook;
    hook.file = file;
    hook.level = level;
    c.hooks.push_back(hook);
  };
  // The general log file follows the chosen level, while the other two have fixed ones: without
  // --debug or --trace, log_file gets kInfo but debug_log_file still gets kDebug.
  add(log_file, c.level);
  add(debug_log_file, LogLevel::kDebug);
  add(error_log_file, LogLevel::kError);
  return c;
}

void LoggingOptions::Configure() const { logging::Configure(Build()); }

void NovpOptions::BindNovpFlags(FlagSet& flags) {
  flags.Bool(&disable_novp, "disable-novp", config::GetBool("disable-novp"),
             "Overwrite '--accept' and disable NOVP");
}

void NovpOptions::Configure() const { analytics::ConfigureCollector(disable_novp); }

void ProgressOptions::BindProgressFlags(FlagSet& flags) {
  flags.Bool(&no_progress, "no-progress", config::GetBool("no-progress"),
             "Do no show progress bar on long running operations");
}

void ProgressOptions::Configure() const { progress::SetSilent(no_progress); }

}  // namespace zandrel::cmd
