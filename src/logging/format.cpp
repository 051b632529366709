/*
 * Turns one record (level, fields and message) into the bytes of one line. Both formatters first
 * pass the fields through RecordFields, which sorts them and renames those that clash with the
 * record's own keys, and then append pair after pair. The coloured form escapes control characters
 * in the message and the keys, while values in both text forms go through FormatValue, which
 * quotes whatever is not plain. Name and colour of a level both depend on Known, so a level
 * outside the enumeration is treated as info throughout.
 */
#include "logging/format.hpp"

#include <map>

#include "errors/errors.hpp"

namespace zandrel::logging {
namespace {

// Minimum widths in characters; 7 fits "WARNING", the longest level name, so the messages line up.
constexpr int kLevelWidth = 7;
constexpr int kMessageWidth = 44;

LogLevel Known(LogLevel level) {
  return static_cast<uint32_t>(level) <= static_cast<uint32_t>(LogLevel::kTrace) ? level
                                                                                 : LogLevel::kInfo;
}

int ColorCode(LogLevel level) {
  switch (Known(level)) {
    case LogLevel::kPanic:
    case LogLevel::kError:
      return 31;
    case LogLevel::kWarn:
      return 33;
    case LogLevel::kInfo:
      return 36;
    default:
      return 37;
  }
}

// Characters, not bytes, count for the padding; a byte that is not valid UTF-8 counts as one.
size_t CharCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    // A byte of the form 10xxxxxx continues a character and is not counted, so C3 A9 is two bytes
    // but one character.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Pads on the right and never cuts: "hello" at width 44 gets 39 blanks, a text of 50 characters
// goes out whole. The comparison also keeps the unsigned subtraction from wrapping.
void AppendPadded(std::string& out, std::string_view text, size_t width) {
  out += text;
  size_t n = CharCount(text);
  if (n < width) out.append(width - n, ' ');
}

// Bytes of 0x80 and above are not plain, so non-ASCII text is quoted. Empty text is not quoted and
// leaves nothing after the equals sign.
bool NeedsQuoting(std::string_view text) {
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

std::string QuoteIfNeeded(std::string text) {
  return NeedsQuoting(text) ? json::QuoteText(text) : text;
}

// Text for a terminal: control characters (C0 but line feed and tab, DEL, and C1) are written as
// escapes, so text from outside (an action's messages and field names) cannot move the cursor,
// recolour or retitle the console.
std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The fields in key order. A field named like a key of the record itself keeps its value under
// "fields.<name>" so that neither is lost.
std::map<std::string, const json::Json*> RecordFields(const Fields& fields) {
  // Holds addresses of the values in `fields`, which must outlive the map.
  std::map<std::string, const json::Json*> sorted;
  for (const auto& [key, value] : fields) {
    if (key == "level" || key == "msg") {
      // Fields arrive in key order, so a field already called "fields.level" is in the map before
      // "level" is renamed, and the renamed one takes its place.
      sorted.insert_or_assign("fields." + key, &value);
    } else {
      sorted.emplace(key, &value);
    }
  }
  return sorted;
}

std::string JsonText(const json::Json& value) {
  // Invalid UTF-8 is replaced by U+FFFD; the library's default handler would throw instead.
  return value.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

}  // namespace

std::string_view LevelName(LogLevel level) {
  switch (Known(level)) {
    case LogLevel::kPanic:
      return "panic";
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarn:
      return "warning";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kTrace:
      return "trace";
    default:
      return "info";
  }
}

std::string FormatValue(const json::Json& value) {
  if (value.is_string()) return QuoteIfNeeded(value.get<std::string>());
  return QuoteIfNeeded(json::DefaultText(value));
}

std::string TextFormatter::Format(LogLevel level, const Fields& fields,
                                  const std::string& message) const {
  auto sorted = RecordFields(fields);
  std::string out;
  if (colors_) {
    std::string color = fmt::format("\x1b[{}m", ColorCode(level));
    std::string name(LevelName(level));
    for (char& c : name) c = static_cast<char>(c - 'a' + 'A');
    out += color;
    AppendPadded(out, name, kLevelWidth);
    out += "\x1b[0m ";
    // Escaping comes before padding, so the width counts what is shown: an ESC byte takes four
    // columns as \x1b.
    AppendPadded(out, EscapeControls(message), kMessageWidth);
    // Together with the blank that starts each field this leaves two blanks before the first
    // field; a record without fields ends with one blank.
    out += ' ';
    for (const auto& [key, value] : sorted) {
      out += ' ';
      out += color;
      out += EscapeControls(key);
      out += "\x1b[0m=";
      out += FormatValue(*value);
    }
  } else {
    out += "level=";
    out += QuoteIfNeeded(std::string(LevelName(level)));
    out += " msg=";
    out += QuoteIfNeeded(message);
    for (const auto& [key, value] : sorted) {
      out += ' ';
      out += key;
      out += '=';
      out += FormatValue(*value);
    }
  }
  out += '\n';
  return out;
}

std::string JsonFormatter::Format(LogLevel level, const Fields& fields,
                                  const std::string& message) const {
  auto sorted = RecordFields(fields);
  // Both values must live until the loop ends, because the map keeps only their addresses.
  // RecordFields has already moved fields with these two names away, so nothing is overwritten
  // here.
  json::Json level_value = std::string(LevelName(level));
  json::Json message_value = message;
  sorted["level"] = &level_value;
  sorted["msg"] = &message_value;
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : sorted) {
    if (!first) out += ',';
    first = false;
    out += JsonText(json::Json(key));
    out += ':';
    out += JsonText(*value);
  }
  out += "}\n";
  return out;
}

std::unique_ptr<Formatter> MakeFormatter(LogFormat format, bool colors) {
  switch (format) {
    case LogFormat::kText:
      return std::make_unique<TextFormatter>(colors);
    case LogFormat::kJson:
      return std::make_unique<JsonFormatter>();
  }
  // Reached only by a value cast from outside the enumeration, as both named formats return above.
  throw errors::Newf("Log Format {} is not supported", static_cast<int>(format));
}

}  // namespace zandrel::logging
