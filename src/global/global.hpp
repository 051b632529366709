// Facts fixed when the tool is built (version, release notes, environment) and the identity of
// this run. Set once at start-up, read-only afterwards.
#pragma once

#include <string>
#include <string_view>

namespace zandrel::global {

struct BuildInfo {
  std::string version = "HEAD";
  std::string release_notes;
  std::string environment = "Development";
  std::string execution_context = "cli";
};

// Applies a built-in configuration (base64 of a JSON object with the text members "version",
// "releaseNotes" and "environment") to `info`: non-empty members replace the values, release
// notes are base64-decoded when they decode. Throws with the decoder's error text.
void ApplyBuiltInConfig(std::string_view config, BuildInfo& info);

// Start-up: draws the execution id and reads the configuration built into this program. A
// configuration that cannot be decoded ends the process with "Unable to read built-in
// configuration '<error>'" on standard error and status 1.
void Initialize();

const std::string& Version();
const std::string& ReleaseNotes();
const std::string& Environment();
const std::string& ExecutionId();
const std::string& ExecutionContext();

// The compiler and C++ library this program was built with ("gcc 12.2.0 C++20"): the runtime
// the version command shows and instance records keep.
std::string RuntimeVersion();

}  // namespace zandrel::global
