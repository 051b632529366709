/*
 * Sends log records to a list of hooks, each with its own set of levels, formatter and writer.
 * BuildBackend assembles the hooks from the configuration: two for the console unless silent, then
 * one per file. Log masks a record once, then formats and writes it for each hook that takes its
 * level. A failure goes to Report, which prints it to the error stream and never throws, so
 * logging does not stop the caller. Console writes and reports share one mutex.
 */
#include "logging/backend.hpp"

#include <iostream>

#include "utils/secrets.hpp"

namespace zandrel::logging {
namespace {

std::set<LogLevel> LevelsUpTo(LogLevel most_detailed) {
  std::set<LogLevel> levels;
  // Relies on the numbering of LogLevel, where a higher number means more detail. The second bound
  // keeps a value beyond kTrace from adding levels that do not exist.
  for (uint32_t l = 0;
       l <= static_cast<uint32_t>(most_detailed) && l <= static_cast<uint32_t>(LogLevel::kTrace);
       ++l) {
    levels.insert(static_cast<LogLevel>(l));
  }
  return levels;
}

int64_t MaxBytes(const FileHook& hook) {
  // Widened to 64 bits before multiplying: 4096 MiB is 4294967296 bytes, which does not fit in 32
  // bits. Zero or a negative size selects the default.
  return hook.max_size > 0 ? int64_t{hook.max_size} * 1024 * 1024
                           : RotatingFileWriter::kDefaultMaxBytes;
}

}  // namespace

void ConsoleWriter::Write(std::string_view record) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  // Runs under the same lock as the write, so no other holder of the mutex can print between
  // erasing and writing.
  EraseConsoleDisplay();
  stream_->write(record.data(), static_cast<std::streamsize>(record.size()));
  stream_->flush();
  if (!stream_->good()) {
    // Clear the state so the next record is tried again.
    stream_->clear();
    throw errors::Newf("write {}: stream is not writable", name_);
  }
}

void Backend::Log(LogLevel level, const Fields& given_fields, const std::string& given_message) {
  // A number outside the known levels is logged as info, since it might otherwise match no hook
  // and vanish.
  if (static_cast<uint32_t>(level) > static_cast<uint32_t>(LogLevel::kTrace)) {
    level = LogLevel::kInfo;
  }
  // Whatever a record carries (an error a server echoed, a text of an action), no secret of the
  // run reaches the console or a log file.
  const std::string message = utils::MaskSecrets(given_message);
  Fields fields;
  for (const auto& [key, value] : given_fields) {
    // Keys are masked as well as values. If two keys become equal after masking, emplace keeps the
    // one that came first.
    fields.emplace(utils::MaskSecrets(key), utils::MaskSecretsInValue(value));
  }
  for (const auto& hook : hooks_) {
    if (!hook.levels.contains(level)) continue;
    std::string record;
    try {
      record = hook.formatter->Format(level, fields, message);
    } catch (const std::exception& e) {
      Report(errors::Wrapf(e, "{} format log", hook.name));
      // The first failure ends the record: hooks later in the list do not get it. This also holds
      // for write failures below.
      return;
    } catch (...) {
      Report(errors::WrapCurrent({fmt::format("{} format log", hook.name)}));
      return;
    }
    try {
      hook.writer->Write(record);
    } catch (const std::exception& e) {
      // The writer's lock is already released here by unwinding, so Report can take the same
      // mutex.
      Report(errors::Wrapf(e, "{} write log", hook.name));
      return;
    } catch (...) {
      Report(errors::WrapCurrent({fmt::format("{} write log", hook.name)}));
      return;
    }
  }
}

void Backend::Report(const errors::Error& failure) const {
  try {
    std::string text = "Failed to fire hook: " + failure.Format(errors::Form::kDefault) + "\n";
    std::lock_guard<std::mutex> lock(OutputMutex());
    report_->write(text.data(), static_cast<std::streamsize>(text.size()));
    report_->flush();
    // Clears error flags left by a failed write, so that a later report is tried again.
    report_->clear();
  } catch (...) {
    // Nowhere left to report to; the command goes on.
  }
}

std::shared_ptr<Backend> BuildBackend(const Configuration& configuration) {
  std::ostream* out = configuration.out ? configuration.out : &std::cout;
  std::ostream* err = configuration.err ? configuration.err : &std::cerr;
  std::vector<Hook> hooks;
  if (!configuration.silent) {
    // Info and warn go to stdout at each configured level; debug and trace only add to them. Panic
    // and error go to stderr, so no level is printed by both console hooks.
    std::set<LogLevel> out_levels{LogLevel::kInfo, LogLevel::kWarn};
    if (configuration.level == LogLevel::kDebug || configuration.level == LogLevel::kTrace) {
      out_levels.insert(LogLevel::kDebug);
    }
    if (configuration.level == LogLevel::kTrace) out_levels.insert(LogLevel::kTrace);
    hooks.push_back(Hook{"stdout", std::move(out_levels), MakeFormatter(configuration.format, true),
                         std::make_unique<ConsoleWriter>(out, "stdout")});
    hooks.push_back(Hook{"stderr",
                         {LogLevel::kPanic, LogLevel::kError},
                         MakeFormatter(configuration.format, true),
                         std::make_unique<ConsoleWriter>(err, "stderr")});
  }
  // File hooks are added even when silent, and each follows its own level instead of the
  // configured one.
  for (const auto& file : configuration.hooks) {
    auto writer = std::make_shared<RotatingFileWriter>(file.file, MaxBytes(file));
    hooks.push_back(Hook{std::string(kFileHookName), LevelsUpTo(file.level),
                         MakeFormatter(configuration.format, false),
                         std::make_unique<FileWriter>(std::move(writer))});
  }
  // Formats are checked even when there is no output at all.
  MakeFormatter(configuration.format, false);
  return std::make_shared<Backend>(std::move(hooks), err);
}

}  // namespace zandrel::logging
