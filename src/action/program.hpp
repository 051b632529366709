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
#include <string_view>

#include "errors/errors.hpp"
#include "json/binding.hpp"
#include "logging/logging.hpp"

namespace zandrel::action {

// An action's output lines are cut at this length; the rest up to the next line feed is dropped
// and the run fails.
inline constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;
// A JSON payload nested deeper than this counts as undecodable.
inline constexpr int kMaxPayloadDepth = 128;
// Server writes an action can drive in one run: task lines (each creates a task and completes the
// one before) and transaction lines (each saves the transaction-log entry). Lines beyond the
// bound are refused and the run fails, as it does for too many properties.
inline constexpr size_t kMaxActionTasks = 100;
inline constexpr size_t kMaxActionTransactions = 100;
// The bytes of transaction data an action may write in one run.
inline constexpr size_t kMaxActionTransactionBytes = 4 * 1024 * 1024;
// Once the action and everything it started have ended, its output is waited for at most this
// long; what the pipes hold then is read all the same.
inline constexpr std::chrono::seconds kOutputGrace{5};
// The variables the tool reads for itself (credentials, keys, inputs, settings) are not the
// action's: it gets what it needs through its context.
inline constexpr std::string_view kWithheldVariablePrefix = "ZANDREL_";

// Callbacks run on the output reader threads, one at a time. A throw is caught and recorded as
// the run's error.
using LogCallback = std::function<void(const std::string& message, logging::LogLevel level,
                                       const std::optional<logging::Fields>& fields)>;
using PropertyCallback =
    std::function<void(const std::string& name, const json::Json& value, bool secure)>;
// `data`: an object, or null for no data.
using TaskCallback = std::function<void(const std::string& operation, const json::Json& data)>;
using TransactionCallback = std::function<void(const json::Json& data)>;
// Checks that the opened executable at `path` may be run; throws when not.
using ExecutableCheck = std::function<void(const std::string& path, int fd)>;

// Accepts only the very file that the check of the add-on package verified
// (solution::CheckVerifiedFile).
void CheckVerifiedExecutable(const std::string& path, int fd);

class Program {
 public:
  // `dir`: the action folder (elements::element::GetElementArtifactDir of the action name).
  explicit Program(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  // The action's name, as messages about it show it: `name` when set, else the folder's name.
  std::string Name() const;

  // The name of the action in the manifest (messages only).
  std::string name;

  // Absent callbacks leave their entries unhandled (no log for OnLog; errors still count).
  LogCallback OnLog;
  PropertyCallback OnProperty;
  TaskCallback OnTask;
  TransactionCallback OnTransactionLog;
  // Run on the opened executable before it starts; what runs is that open file, not whatever
  // the path names by then. Absent: run unchecked (tests of the runner itself).
  ExecutableCheck CheckExecutable = CheckVerifiedExecutable;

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
