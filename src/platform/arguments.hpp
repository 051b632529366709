// The process's own command-line arguments, which every user of the machine can read (ps,
// /proc/<pid>/cmdline). Secrets given as options are overwritten there once they have been
// read, as well-known clients do for a password on the command line.
#pragma once

#include <functional>
#include <string_view>

namespace zandrel::platform {

// Keeps main's arguments for ScrubOptionValues. Call first thing in main.
void KeepArguments(int argc, char** argv);

// Overwrites with 'x' the value of every option that `secret` names (given the option name
// without its dashes): "--name value" and "--name=value". Arguments after "--" are left alone.
void ScrubOptionValues(const std::function<bool(std::string_view name)>& secret);

}  // namespace zandrel::platform
