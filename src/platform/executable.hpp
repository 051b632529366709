// The path of the running tool as it was started.
//
// Linux reports the executable through /proc/self/exe with every symbolic link resolved, which
// would move the add-on folder of a tool started through a link into the link's target folder.
// We want the path as given at start instead: the program word of the command line (argv[0]),
// captured before main runs together with the working directory of that moment. A word with a
// "/" is a path (a relative one is joined to the start directory after dropping a leading "./");
// a bare name is looked up in PATH as the shell that started us did. Only when neither gives an
// existing file (a caller that exec'd us with an unrelated argv[0]) is /proc/self/exe used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zandrel::platform {

// The executable's path as given at start, absolute; nothing when it cannot be determined.
std::optional<std::string> ExecutablePath();

// The working directory at start; nothing when it could not be read.
std::optional<std::string> StartDirectory();

namespace detail {
// The resolution above for a given program word, start directory and PATH value.
std::optional<std::string> ResolveExecutable(std::string_view argv0, std::string_view start_dir,
                                             std::string_view path_env);
}  // namespace detail

}  // namespace zandrel::platform
