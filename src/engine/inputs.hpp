// The add-on's inputs of an operation: the values an instance command's options bound (see
// cmd/instance/input_options.hpp), parsed into typed values and checked against the input's
// rules; and the input ciphers of the stored inputs.
//
//   InputOptions options;
//   options.BindInputFlags(command.Flags(), /*deleted=*/false);   // when the command is built
//   auto [parsed, messages] = options.inputs.Parse(manifest.inputs.FilterForNotDeleted());
//   messages.AddErrors(parsed.Validate(manifest.inputs.FilterForNotDeleted()));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cmd/error_list.hpp"
#include "json/binding.hpp"
#include "solution/manifest.hpp"

namespace zandrel::engine {

// The largest file a "-file" input may name.
inline constexpr std::size_t kInputFileLimit = 10 * 1024;

// The inputs of one operation. Bound, the collection refers to the storage of the options (a
// text, or a list of texts for a list input, under the input name; the companion file option
// under the name followed by "-file"). Parsed, it maps each input name that has a value to the
// typed value; the two stages are separate collections.
class InputCollection {
 public:
  using Values = std::map<std::string, json::Json>;

  InputCollection() = default;
  explicit InputCollection(Values values) : values_(std::move(values)) {}

  // --- Parsed form ---
  const Values& values() const { return values_; }
  Values& values() { return values_; }
  bool empty() const { return values_.empty(); }
  bool Has(const std::string& name) const { return values_.contains(name); }
  // Whether the user gave the value (on the command line, in the input document or the
  // environment, or as a file); a manifest default is not given.
  bool IsGiven(const std::string& name) const { return given_.contains(name); }
  const json::Json* Find(const std::string& name) const;
  void Set(const std::string& name, json::Json value) { values_[name] = std::move(value); }
  // The values as one JSON object.
  json::Json ToJson() const;

  // --- Bound form ---
  // `given` tells, once the options are read, whether the user set the option; without it a
  // value never counts as given.
  void BindText(const std::string& key, std::shared_ptr<std::string> storage,
                std::function<bool()> given = {});
  void BindList(const std::string& key, std::shared_ptr<std::vector<std::string>> storage,
                std::function<bool()> given = {});
  // A binding that could not be made (its option would be invalid or taken); Parse reports it.
  void AddBindingProblem(std::string message) { binding_problems_.Add(std::move(message)); }
  bool IsBound(const std::string& key) const;

  // Converts the bound values of `inputs` by their types. Every problem adds a message, and
  // the input then has no value; inputs without a value are left out.
  std::pair<InputCollection, cmd::Errors> Parse(const solution::InputList& inputs) const;
  // Checks parsed values against the inputs' rules.
  cmd::Errors Validate(const solution::InputList& inputs) const;
  void ValidateInput(const solution::Input& input, cmd::Errors& messages) const;

  // "input-" followed by the input name in lower case.
  static std::string GetFlagName(const solution::Input& input);

 private:
  struct Bound {
    std::shared_ptr<std::string> text;
    std::shared_ptr<std::vector<std::string>> list;
    std::function<bool()> given;
  };
  // The raw value of one input: a text, a list of texts, or null; throws the file and
  // ambiguity failures. `given` tells whether the user gave it.
  json::Json GetInputValue(const solution::Input& input, bool& given) const;

  Values values_;
  std::set<std::string> given_;
  std::map<std::string, Bound> bound_;
  cmd::Errors binding_problems_;
};

// --- Input ciphers ---
// The inputs `values` as a request stores them: those that `definitions` mark secure encrypted
// with `key`. A value without a definition fails ("input <name> does not exist").
json::Json EncryptInputs(const json::Json& values, const solution::InputList& definitions,
                         const std::string& key);
// The stored form read back: the secure texts decrypted with `key`; anything else as it is.
json::Json DecryptInputs(const json::Json& values, const solution::InputList& definitions,
                         const std::string& key);

}  // namespace zandrel::engine
