// The log of one behaviour invocation run by the server: one JSON object per line, each a
// structured log record of the executor, read into entries that can be tested for errors and
// replayed through the tool's own logger.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace zandrel::entity {

struct BehaviourLogEntry {
  std::string msg;
  logging::LogLevel level = logging::LogLevel::kInfo;
  logging::Fields fields;  // every other member of the record

  // Panic and error entries.
  bool IsError() const {
    return level == logging::LogLevel::kPanic || level == logging::LogLevel::kError;
  }
};

// The entries of one invocation log, in the log's order.
class BehaviourLogEntryCollection : public std::vector<BehaviourLogEntry> {
 public:
  using std::vector<BehaviourLogEntry>::vector;

  bool HasErrors() const;
  // The last error entry, or none.
  std::optional<BehaviourLogEntry> GetLastError() const;
  // Writes every entry to the process logger at its own level, the entry's fields added to the
  // logger's (an entry field wins). Panic entries are written at error level: a record from
  // the server never aborts the tool.
  void LogEntries() const;
  void LogEntries(const logging::Logger& logger) const;
};

// Reads a log text: line feeds around the text are dropped, the lines must each be one JSON
// object. Text that is not such a sequence gives an empty collection.
BehaviourLogEntryCollection ParseBehaviourLog(std::string_view text);

}  // namespace zandrel::entity
