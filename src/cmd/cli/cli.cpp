/*
 * Assembles the root command and runs it. Configuration comes first: the environment is set up,
 * then an input document named in the raw arguments is copied into the registry, and only then are
 * flags and subcommands created, since their defaults and even the command words are read from
 * there. Before a subcommand runs, the shared pre-run step overwrites secrets in the process
 * arguments, demands acceptance of the terms and applies the logging, novp and progress options.
 */
#include "cmd/cli/cli.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "cmd/bootstrap/bootstrap.hpp"
#include "cmd/cancel/cancel.hpp"
#include "cmd/create/create.hpp"
#include "cmd/get/get.hpp"
#include "cmd/invoke/invoke.hpp"
#include "cmd/options.hpp"
#include "cmd/publish/publish.hpp"
#include "cmd/remove/remove.hpp"
#include "cmd/retry/retry.hpp"
#include "cmd/rollback/rollback.hpp"
#include "cmd/trust/trust.hpp"
#include "cmd/upgrade/upgrade.hpp"
#include "cmd/version/version.hpp"
#include "config/registry.hpp"
#include "config/yaml.hpp"
#include "crypto/encoding.hpp"
#include "engine/inputs.hpp"
#include "errors/errors.hpp"
#include "platform/arguments.hpp"
#include "solution/manifest.hpp"
#include "utils/json_utils.hpp"

namespace zandrel::cmd::cli {

namespace {

using InputParameters = std::map<std::string, json::Json>;

// The options the root owns.
struct RootOptions {
  bool accept = false;
  // Registered so that the parser accepts them; the document is read from the raw arguments.
  std::string source;
  std::string source_json;
  std::string source_yaml;
  std::string source_file;
  LoggingOptions logging;
  NovpOptions novp;
  ProgressOptions progress;
};

const char* const kSourceKinds[] = {"stdin", "json", "json-encoded", "yaml", "yaml-encoded"};

// The values stay JSON, so numbers, lists and nested objects reach the configuration with their
// types.
InputParameters DecodeJsonText(std::string_view text) {
  InputParameters params;
  try {
    json::FromJson(json::Parse(text), params);
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  }
  return params;
}

InputParameters DecodeYamlText(std::string_view text) {
  InputParameters params;
  try {
    // Goes through JSON so that a YAML document yields the same kind of values as a JSON one.
    json::Json doc = config::YamlToJson(config::ParseYaml(text));
    json::FromJson(doc, params);
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  }
  return params;
}

std::string DecodeBase64(std::string_view text) {
  // Encoders wrap their output in lines (base64 does at 76 columns); line breaks carry nothing.
  std::string joined;
  joined.reserve(text.size());
  for (char c : text) {
    // Drops line breaks and nothing else: "YWJj", a line break and "ZGVm" decode to "abcdef",
    // while other stray characters are left for the decoder to judge.
    if (c != '\n' && c != '\r') joined += c;
  }
  try {
    return std::string(crypto::AsText(crypto::Base64Decode(joined)));
  } catch (const std::exception& e) {
    throw errors::Wrap(e);
  }
}

// Options whose values are secrets: the credentials, the key, the input documents (which may
// hold all of these) and the add-on's secure inputs.
bool IsSecretOption(std::string_view name, const std::vector<std::string>& secure_inputs) {
  static const char* const kSecretOptions[] = {"password", "auth-token", "encryption-key",
                                               "source-json", "source-yaml"};
  for (const char* secret : kSecretOptions) {
    if (name == secret) return true;
  }
  return std::find(secure_inputs.begin(), secure_inputs.end(), name) != secure_inputs.end();
}

// Overwrites the secret option values in the process's own arguments, which any user of the
// machine can read while the tool runs; the parser has copied them.
void ScrubSecretArguments() {
  // Holds flag names, not input names, because they are compared with the option names found in
  // the arguments.
  std::vector<std::string> secure_inputs;
  try {
    const solution::Manifest& manifest = solution::GetLocalManifest();
    auto add = [&](const solution::InputList& inputs) {
      for (const auto& input : inputs) {
        if (input.secure) secure_inputs.push_back(engine::InputCollection::GetFlagName(input));
      }
    };
    add(manifest.inputs);
    // Each operation has inputs of its own, whose secure values need the same treatment as the
    // manifest's general ones.
    for (const auto& operation : manifest.operations) add(operation.inputs);
  } catch (const std::exception&) {
    // Without a manifest there are no add-on inputs.
  }
  platform::ScrubOptionValues(
      [&](std::string_view name) { return IsSecretOption(name, secure_inputs); });
}

void RootPreRun(const RootOptions& options, Command& command) {
  // Done before the acceptance check, so the secrets are overwritten even when the command is then
  // refused.
  ScrubSecretArguments();
  if (!options.accept) {
    std::string path = GetCommandFullPath(&command);
    const auto& skip = SkipAcceptanceOfTerms();
    // Compares the full command path exactly, so an exemption does not extend to commands below
    // the listed one.
    if (std::find(skip.begin(), skip.end(), path) == skip.end()) {
      throw errors::New("you must accept the EULA");
    }
  }
  options.logging.Configure();
  options.novp.Configure();
  options.progress.Configure();
}

}  // namespace

// Paths as GetCommandFullPath writes them: the bare root and its version command.
const std::vector<std::string>& SkipAcceptanceOfTerms() {
  static const std::vector<std::string> kPaths = {"/zandrel", "/zandrel/version"};
  return kPaths;
}

namespace detail {

// Finds an option before the parser exists, taking the first occurrence. Both "--source json" and
// "--source=json" give "json"; because of the equals sign, "--source-json=x" is not mistaken for
// "source". An absent option, one without a following argument and one with an empty value all
// give an empty text, so callers cannot tell them apart.
std::string GetOsArg(const std::vector<std::string>& os_args, std::string_view name) {
  std::string flag = fmt::format("--{}", name);
  std::string joined = flag + "=";
  for (std::size_t i = 0; i < os_args.size(); ++i) {
    if (os_args[i] == flag) return i + 1 < os_args.size() ? os_args[i + 1] : "";
    // "--source=json" as the option parser itself accepts it.
    if (os_args[i].rfind(joined, 0) == 0) return os_args[i].substr(joined.size());
  }
  return "";
}

// Puts the words of the configured operation before the user's arguments, without the program
// name. With the operation "create instance" and the argument "--accept", the result is "create",
// "instance", "--accept". Without an operation the arguments pass unchanged.
Args BuildCommandArgs(const std::vector<std::string>& os_args) {
  Args args;
  if (os_args.size() > 1) args.assign(os_args.begin() + 1, os_args.end());
  std::string op = config::GetString("operation");
  if (op.empty()) return args;
  Args words;
  std::size_t start = 0;
  for (;;) {
    std::size_t blank = op.find(' ', start);
    words.push_back(
        op.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    // No further blank means that the word just added was the last one.
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// Reads the raw arguments because it must run before any flag is defined: flag defaults come from
// the configuration this fills. No source option means nothing to do. Each kind takes its text
// from its own option or stream, and an unknown kind is an error.
void BindSourceToConfig(const std::vector<std::string>& os_args, std::istream& in) {
  std::string kind = GetOsArg(os_args, "source");
  if (kind.empty()) return;
  InputParameters params;
  if (kind == "stdin") {
    utils::ParseJson(in, params);
  } else if (kind == "json" || kind == "json-encoded") {
    std::string value = GetOsArg(os_args, "source-json");
    if (value.empty()) {
      if (kind == "json") {
        throw errors::Newf("input parameters in JSON format must be provided to --{} flag",
                           "source-json");
      }
      throw errors::Newf(
          "input parameters in base64-encoded JSON format must be provided to --{} flag",
          "source-json");
    }
    // The encoded variant differs only by this extra decoding step; both then share one parser.
    params = DecodeJsonText(kind == "json" ? value : DecodeBase64(value));
  } else if (kind == "yaml" || kind == "yaml-encoded") {
    std::string value = GetOsArg(os_args, "source-yaml");
    if (value.empty()) {
      if (kind == "yaml") {
        throw errors::Newf("input parameters in YAML format must be provided to --{} flag",
                           "source-yaml");
      }
      throw errors::Newf(
          "input parameters in base64-encoded YAML format must be provided to --{} flag",
          "source-yaml");
    }
    params = DecodeYamlText(kind == "yaml" ? value : DecodeBase64(value));
  } else if (kind == "json-file") {
    std::string value = GetOsArg(os_args, "source-file");
    if (value.empty()) {
      throw errors::Newf("file with input parameters in JSON format must be provided to --{} flag",
                         "source-file");
    }
    utils::ParseJsonFile(value, params);
  } else {
    throw errors::Newf("unrecognized input source '{}'", kind);
  }
  // Reached only after the whole document was read, so a malformed one changes no setting.
  for (auto& [key, value] : params) config::Set(key, std::move(value));
}

}  // namespace detail

// The order matters: the environment rules and the source document must be in the registry before
// the command arguments, the flags and the subcommands read their values from it.
std::shared_ptr<Command> NewCommand(const std::vector<std::string>& os_args, std::istream& in) {
  config::Registry& registry = config::Default();
  registry.SetEnvPrefix("ZANDREL");
  registry.SetEnvKeyReplacer(EnvInputReplacements());
  registry.AutomaticEnv();

  detail::BindSourceToConfig(os_args, in);

  auto options = std::make_shared<RootOptions>();
  auto root = std::make_shared<Command>(
      "zandrel", "Quorix Ostrane Solution Add-On CLI",
      "Quorix Ostrane Solution Add-On CLI facilitates the installation, reconfiguration, upgrade "
      "and removal of Solutions Add-Ons and their elements.");
  // The capture keeps the options alive, since the flags below write into them through plain
  // pointers. The second command passed in is the one whose path decides about the terms.
  root->SetPreRun(
      [options](Command&, Command& command, const Args&) { RootPreRun(*options, command); });
  // Must follow the source binding, because the document may supply the "operation" that selects
  // the command.
  root->SetArgs(detail::BuildCommandArgs(os_args));

  FlagSet& flags = root->PersistentFlags();
  // The default comes from the configuration, so the terms can also be accepted there instead of
  // on the command line.
  flags.Bool(&options->accept, "accept", config::GetBool("accept"),
             "Accept the terms of EULA.txt and NOVP.txt");
  std::string kinds;
  // Joins the names with a comma before each but the first: "stdin, json, json-encoded" and so on,
  // for the help text.
  for (const char* kind : kSourceKinds) kinds += (kinds.empty() ? "" : ", ") + std::string(kind);
  flags.String(&options->source, "source", "",
               fmt::format("Source of the input parameters. One of: ({})", kinds));
  flags.String(&options->source_json, "source-json", "", "Input parameters in JSON format");
  flags.String(&options->source_yaml, "source-yaml", "", "Input parameters in YAML format");
  flags.String(&options->source_file, "source-file", "", "Input parameters from file");
  options->logging.BindLoggingFlags(flags);
  options->novp.BindNovpFlags(flags);
  options->progress.BindProgressFlags(flags);

  root->AddCommand(trust::NewCommand());
  root->AddCommand(bootstrap::NewCommand());
  root->AddCommand(get::NewCommand());
  root->AddCommand(create::NewCommand());
  root->AddCommand(remove::NewCommand());
  root->AddCommand(cancel::NewCommand());
  root->AddCommand(upgrade::NewCommand());
  root->AddCommand(rollback::NewCommand());
  root->AddCommand(retry::NewCommand());
  root->AddCommand(version::NewCommand());
  root->AddCommand(publish::NewCommand());

  // Without a readable manifest there simply is no "invoke"; its error does not matter here.
  bool has_operations = false;
  try {
    // A manifest that loads but lists no operations also leaves "invoke" out, so the command
    // appears only when there is something to call.
    has_operations = !solution::GetLocalManifest().operations.empty();
  } catch (const std::exception&) {
  }
  if (has_operations) root->AddCommand(invoke::NewCommand());
  return root;
}

// Errors from building the command tree and from executing it both pass to the caller.
void Run(const std::vector<std::string>& os_args, std::istream& in) {
  std::shared_ptr<Command> root = NewCommand(os_args, in);
  root->Execute();
}

}  // namespace zandrel::cmd::cli
