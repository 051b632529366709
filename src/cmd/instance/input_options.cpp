/*
 * Turns the inputs declared by a manifest or an operation into command options and ties each
 * option to an entry in the engine's InputCollection. The two entry points start from an empty
 * collection and hand their inputs one by one to BindInputFlag, which checks the option names,
 * works out the default text and registers the option. Flag set and collection share the same
 * string or list, so the collection sees what the command line wrote there. No value is converted
 * or checked by type at this stage.
 */
#include "cmd/instance/input_options.hpp"

#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/registry.hpp"
#include "json/text.hpp"
#include "solution/manifest.hpp"

namespace zandrel::cmd::instance {

namespace {

bool IsMultiline(const solution::Input& input) { return input.view == "multiline"; }

// What the option parser accepts as a long option name.
bool IsValidOptionName(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  for (char c : name) {
    // The cast matters for bytes above 127: isalnum has undefined behaviour for a negative char.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

void InputOptions::BindInputFlags(FlagSet& flags, bool deleted) {
  const solution::Manifest& manifest = solution::GetLocalManifest();
  inputs = engine::InputCollection();
  for (const auto& input : manifest.inputs) {
    if (input.delete_ == deleted) BindInputFlag(flags, input);
  }
}

void InputOptions::BindInvokeOperationInputFlags(const solution::InputList& list, FlagSet& flags) {
  inputs = engine::InputCollection();
  for (const auto& input : list) BindInputFlag(flags, input);
}

void InputOptions::BindInputFlag(FlagSet& flags, const solution::Input& input) {
  const std::string name = engine::InputCollection::GetFlagName(input);
  std::vector<std::string> names = {name};
  if (!input.is_array && IsMultiline(input)) names.push_back(name + "-file");
  // Both names are checked before either is registered, so a multi-line input is bound with its
  // companion or not at all.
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
  auto given = [set, name] { return set->Changed(name) || config::Get(name).has_value(); };
  if (input.is_array) {
    std::vector<std::string> defaults;
    if (input.default_value.is_array()) {
      for (const auto& e : input.default_value) defaults.push_back(json::DefaultText(e));
    } else if (!input.default_value.is_null()) {
      defaults.push_back(json::DefaultText(input.default_value));
    }
    // A configured list replaces the manifest default as a whole; the two are not merged.
    if (config::Get(name)) defaults = config::GetStringSlice(name);
    auto storage = std::make_shared<std::vector<std::string>>();
    flags.StringArray(storage.get(), name, std::move(defaults), input.description);
    if (input.secure) flags.HideDefault(name);  // help shows no secret
    inputs.BindList(input.name, storage, given);
    return;
  }

  std::string default_text =
      input.default_value.is_null() ? std::string() : json::DefaultText(input.default_value);
  if (auto configured = config::Get(name)) default_text = config::ToText(*configured);
  auto storage = std::make_shared<std::string>();
  flags.String(storage.get(), name, default_text, input.description);
  if (input.secure) flags.HideDefault(name);  // help shows no secret
  inputs.BindText(input.name, storage, given);
  if (IsMultiline(input)) {
    auto file = std::make_shared<std::string>();
    // names[1] exists here, because the array branch has already returned and IsMultiline held
    // above too.
    flags.String(file.get(), names[1], config::GetString(names[1]), input.description);
    inputs.BindText(input.name + "-file", file);
  }
}

}  // namespace zandrel::cmd::instance
