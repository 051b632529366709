/*
 * Turns the raw bytes of an action's two output streams into callbacks, log records and the run's
 * error. Write gathers bytes until a line feed, EndLine takes the lock shared by both writers, and
 * HandleOutputLine sends the line to the handler its key names or logs it as a plain line.
 * Handlers may throw: EndLine catches, records the text in RunErrors and lets the next line
 * proceed. The task and transaction counters may be shared by both writers, so they are touched
 * under that lock.
 */
#include "action/out_writer.hpp"

#include <array>

#include <fmt/format.h>

#include "utils/secrets.hpp"

namespace zandrel::action {

namespace {

constexpr std::array<std::pair<std::string_view, logging::LogLevel>, 5> kLogLevels = {{
    {"error", logging::LogLevel::kError},
    {"warn", logging::LogLevel::kWarn},
    {"info", logging::LogLevel::kInfo},
    {"debug", logging::LogLevel::kDebug},
    {"trace", logging::LogLevel::kTrace},
}};

std::optional<logging::LogLevel> LevelByName(const std::string& name) {
  for (const auto& [known, level] : kLogLevels) {
    if (name == known) return level;
  }
  return std::nullopt;
}

// Changes ASCII letters alone, whatever the locale; an action's "ERROR" thus matches "error" in
// kLogLevels.
std::string ToLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Strips blanks but not tabs or carriage returns, so "plain\r" keeps its \r. The result is a view
// into the argument, which must outlive it.
std::string_view TrimSpaces(std::string_view text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
}

// Takes member `key` out of `object`: its text when it is one, else empty.
std::string TakeText(json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  // A member of another type is erased all the same: {"msg":5} gives an empty text and does not
  // turn up among the fields.
  std::string text = it->is_string() ? it->get<std::string>() : std::string();
  object.erase(it);
  return text;
}

// Whether the brackets of `text` (outside strings) nest deeper than the bound.
bool TooDeep(std::string_view text) {
  // Runs before the parser, so deep nesting is refused without building a tree. Brackets inside
  // strings do not count, which is why escapes are followed: after an escaped quote the string is
  // still open. Nesting of 128 passes, the 129th open bracket returns true.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxPayloadDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A property name the action gave, as far as a message shows it.
constexpr size_t kMaxNameInMessageBytes = 256;

// The payload of an "output" or "property" line.
struct PropertyEntry {
  std::string name;
  json::Json value;
  bool secure = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &PropertyEntry::name),
                           json::F("value", &PropertyEntry::value),
                           json::F("secure", &PropertyEntry::secure));
  }
};

}  // namespace

// Masks each text before it enters the tail, so the cut there cannot split a secret that is still
// readable. The line feed goes in front of each text but the first: "a", then "b" gives "a\nb".
void RunErrors::Record(std::string_view text) {
  if (recorded_) added_.Append("\n");
  recorded_ = true;
  added_.Append(utils::MaskSecrets(text));
}

std::optional<errors::ZandrelError> RunErrors::Get() const {
  if (!recorded_) return base_;
  if (!base_) return errors::New(added_.Text());
  return errors::New(base_->Text() + "\n" + added_.Text());
}

// Drops the texts recorded so far, so the caller must have folded them into `error` if they are to
// survive.
void RunErrors::Set(std::optional<errors::ZandrelError> error) {
  base_ = std::move(error);
  added_ = TextTail();
  recorded_ = false;
}

std::optional<json::Json> DecodePayload(std::string_view payload) {
  if (TooDeep(payload)) return std::nullopt;
  // With exceptions off, a syntax error yields a discarded value. The payload null is valid JSON
  // and returns a null value, which callers tell apart from nothing.
  json::Json value = json::Json::parse(payload, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

void OutWriter::Write(std::string_view chunk) {
  size_t pos = 0;
  // A chunk may end anywhere in a line: "a\nb" handles "a" and keeps "b" in last_line_ for the
  // next chunk. One that ends in a line feed takes another turn with an empty piece and leaves by
  // the break.
  while (pos <= chunk.size()) {
    size_t newline = chunk.find('\n', pos);
    std::string_view piece = chunk.substr(
        pos, newline == std::string_view::npos ? std::string_view::npos : newline - pos);
    if (!cut_) {
      // last_line_ does not outgrow kMaxLineBytes, so the subtraction cannot wrap. A line of
      // exactly the limit is whole; one more byte sets cut_, and the rest is skipped up to the
      // line feed.
      size_t room = kMaxLineBytes - last_line_.size();
      if (piece.size() > room) {
        last_line_.append(piece.substr(0, room));
        cut_ = true;
      } else {
        last_line_.append(piece);
      }
    }
    if (newline == std::string_view::npos) break;
    EndLine();
    pos = newline + 1;
  }
}

void OutWriter::Close() {
  if (!last_line_.empty() || cut_) EndLine();
}

void OutWriter::EndLine() {
  // The line state is reset before the handling, so a throwing callback cannot carry this line
  // into the next. It belongs to this writer alone and needs no lock. Callbacks run with the lock
  // held and must not feed a line to either writer.
  std::string line = std::move(last_line_);
  last_line_.clear();
  bool cut = cut_;
  cut_ = false;
  std::lock_guard<std::mutex> guard(lock_);
  try {
    HandleOutputLine(line);
  } catch (const std::exception& e) {
    errors_.Record(e.what());
  } catch (...) {
    errors_.Record("action output handling failed");
  }
  if (cut) {
    errors_.Record(fmt::format(
        "action output line longer than {} bytes (16 MiB): the rest of the line was dropped",
        kMaxLineBytes));
  }
}

void OutWriter::HandleOutputLine(const std::string& raw) {
  if (raw.empty()) return;
  std::string_view line = TrimSpaces(raw);
  // Splits at the first colon and wants text on both sides: "log:" and ":x" are plain lines. Keys
  // match exactly, so "LOG:x" and "log :x" are plain too.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0 && colon + 1 < line.size()) {
    std::string_view key = line.substr(0, colon);
    std::string payload(line.substr(colon + 1));
    if (key == "log") return HandleLogEntry(payload);
    if (key == "output" || key == "property") return HandlePropertyEntry(key, payload);
    if (key == "task") return HandleTaskEntry(payload);
    if (key == "transaction") return HandleTransactionEntry(payload);
  }
  HandleLogLine(std::string(line));
}

void OutWriter::Log(const std::string& message, logging::LogLevel level,
                    const std::optional<logging::Fields>& fields) {
  if (!program_.OnLog) return;
  std::optional<logging::Fields> filtered;
  if (fields) {
    filtered.emplace();
    for (const auto& [key, value] : *fields) (*filtered)[FilterText(key)] = FilterData(value);
  }
  program_.OnLog(FilterText(message), level, filtered);
}

void OutWriter::HandleLogLine(const std::string& line) {
  if (!error_stream_) return Log(line, logging::LogLevel::kInfo, std::nullopt);
  Log(line, logging::LogLevel::kError, std::nullopt);
  errors_.Record(line);
}

void OutWriter::HandleLogEntry(const std::string& payload) {
  std::optional<logging::Fields> fields;
  std::optional<json::Json> decoded = DecodePayload(payload);
  if (decoded && decoded->is_null()) {
    // No fields at all.
  } else if (decoded && decoded->is_object()) {
    std::string message = TakeText(*decoded, "msg");
    std::string level_name = ToLower(TakeText(*decoded, "level"));
    fields.emplace();
    for (auto& [key, value] : decoded->items()) (*fields)[key] = value;
    if (message.empty() && fields->empty()) return;
    // A level the action names wins over the stream: "info" on standard error is logged at info
    // and does not fail the run. An unknown one such as "warning" falls back to the stream's own,
    // error or info.
    std::optional<logging::LogLevel> level = LevelByName(level_name);
    if (level) {
      Log(message, *level, fields);
      if (*level == logging::LogLevel::kError) errors_.Record(message);
    } else if (error_stream_) {
      errors_.Record(message);
      Log(message, logging::LogLevel::kError, fields);
    } else {
      Log(message, logging::LogLevel::kInfo, fields);
    }
  } else {
    // Not JSON, or not an object: the payload is the message, without a level.
    fields = logging::Fields{};
    if (error_stream_) {
      errors_.Record(payload);
      Log(payload, logging::LogLevel::kError, fields);
    } else {
      Log(payload, logging::LogLevel::kInfo, fields);
    }
  }
}

// Skips FilterText, so callers must mask what they put in `message`.
void OutWriter::Warn(const std::string& message) {
  if (program_.OnLog) return program_.OnLog(message, logging::LogLevel::kWarn, std::nullopt);
  logging::Warn(message);
}

void OutWriter::HandlePropertyEntry(std::string_view key, const std::string& payload) {
  if (!program_.OnProperty) return;
  std::optional<json::Json> decoded = DecodePayload(payload);
  PropertyEntry entry;
  bool decodes = decoded.has_value();
  // A null payload keeps the defaults and reaches the callback as an empty name, a null value and
  // not secure.
  if (decodes && !decoded->is_null()) {
    try {
      json::FromJson(*decoded, entry);
    } catch (const std::exception&) {
      decodes = false;
    }
  }
  if (!decodes) {
    // A line such as "output: configuration written" is not for the tool. The payload may hold
    // a secret, so the warning does not quote it.
    return Warn(fmt::format(
        "action {}: a \"{}\" line whose payload is not a JSON object with a name and a value was "
        "ignored",
        program_.Name(), key));
  }
  // A property's name is shown and stored in the clear wherever the property goes.
  if (utils::HoldsSecret(entry.name)) {
    throw errors::Newf("action {} may not set property '{}': its name holds a secret of the run",
                       program_.Name(), FilterText(entry.name, kMaxNameInMessageBytes));
  }
  // A value the action did not mark secure is stored in the clear: one holding a secret of the
  // run (a connection string with the password in it, the access token) is stored encrypted.
  bool secure = entry.secure;
  if (!secure && utils::HoldsSecretValue(entry.value)) {
    secure = true;
    Warn(fmt::format(
        "action {} set property '{}' to a value holding a secret of the run: it is stored as a "
        "secure property",
        program_.Name(), FilterText(entry.name, kMaxNameInMessageBytes)));
  }
  program_.OnProperty(entry.name, entry.value, secure);
}

void OutWriter::HandleTaskEntry(const std::string& payload) {
  if (!program_.OnTask) return;
  std::optional<json::Json> decoded = DecodePayload(payload);
  std::string operation;
  json::Json data;
  if (!decoded || !(decoded->is_object() || decoded->is_null())) {
    operation = payload;
  } else {
    if (decoded->is_null()) return;  // no "operation"
    auto it = decoded->find("operation");
    if (it == decoded->end() || !it->is_string()) return;
    operation = it->get<std::string>();
    decoded->erase(it);
    data = std::move(*decoded);
  }
  // Counts before it refuses: task 100 passes, task 101 throws and so records one error, and from
  // 102 on the lines are dropped in silence. Lines without a usable operation returned above and
  // do not count.
  if (++counts_->tasks > kMaxActionTasks) {
    if (counts_->tasks > kMaxActionTasks + 1) return;
    throw errors::Newf("action {} reported more than {} tasks: the rest were refused",
                       program_.Name(), kMaxActionTasks);
  }
  program_.OnTask(FilterText(operation), data.is_null() ? data : FilterData(data));
}

void OutWriter::HandleTransactionEntry(const std::string& payload) {
  if (!program_.OnTransactionLog) return;
  std::optional<json::Json> decoded = DecodePayload(payload);
  if (!decoded || !(decoded->is_object() || decoded->is_null())) return;
  RunCounts& counts = *counts_;
  // Taken before the counters move, so the line that crosses a bound throws once and later ones
  // are dropped in silence. With payloads of 614408 bytes six fit in 4194304; the seventh brings
  // the sum to 4300856 and throws, the eighth is dropped.
  bool refused_before = counts.transactions > kMaxActionTransactions ||
                        counts.transaction_bytes > kMaxActionTransactionBytes;
  ++counts.transactions;
  if (!refused_before) counts.transaction_bytes += decoded->is_null() ? 0 : payload.size();
  if (refused_before) return;
  if (counts.transactions > kMaxActionTransactions) {
    throw errors::Newf("action {} wrote transaction data more than {} times: the rest was refused",
                       program_.Name(), kMaxActionTransactions);
  }
  if (counts.transaction_bytes > kMaxActionTransactionBytes) {
    throw errors::Newf(
        "action {} wrote more than {} bytes of transaction data: the rest was refused",
        program_.Name(), kMaxActionTransactionBytes);
  }
  // The transaction log is stored in the clear, and an action reads its data back only to find
  // what it made: a secret of the run there is masked (the action has its secrets in its
  // context).
  if (utils::HoldsSecretValue(*decoded)) {
    Warn(fmt::format(
        "action {} wrote transaction data holding a secret of the run: the secret was masked",
        program_.Name()));
    return program_.OnTransactionLog(utils::MaskSecretsInValue(*decoded));
  }
  program_.OnTransactionLog(*decoded);
}

}  // namespace zandrel::action
