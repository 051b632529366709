// The option groups the root command owns: logging, usage data and progress; and the key
// replacer that turns configuration keys into environment variable names.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cmd/command.hpp"
#include "logging/logging.hpp"

namespace zandrel::cmd {

// Texts replaced in configuration keys to form environment variable names: "-" becomes "_".
const std::vector<std::pair<std::string, std::string>>& EnvInputReplacements();

struct LoggingOptions {
  bool debug = false;
  bool trace = false;
  bool silent = false;
  std::string log_format;
  std::string log_file;
  std::string debug_log_file;
  std::string error_log_file;

  // Registers --debug, --trace, --silent, --log-format, --log-file, --debug-log-file and
  // --error-log-file with defaults from the configuration keys of the same names.
  void BindLoggingFlags(FlagSet& flags);
  // The logging configuration these options ask for.
  logging::Configuration Build() const;
  // Installs it as the process-wide configuration and logger.
  void Configure() const;
};

struct NovpOptions {
  // Not bound to an option: the acceptance flag is the root's own.
  bool accept = false;
  bool disable_novp = false;

  void BindNovpFlags(FlagSet& flags);
  // Installs the silent usage-data collector with --disable-novp, else a collector that reports.
  void Configure() const;
};

struct ProgressOptions {
  bool no_progress = false;

  void BindProgressFlags(FlagSet& flags);
  // Switches the progress display off with --no-progress, on otherwise.
  void Configure() const;
};

}  // namespace zandrel::cmd
