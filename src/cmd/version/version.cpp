/*
 * Prints build facts from the global module and two fixed schema versions, one labelled line each,
 * to the stream the command supplies. Taking the stream as a parameter lets the same path write to
 * a string.
 */
#include "cmd/version/version.hpp"

#include <ostream>

#include <fmt/format.h>

#include "global/global.hpp"

namespace zandrel::cmd::version {

namespace {
// The versions of the solution and instance entity types.
constexpr const char* kSolutionSchemaVersion = "1.0.0";
constexpr const char* kInstanceSchemaVersion = "1.0.0";
}  // namespace

void Options::Run(std::ostream& out) const {
  out << fmt::format("SDK: {}\n", global::Version());
  out << fmt::format("Runtime: {}\n", global::RuntimeVersion());
  out << fmt::format("Solution Schema: {}\n", kSolutionSchemaVersion);
  out << fmt::format("Instance Schema: {}\n", kInstanceSchemaVersion);
  out << fmt::format("Environment: {}\n", global::Environment());
  // The newline is written even when the notes are empty, so verbose output then ends in a blank
  // line.
  if (verbose) out << global::ReleaseNotes() << "\n";
}

std::shared_ptr<Command> NewCommand() {
  auto options = std::make_shared<Options>();
  auto command = std::make_shared<Command>("version", "Print the version info");
  command->Flags().BoolP(&options->verbose, "verbose", "v", false, "Show verbose CLI info.");
  command->SetRun([options](Command& self, const Args&) { options->Run(self.Out()); });
  return command;
}

}  // namespace zandrel::cmd::version
