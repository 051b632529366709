// Add-on actions: executables in an action folder of the add-on package, run with a JSON context
// on standard input, speaking a line protocol on standard output and standard error.
//
// An output line "key:payload" with key log, output, property, task or transaction is a
// protocol entry and reaches the matching callback; every other line is a plain line (logged at
// info from standard output, at error from standard error, where it also fails the run).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.hpp"
#include "json/binding.hpp"
#include "logging/logging.hpp"

namespace zandrel::action {

// An action's output lines are cut at this length; the rest up to the next line feed is dropped
// and the run fails.
inline constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;
// A JSON payload nested deeper than this counts as undecodable.
inline constexpr int kMaxPayloadDepth = 128;
// A descendant that keeps the output open after the action ended is waited for this long.
inline constexpr std::chrono::seconds kOutputGrace{5};
// Variables the tool takes its credentials from; an action gets its token through the context.
inline const std::vector<std::string> kWithheldVariables = {
    "ZANDREL_PASSWORD", "ZANDREL_AUTH_TOKEN", "ZANDREL_ENCRYPTION_KEY"};

// Callbacks run on the output reader threads, one at a time. A throw is caught and recorded as
// the run's error.
using LogCallback = std::function<void(const std::string& message, logging::LogLevel level,
                                       const std::optional<logging::Fields>& fields)>;
using PropertyCallback =
    std::function<void(const std::string& name, const json::Json& value, bool secure)>;
// `data`: an object, or null for no data.
using TaskCallback = std::function<void(const std::string& operation, const json::Json& data)>;
using TransactionCallback = std::function<void(const json::Json& data)>;

class Program {
 public:
  // `dir`: the action folder (elements::element::GetElementArtifactDir of the action name).
  explicit Program(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }

  // Absent callbacks leave their entries unhandled (no log for OnLog; errors still count).
  LogCallback OnLog;
  PropertyCallback OnProperty;
  TaskCallback OnTask;
  TransactionCallback OnTransactionLog;

  // "<dir>/linux-<arch>" when that exists and is not a folder, else "<dir>/linux".
  std::string GetExecutablePath() const;

  // Runs the action with `context` (encoded with sorted keys) on standard input; 0 minutes means
  // 60, fewer than 0 fails before anything starts. Returns the run's error, or nothing.
  std::optional<errors::ZandrelError> Execute(const json::Json& context, int timeout_minutes) const;
  template <typename T>
  std::optional<errors::ZandrelError> Execute(const T& context, int timeout_minutes) const {
    json::Json encoded;
    try {
      encoded = json::ToJson(context);
    } catch (const std::exception& e) {
      return errors::Wrap(e);
    }
    return Execute(encoded, timeout_minutes);
  }

 private:
  std::string dir_;
};

}  // namespace zandrel::action
