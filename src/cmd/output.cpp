/*
 * Formats command results as a padded table, JSON or YAML and writes them to the chosen stream.
 * The formatters are pure functions that return text; only Write touches the stream. YAML is
 * written by a small recursive emitter in which EmitYaml picks the map or list form, those two
 * call back for nested values, and YamlText decides for keys and texts alike whether quotes are
 * needed.
 */
#include "cmd/output.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>

#include <fmt/format.h>

#include "errors/errors.hpp"
#include "logging/logging.hpp"

namespace zandrel::cmd {

namespace {

std::string Upper(std::string s) {
  // The cast to unsigned char is required: std::toupper is undefined for the negative values a
  // plain char may hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Display width of a UTF-8 text: one column per character.
std::size_t Width(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped, so "é", two bytes
    // long, counts as 1.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Compared in lower case, so "Yes" and "NULL" are caught as well. Map keys go through the same
// test, so a key "on" is quoted.
bool IsReservedWord(const std::string& s) {
  static const char* const kWords[] = {"true", "false", "yes", "no",   "on",    "off",   "null",
                                       "y",    "n",     "~",   ".inf", "-.inf", "+.inf", ".nan"};
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

// Whether a reader might take the text for a number or a date: YAML readers know more forms
// than JSON ("0x10", "0o7", ".5", "1_000", "2024-01-01"), so anything that starts like a number
// counts.
bool LooksNumeric(const std::string& s) {
  // The bounds check lets the callers below probe positions past the end of short texts such as
  // "-".
  auto digit = [&](std::size_t i) {
    return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]));
  };
  if (digit(0)) return true;
  // ".5" counts as a number but ".env" does not.
  if (s[0] == '.') return digit(1);
  // Covers a sign followed by a digit, as in "-1", or by a dot and a digit, as in "+.5".
  if (s[0] == '+' || s[0] == '-') return digit(1) || (s.size() > 1 && s[1] == '.' && digit(2));
  return false;
}

// A text is written plain only when no reader could take it for anything else: letters,
// digits and a few marks, no number, date, boolean or null word, no leading or trailing blank.
bool IsPlainSafe(const std::string& s) {
  // The empty test must come first, as back() needs at least one character. An empty text is thus
  // written as "".
  if (s.empty() || s.back() == ' ' || IsReservedWord(s) || LooksNumeric(s)) return false;
  unsigned char first = static_cast<unsigned char>(s[0]);
  // The first character has stricter rules: '-', '@', '+' and a blank are accepted further on but
  // not here, where '-' could start a list item and '@' is reserved in YAML.
  if (!std::isalnum(first) && first != '_' && first != '/' && first != '.') return false;
  for (unsigned char c : s) {
    // Bytes from 0x80 up pass, so "café" stays plain. A colon or '#' does not, so "a: b" is quoted
    // and can't be read as a map.
    if (!std::isalnum(c) && c != '_' && c != '/' && c != '.' && c != '-' && c != ' ' && c != '@' &&
        c != '+' && c < 0x80) {
      return false;
    }
  }
  return true;
}

std::string YamlText(const std::string& s) {
  if (IsPlainSafe(s)) return s;
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Other control characters are written as two hex digits, so the escape byte becomes \x1B.
        // Bytes of UTF-8 characters are copied unchanged.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The callers send containers here only when they are empty, which is why these can be written as
// the fixed texts {} and [].
std::string YamlScalar(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::null:
      return "null";
    case json::Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::Json::value_t::string:
      return YamlText(v.get_ref<const std::string&>());
    case json::Json::value_t::object:
      return "{}";
    case json::Json::value_t::array:
      return "[]";
    default:
      // Numbers take their JSON form, which YAML reads as well.
      return json::Dump(v);
  }
}

bool IsBlock(const json::Json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

// Declared ahead because maps and lists call it for nested values.
void EmitYaml(std::string& out, const json::Json& v, int indent);

// The first line of a block continues the current line ("-   " of a list item); the others
// start at `indent`.
void EmitMap(std::string& out, const json::Json& v, int indent, bool continue_line) {
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // The indent is left out for a first entry that follows a list marker on the same line.
    if (!(first && continue_line)) out += std::string(static_cast<std::size_t>(indent), ' ');
    first = false;
    out += YamlText(it.key()) + ":";
    if (IsBlock(it.value())) {
      out += "\n";
      // A nested block starts on its own line, 4 columns deeper: {"a":{"b":1}} gives "a:" and then
      // "    b: 1".
      EmitYaml(out, it.value(), indent + 4);
    } else {
      out += " " + YamlScalar(it.value()) + "\n";
    }
  }
}

void EmitList(std::string& out, const json::Json& v, int indent, bool continue_line) {
  bool first = true;
  for (const auto& e : v) {
    if (!(first && continue_line)) out += std::string(static_cast<std::size_t>(indent), ' ');
    first = false;
    if (e.is_object() && !e.empty()) {
      // The marker is 4 columns wide to match indent + 4, so the later keys of the item line up
      // with its first: {"a":1,"b":2} gives "-   a: 1" and then "    b: 2".
      out += "-   ";
      EmitMap(out, e, indent + 4, true);
    } else if (e.is_array() && !e.empty()) {
      out += "-   ";
      // A list within a list starts on the same line: [[1,2]] gives "-   - 1" and then "    - 2".
      EmitList(out, e, indent + 4, true);
    } else {
      out += "- " + YamlScalar(e) + "\n";
    }
  }
}

void EmitYaml(std::string& out, const json::Json& v, int indent) {
  if (v.is_object() && !v.empty()) {
    EmitMap(out, v, indent, false);
  } else if (v.is_array() && !v.empty()) {
    EmitList(out, v, indent, false);
  } else {
    // Reached with a scalar or empty value, so an empty result prints as {} or [] rather than as
    // nothing.
    out += std::string(static_cast<std::size_t>(indent), ' ') + YamlScalar(v) + "\n";
  }
}

}  // namespace

std::string FormatTable(const TableRow& header, const std::vector<TableRow>& rows) {
  std::size_t columns = header.size();
  // Rows may be longer or shorter than the header; the widest row sets the number of columns, and
  // missing cells are printed blank.
  for (const auto& r : rows) columns = std::max(columns, r.size());
  std::vector<std::size_t> widths(columns, 0);
  TableRow head;
  for (const auto& h : header) head.push_back(Upper(h));
  auto measure = [&](const TableRow& r) {
    for (std::size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], Width(r[i]));
  };
  // Header and rows must all be measured before a line is built: the padding is an unsigned
  // subtraction, which would wrap around for a cell wider than its column.
  measure(head);
  for (const auto& r : rows) measure(r);
  auto line = [&](const TableRow& r) {
    std::string out;
    for (std::size_t i = 0; i < columns; ++i) {
      std::string cell = i < r.size() ? r[i] : "";
      out += " " + cell + std::string(widths[i] - Width(cell), ' ') + " ";
    }
    return out + "\n";
  };
  std::size_t total = 0;
  // The 2 stands for the blank on each side of a cell: a single column "NAME" is 4 wide and gets 6
  // dashes.
  for (auto w : widths) total += w + 2;
  std::string out = line(head);
  out += std::string(total, '-') + "\n";
  for (const auto& r : rows) out += line(r);
  return out;
}

std::string FormatJson(const json::Json& data) { return json::Dump(data, 2); }

std::string FormatYaml(const json::Json& data) {
  std::string out;
  EmitYaml(out, data, 0);
  return out;
}

void OutputOptions::BindOutputFlags(FlagSet& flags) {
  flags.StringP(&output_format, "output", "o", "table",
                "Output display format. One of: (table, json, yaml)");
}

Errors OutputOptions::ValidateOutputFlags() const {
  Errors errs;
  // The comparison is case-sensitive, so "JSON" is refused.
  if (output_format != "table" && output_format != "json" && output_format != "yaml") {
    errs.Add("Flag output must be on of: table, json, yaml");
  }
  return errs;
}

void OutputOptions::PrintTable(const TableRow& header, const std::vector<TableRow>& rows) const {
  Write(FormatTable(header, rows));
}

// The failure is logged with a note on the format and not thrown, so the caller carries on.
void OutputOptions::ReportEncodeFailure(const std::exception& e, bool yaml) const {
  logging::Error(
      errors::Wrap(e, {yaml ? "could not print YAML data" : "could not print JSON data"}));
}

void OutputOptions::Write(const std::string& text) const {
  // Taking the logging output mutex for both write and flush keeps the text in one piece against
  // other output written under that mutex.
  std::lock_guard<std::mutex> lock(logging::OutputMutex());
  // A null stream pointer means standard output; a set one sends the text elsewhere.
  std::ostream& o = out != nullptr ? *out : std::cout;
  o << text;
  o.flush();
}

}  // namespace zandrel::cmd
