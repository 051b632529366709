// The root command "zandrel": process-wide options, the input-parameter document, the
// acceptance check and the verb groups.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.hpp"

namespace zandrel::cmd::cli {

// Builds the root command from the process arguments (program path first) and runs it. Throws
// the construction's or the command's error.
void Run(const std::vector<std::string>& os_args, std::istream& in);

// Builds the root command: configures the registry, reads the input-parameter document named by
// --source, fixes the command arguments, registers the persistent options (defaults read from
// the registry now) and adds the verb groups. The first failing step's error is thrown.
std::shared_ptr<Command> NewCommand(const std::vector<std::string>& os_args, std::istream& in);

// The command paths that run without --accept.
const std::vector<std::string>& SkipAcceptanceOfTerms();

namespace detail {
// The argument after the first argument equal to "--<name>"; empty when there is none.
std::string GetOsArg(const std::vector<std::string>& os_args, std::string_view name);
// The words of the configuration key "operation" (split at single blanks), then the process
// arguments without the program path.
Args BuildCommandArgs(const std::vector<std::string>& os_args);
// Reads the document named by --source and sets its top-level keys in the registry.
void BindSourceToConfig(const std::vector<std::string>& os_args, std::istream& in);
}  // namespace detail

}  // namespace zandrel::cmd::cli
