// The back end of the logger: a list of outputs, each receiving some levels through its own
// formatter and writer.
#pragma once

#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "logging/format.hpp"
#include "logging/logging.hpp"
#include "logging/rotating_file.hpp"

namespace zandrel::logging {

// Where an output's records go. Write gets one whole record and throws on failure.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view record) = 0;
};

// A console stream. Each record is written and flushed under OutputMutex(), so records and
// progress frames never interleave.
class ConsoleWriter : public Writer {
 public:
  ConsoleWriter(std::ostream* stream, std::string name) : stream_(stream), name_(std::move(name)) {}
  void Write(std::string_view record) override;

 private:
  std::ostream* stream_;
  std::string name_;
};

class FileWriter : public Writer {
 public:
  explicit FileWriter(std::shared_ptr<RotatingFileWriter> file) : file_(std::move(file)) {}
  void Write(std::string_view record) override { file_->Write(record); }

 private:
  std::shared_ptr<RotatingFileWriter> file_;
};

// One output ("hook").
struct Hook {
  std::string name;
  std::set<LogLevel> levels;
  std::unique_ptr<Formatter> formatter;
  std::unique_ptr<Writer> writer;
};

// Name of the log-file outputs, as failure reports show it.
inline constexpr std::string_view kFileHookName = "rotatingfile";

// Sends each record to the outputs that take its level, in order. A failing output is reported
// on `report` as "Failed to fire hook: ..." and the record goes to no later output; nothing is
// thrown to the caller.
class Backend : public LogProvider {
 public:
  Backend(std::vector<Hook> hooks, std::ostream* report)
      : hooks_(std::move(hooks)), report_(report) {}
  void Log(LogLevel level, const Fields& fields, const std::string& message) override;

  const std::vector<Hook>& hooks() const { return hooks_; }

 private:
  void Report(const errors::Error& failure) const;

  std::vector<Hook> hooks_;
  std::ostream* report_;
};

// The back end of a configuration: "stdout" and "stderr" unless silent, then one output per
// log file. Throws for an unsupported format.
std::shared_ptr<Backend> BuildBackend(const Configuration& configuration);

}  // namespace zandrel::logging
