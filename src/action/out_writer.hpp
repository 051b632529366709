// The pieces of one action run: its error recorder and the line splitter of each output stream.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "action/filter.hpp"
#include "action/program.hpp"
#include "errors/errors.hpp"

namespace zandrel::action {

// The run's error. The first text becomes an error with exactly that message; each further text
// replaces it with one whose message is the previous message, a line feed and the new text.
// Texts are taken literally (never as a format), with the run's secrets masked, and only the end
// of them is kept (TextTail), however many the action prints.
class RunErrors {
 public:
  void Record(std::string_view text);
  std::optional<errors::ZandrelError> Get() const;
  // Replaces the error; later texts are added to this one.
  void Set(std::optional<errors::ZandrelError> error);

 private:
  std::optional<errors::ZandrelError> base_;
  // Texts recorded since, joined (an empty text counts as one).
  TextTail added_;
  bool recorded_ = false;
};

// What the two streams of one run have asked of the server so far: task and transaction lines
// are bounded per run.
struct RunCounts {
  size_t tasks = 0;
  size_t transactions = 0;
  size_t transaction_bytes = 0;
};

// Splits one stream into lines and handles each under the lock that the run's two writers
// share, so callbacks and the recorder are never entered concurrently.
class OutWriter {
 public:
  // `counts`: shared by the run's two writers; nothing: this writer counts for itself.
  OutWriter(bool error_stream, const Program& program, RunErrors& errors, std::mutex& lock,
            RunCounts* counts = nullptr)
      : error_stream_(error_stream),
        program_(program),
        errors_(errors),
        lock_(lock),
        counts_(counts != nullptr ? counts : &own_counts_) {}

  // Appends a chunk and handles every line it completes. Never throws.
  void Write(std::string_view chunk);
  // Handles a non-empty unterminated rest as a last line.
  void Close();

 private:
  void EndLine();
  void HandleOutputLine(const std::string& line);
  void HandleLogLine(const std::string& line);
  void HandleLogEntry(const std::string& payload);
  void HandlePropertyEntry(std::string_view key, const std::string& payload);
  void HandleTaskEntry(const std::string& payload);
  void HandleTransactionEntry(const std::string& payload);
  void Log(const std::string& message, logging::LogLevel level,
           const std::optional<logging::Fields>& fields);
  // A warning of the tool about the action's output (never quoting what may hold a secret).
  void Warn(const std::string& message);

  bool error_stream_;
  const Program& program_;
  RunErrors& errors_;
  std::mutex& lock_;
  RunCounts own_counts_;
  RunCounts* counts_;
  std::string last_line_;
  bool cut_ = false;  // the current line passed kMaxLineBytes; the rest is dropped
};

// Decodes a protocol payload; nothing when it is not JSON or nests deeper than kMaxPayloadDepth.
std::optional<json::Json> DecodePayload(std::string_view payload);

}  // namespace zandrel::action
