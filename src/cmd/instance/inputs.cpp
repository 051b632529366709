/*
 * Carries instance inputs from option text to typed, checked JSON values, and encrypts or decrypts
 * the secure ones. InputOptions registers options whose storage is shared with an InputCollection.
 * Once the command line is read, Parse takes the raw text from that storage or from a companion
 * file, converts it by declared type and returns a second collection together with the messages.
 * Validate belongs on that second collection and applies the required, allowed-value, length and
 * range rules. EncryptInputs and DecryptInputs stand apart from this path: they work on plain JSON
 * objects and share one conversion loop.
 */
#include "cmd/instance/inputs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "config/registry.hpp"
#include "crypto/cipher.hpp"
#include "errors/errors.hpp"
#include "json/text.hpp"
#include "solution/manifest.hpp"

namespace zandrel::cmd::instance {

namespace {

bool IsMultiline(const solution::Input& input) { return input.view == "multiline"; }

// Used for option names and also for system error texts, which then read on in the middle of a
// message.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What the option parser accepts as a long option name.
bool IsValidOptionName(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') {
      return false;
    }
  }
  return true;
}

// Reads at most one byte more than the limit, so a huge file or an endless stream is never
// taken whole; pipes and process substitutions read as files do.
std::string ReadInputFile(const std::string& path, const std::string& input_name) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is copied first, because building the message may call functions that overwrite it.
    int err = errno;
    throw errors::Wrapf(errors::Newf("open {}: {}", path, Lower(std::strerror(err))),
                        "Error when opening file for input '{}'", input_name);
  }
  std::string content;
  char buffer[4096];
  // With exactly the limit read, the loop runs once more and asks for a single byte: end of file
  // means the content fits, one more byte means it is too long.
  while (content.size() <= kInputFileLimit) {
    std::size_t want = std::min(sizeof(buffer), kInputFileLimit + 1 - content.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so trying again loses nothing.
      if (errno == EINTR) continue;
      // Saved before close, which can change errno itself.
      int err = errno;
      ::close(fd);
      throw errors::Wrapf(errors::Newf("read {}: {}", path, Lower(std::strerror(err))),
                          "Error when opening file for input '{}'", input_name);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (content.size() > kInputFileLimit) {
    throw errors::Newf("Content size of {} is over the limit of {}KB", path,
                       kInputFileLimit / 1024);
  }
  return content;
}

// Accepts an optional sign and decimal digits that fit 64 bits. from_chars takes no leading '+',
// so one is removed by hand: "+42" gives 42. "12x" fails because parsing stops before the end, and
// 9223372036854775808 fails with a range error.
std::optional<int64_t> ParseInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Once a '+' is removed, a second sign must be refused here, or "+-5" would be read as -5. The
  // empty check comes first because front() needs a character.
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && text.front() == '+')) {
    return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Finite numbers only: NaN and infinities would pass every bound and cannot be written as
// JSON.
std::optional<double> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && text.front() == '+')) {
    return std::nullopt;
  }
  double value = 0;
  // The general format takes both "2.5" and "2.5e3". A number too large for a double, such as
  // 1e400, comes back as a range error and is refused below.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                   std::chars_format::general);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // from_chars reads "nan" and "inf" without an error, so they have to be caught separately.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Cuts exactly `count` digits off the front of `s`. On failure `s` keeps its text, but `out` may
// already have changed.
bool TakeDigits(std::string_view& s, std::size_t count, int& out) {
  if (s.size() < count) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(count);
  return true;
}

bool TakeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "2006-01-02": four-digit year, two-digit month and day, a real calendar date.
bool TakeDate(std::string_view& s) {
  int year = 0, month = 0, day = 0;
  // Each step removes what it matched, so the order of the calls is the format itself. "2024-2-1"
  // fails at the month, where two digits are wanted and "2-" is found.
  if (!TakeDigits(s, 4, year) || !TakeChar(s, '-') || !TakeDigits(s, 2, month) ||
      !TakeChar(s, '-') || !TakeDigits(s, 2, day)) {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it is used as an index; month 0 would read in front of the
  // table.
  if (month < 1 || month > 12 || day < 1) return false;
  // For 2024-02-29 this gives 28 + 1 = 29 and the day passes; for 2023 it stays 28 and the day is
  // refused.
  int days = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  return day <= days;
}

// TakeDate shortens `s`, so the empty check after it refuses trailing text such as a time.
bool IsDate(std::string_view s) { return TakeDate(s) && s.empty(); }

// "2006-01-02T15:04:05".
bool IsDateTime(std::string_view s) {
  int hour = 0, minute = 0, second = 0;
  // The ranges are tested last, when all three numbers have been read. Hour 24, second 60 and a
  // trailing time zone are refused.
  return TakeDate(s) && TakeChar(s, 'T') && TakeDigits(s, 2, hour) && TakeChar(s, ':') &&
         TakeDigits(s, 2, minute) && TakeChar(s, ':') && TakeDigits(s, 2, second) && s.empty() &&
         hour < 24 && minute < 60 && second < 60;
}

// Converts one text by the declared type, which is compared case-sensitively. Dates are only
// checked and stay text. Failures are thrown, and Parse turns them into messages, so one bad input
// does not hide the problems of the next.
json::Json ParseScalar(const solution::Input& input, const std::string& text,
                       const std::string& flag) {
  const std::string& type = input.type;
  if (type.empty() || type == "String") return text;
  if (type == "Integer") {
    auto v = ParseInteger(text);
    if (!v) throw errors::Newf("flag {} must be a valid integer", flag);
    return *v;
  }
  if (type == "Decimal") {
    auto v = ParseDecimal(text);
    if (!v) throw errors::Newf("flag {} must be a valid decimal", flag);
    return *v;
  }
  if (type == "Boolean") {
    auto v = config::ParseBool(text);
    if (!v) throw errors::Newf("flag {} must be a valid boolean", flag);
    return *v;
  }
  if (type == "Date") {
    if (!IsDate(text)) {
      throw errors::Newf("flag {} must be in date format (Example: 2006-01-02)", flag);
    }
    return text;
  }
  if (type == "DateTime") {
    if (!IsDateTime(text)) {
      throw errors::Newf("flag {} must be in date and time format (Example: 2006-01-02T15:04:05)",
                         flag);
    }
    return text;
  }
  // Reached only for an input that has a value, since Parse skips the others before it gets here.
  throw errors::Newf("input type '{}' is not implemented", type);
}

// A bound raw value that counts as given.
bool HasValue(const json::Json& raw) {
  // An empty text is the same as no value, so an option left at an empty default counts as absent.
  if (raw.is_string()) return !raw.get_ref<const std::string&>().empty();
  if (raw.is_array()) {
    if (raw.empty()) return false;
    for (const auto& e : raw) {
      // One empty element makes the whole list count as absent: ["a", ""] has no value.
      if (!e.is_string() || e.get_ref<const std::string&>().empty()) return false;
    }
    return true;
  }
  return false;
}

// Cuts a bound toward zero for integer inputs: 1.9 becomes 1 and -1.9 becomes -1. Bounds outside
// the 64-bit range are clamped first, because casting such a double is undefined. The comparisons
// are negated so that NaN, which fails every comparison, ends in the first branch instead of the
// cast.
int64_t TruncateBound(double bound) {
  if (!(bound > static_cast<double>(std::numeric_limits<int64_t>::min()))) {
    return std::numeric_limits<int64_t>::min();
  }
  // The largest int64_t rounds up to 2^63 as a double, so the bound must be strictly below it to
  // be cast.
  if (!(bound < static_cast<double>(std::numeric_limits<int64_t>::max()))) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(std::trunc(bound));
}

void CheckAllowed(const solution::Input& input, const std::string& key, const std::string& flag,
                  Errors& messages) {
  // An input without a list of allowed values accepts any.
  if (!input.values.empty() && !input.values.contains(key)) {
    messages.Add(fmt::format("Flag {} does not fall within the list of allowed values.", flag));
  }
}

// Adds a message for each broken rule instead of stopping at the first, with the allowed values
// checked before the limits. A value whose JSON type does not fit the declared type matches no
// branch and gets no message.
void ValidateValue(const solution::Input& input, const json::Json& value, const std::string& flag,
                   Errors& messages) {
  const std::string& type = input.type;
  if ((type.empty() || type == "String") && value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    CheckAllowed(input, text, flag, messages);
    if (input.min_length &&
        text.size() < static_cast<std::size_t>(std::max(0, *input.min_length))) {
      messages.Add(fmt::format("Flag {} must be greater or equal than {} characters long.", flag,
                               *input.min_length));
    }
    if (input.max_length &&
        (*input.max_length < 0 || text.size() > static_cast<std::size_t>(*input.max_length))) {
      messages.Add(fmt::format("Flag {} must be less or equal than {} characters long.", flag,
                               *input.max_length));
    }
  } else if (type == "Integer" && value.is_number_integer()) {
    int64_t v = value.get<int64_t>();
    // Allowed values are keyed by text, so the number is looked up in its plain form: an option
    // text of "+42" is compared as "42".
    CheckAllowed(input, std::to_string(v), flag, messages);
    // With a minimum of 1.9 the limit is 1, so 1 passes and 0 fails; the message shows the
    // truncated limit as well.
    if (input.min_value && v < TruncateBound(*input.min_value)) {
      messages.Add(fmt::format("Flag {} must be greater or equal than {}.", flag,
                               TruncateBound(*input.min_value)));
    }
    if (input.max_value && v > TruncateBound(*input.max_value)) {
      messages.Add(fmt::format("Flag {} must be less or equal than {}.", flag,
                               TruncateBound(*input.max_value)));
    }
  } else if (type == "Decimal" && value.is_number()) {
    double v = value.get<double>();
    CheckAllowed(input, json::FormatFloat(v), flag, messages);
    if (input.min_value && v < *input.min_value) {
      messages.Add(fmt::format("Flag {} must be greater or equal than {}.", flag,
                               json::FormatFloat(*input.min_value)));
    }
    if (input.max_value && v > *input.max_value) {
      messages.Add(fmt::format("Flag {} must be less or equal than {}.", flag,
                               json::FormatFloat(*input.max_value)));
    }
  }
}

}  // namespace

// The pointer refers into the collection and is null when the input has no value. Do not keep it
// beyond the life of the collection.
const json::Json* InputCollection::Find(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

json::Json InputCollection::ToJson() const {
  json::Json out = json::Json::object();
  for (const auto& [k, v] : values_) out[k] = v;
  return out;
}

// The collection shares ownership of the storage, so the raw pointer held by the flag set stays
// valid while the binding exists. A second binding under the same key replaces the first.
void InputCollection::BindText(const std::string& key, std::shared_ptr<std::string> storage,
                               std::function<bool()> given) {
  bound_[key] = Bound{std::move(storage), nullptr, std::move(given)};
}

void InputCollection::BindList(const std::string& key,
                               std::shared_ptr<std::vector<std::string>> storage,
                               std::function<bool()> given) {
  bound_[key] = Bound{nullptr, std::move(storage), std::move(given)};
}

bool InputCollection::IsBound(const std::string& key) const { return bound_.contains(key); }

// Inputs that differ only in case get the same option: "Region" and "region" both give
// "input-region". BindInputFlag detects that clash.
std::string InputCollection::GetFlagName(const solution::Input& input) {
  return "input-" + Lower(input.name);
}

// Returns the raw text or list of one input, or null if it was never bound, and sets `given` when
// the user supplied it. For a multi-line input a non-empty companion path takes over and the
// file's content is returned. Throws if both have a value or the file cannot be read.
json::Json InputCollection::GetInputValue(const solution::Input& input, bool& given) const {
  json::Json raw;
  given = false;
  if (auto it = bound_.find(input.name); it != bound_.end()) {
    if (it->second.text) {
      raw = *it->second.text;
    } else if (it->second.list) {
      raw = json::Json::array();
      for (const auto& e : *it->second.list) raw.push_back(e);
    }
    // `given` may be an empty function, as for the companion file option, and calling an empty one
    // would throw.
    given = it->second.given && it->second.given();
  }
  if (!IsMultiline(input)) return raw;
  auto file = bound_.find(input.name + "-file");
  if (file == bound_.end() || !file->second.text || file->second.text->empty()) return raw;
  if (HasValue(raw)) {
    throw errors::Newf("Input ambiguity. Both {} and {} have values", input.name,
                       input.name + "-file");
  }
  // The file option has no default of its own: a path is always the user's.
  given = true;
  return ReadInputFile(*file->second.text, input.name);
}

// Leaves the bound collection unchanged and fills a new one. Problems from binding come first in
// the messages, followed by those of each input in declaration order.
std::pair<InputCollection, Errors> InputCollection::Parse(const solution::InputList& inputs) const {
  InputCollection parsed;
  Errors messages;
  messages.AddErrors(binding_problems_);
  for (const auto& input : inputs) {
    json::Json raw;
    bool given = false;
    try {
      raw = GetInputValue(input, given);
    } catch (const std::exception& e) {
      messages.Add(e.what());
      continue;
    }
    // A required input without a value is not reported here; that is left to Validate.
    if (!HasValue(raw)) continue;
    std::string flag = GetFlagName(input);
    try {
      if (raw.is_array()) {
        json::Json list = json::Json::array();
        // The list is stored only after every element has been converted, so "1" followed by "x"
        // for an Integer input leaves no value rather than half a list.
        for (const auto& e : raw) list.push_back(ParseScalar(input, e.get<std::string>(), flag));
        parsed.values_[input.name] = std::move(list);
      } else {
        parsed.values_[input.name] = ParseScalar(input, raw.get<std::string>(), flag);
      }
      // Comes after the conversion, so an input whose text was refused is not marked as given.
      if (given) parsed.given_.insert(input.name);
    } catch (const std::exception& e) {
      messages.Add(e.what());
    }
  }
  return {std::move(parsed), std::move(messages)};
}

// Reads values_, which Parse fills in the collection it returns; call it on that one, not on the
// collection that holds the bindings.
Errors InputCollection::Validate(const solution::InputList& inputs) const {
  Errors messages;
  for (const auto& input : inputs) ValidateInput(input, messages);
  return messages;
}

void InputCollection::ValidateInput(const solution::Input& input, Errors& messages) const {
  std::string flag = GetFlagName(input);
  const json::Json* value = Find(input.name);
  // An absent optional input passes, whatever its limits say.
  if (value == nullptr) {
    if (input.required) messages.Add(fmt::format("Flag {} is required.", flag));
    return;
  }
  if (value->is_array()) {
    // Limits apply to each element, not to the size of the list, so two bad elements give two
    // messages.
    for (const auto& e : *value) ValidateValue(input, e, flag, messages);
  } else {
    ValidateValue(input, *value, flag, messages);
  }
}

void InputOptions::BindInputFlags(FlagSet& flags, bool deleted) {
  const solution::Manifest& manifest = solution::GetLocalManifest();
  inputs = InputCollection();
  for (const auto& input : manifest.inputs) {
    if (input.delete_ == deleted) BindInputFlag(flags, input);
  }
}

void InputOptions::BindInvokeOperationInputFlags(const solution::InputList& list, FlagSet& flags) {
  inputs = InputCollection();
  for (const auto& input : list) BindInputFlag(flags, input);
}

void InputOptions::BindInputFlag(FlagSet& flags, const solution::Input& input) {
  const std::string name = InputCollection::GetFlagName(input);
  std::vector<std::string> names = {name};
  if (!input.is_array && IsMultiline(input)) names.push_back(name + "-file");
  // All names are tested before the first is registered; a clash on the companion name therefore
  // leaves the main option unregistered too.
  for (const auto& n : names) {
    if (!IsValidOptionName(n)) {
      inputs.AddBindingProblem(fmt::format(
          "input {} cannot be offered as option --{}: not a valid option name", input.name, n));
      return;
    }
    if (flags.Find(n) != nullptr) {
      inputs.AddBindingProblem(
          fmt::format("input {} cannot be offered as option --{}: another input has that option",
                      input.name, n));
      return;
    }
  }

  // Set on the command line, or taken from the configuration (input document or environment):
  // either way the user's; the manifest default is not. The flag set lives with its command.
  FlagSet* set = &flags;
  // The name is captured by value because the function outlives this call. It is evaluated during
  // Parse, so it sees the state after the command line was read.
  auto given = [set, name] { return set->Changed(name) || config::Get(name).has_value(); };
  if (input.is_array) {
    std::vector<std::string> defaults;
    if (input.default_value.is_array()) {
      for (const auto& e : input.default_value) defaults.push_back(json::DefaultText(e));
    } else if (!input.default_value.is_null()) {
      defaults.push_back(json::DefaultText(input.default_value));
    }
    if (config::Get(name)) defaults = config::GetStringSlice(name);
    auto storage = std::make_shared<std::vector<std::string>>();
    flags.StringArray(storage.get(), name, std::move(defaults), input.description);
    if (input.secure) flags.HideDefault(name);  // help shows no secret
    inputs.BindList(input.name, storage, given);
    return;
  }

  std::string default_text =
      input.default_value.is_null() ? std::string() : json::DefaultText(input.default_value);
  // The configured text takes the place of the manifest default and goes through the same type
  // conversion later.
  if (auto configured = config::Get(name)) default_text = config::ToText(*configured);
  auto storage = std::make_shared<std::string>();
  flags.String(storage.get(), name, default_text, input.description);
  if (input.secure) flags.HideDefault(name);  // help shows no secret
  inputs.BindText(input.name, storage, given);
  if (IsMultiline(input)) {
    auto file = std::make_shared<std::string>();
    flags.String(file.get(), names[1], config::GetString(names[1]), input.description);
    inputs.BindText(input.name + "-file", file);
  }
}

// --- Input ciphers ------------------------------------------------------------------------------

namespace {

// `values` with the value of every input that `definitions` mark secure (and `applies` accepts)
// replaced by `convert` with a cipher over `key`; the cipher is made only when needed.
template <class Applies, class Convert>
json::Json ConvertSecureInputs(const json::Json& values,
                               const ::zandrel::solution::InputList& definitions,
                               const std::string& key, Applies applies, Convert convert) {
  json::Json out = json::Json::object();
  // Anything but an object gives an empty object, not an error.
  if (!values.is_object()) return out;
  std::unique_ptr<crypto::Cipher> cipher;
  for (const auto& [name, value] : values.items()) {
    const ::zandrel::solution::Input& definition = definitions.Get(name);
    if (!definition.secure || !applies(value)) {
      out[name] = value;
      continue;
    }
    if (!cipher) cipher = crypto::NewCipher(key);
    out[name] = convert(*cipher, value);
  }
  return out;
}

}  // namespace

json::Json EncryptInputs(const json::Json& values,
                         const ::zandrel::solution::InputList& definitions,
                         const std::string& key) {
  return ConvertSecureInputs(
      values, definitions, key, [](const json::Json&) { return true; },
      [](crypto::Cipher& cipher, const json::Json& value) {
        // The value is written as JSON before it is encrypted, so its type survives: the text 5
        // becomes "5" with quotes, the number 5 has none. DecryptInputs parses it back.
        return json::Json(cipher.EncryptString(value.dump()));
      });
}

json::Json DecryptInputs(const json::Json& values,
                         const ::zandrel::solution::InputList& definitions,
                         const std::string& key) {
  // Only a text is a stored secret; anything else was stored as given.
  return ConvertSecureInputs(
      values, definitions, key, [](const json::Json& value) { return value.is_string(); },
      [](crypto::Cipher& cipher, const json::Json& value) {
        return json::Json::parse(cipher.DecryptString(value.get<std::string>()));
      });
}

}  // namespace zandrel::cmd::instance
