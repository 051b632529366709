// Test helper shared by RunProcess and StartedProcess: forks and executes a program with the
// arguments, environment and working folder of its ProcessOptions.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/process_runner.hpp"

namespace zandrel::tests::support {

// Starts `program` (a path; not looked up in PATH) with `out_fd` and `err_fd` as its standard
// output and error, and `in_fd` as its standard input (-1: /dev/null). The child ends with 126
// when it cannot enter options.cwd and with 127 when the program cannot be executed. Returns the
// child's id; throws std::runtime_error when fork fails.
pid_t SpawnProcess(const std::string& program, const ProcessOptions& options, int in_fd, int out_fd,
                   int err_fd);

}  // namespace zandrel::tests::support
