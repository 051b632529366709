// The add-on's inputs as options of an instance command: one "--input-<name>" option per declared
// input (and a "-file" companion for multi-line texts), bound into the engine's InputCollection
// (engine/inputs.hpp), which parses and checks them.
//
//   InputOptions options;
//   options.BindInputFlags(command.Flags(), /*deleted=*/false);   // when the command is built
//   auto [parsed, messages] = options.inputs.Parse(manifest.inputs.FilterForNotDeleted());
//   messages.AddErrors(parsed.Validate(manifest.inputs.FilterForNotDeleted()));
#pragma once

#include "cmd/command.hpp"
#include "engine/inputs.hpp"
#include "solution/manifest.hpp"

namespace zandrel::cmd::instance {

// The part of an instance command's options that holds its inputs.
struct InputOptions {
  engine::InputCollection inputs;

  // Reads the local manifest (its failure is thrown) and binds the inputs whose "delete" flag
  // equals `deleted`, into a new collection.
  void BindInputFlags(FlagSet& flags, bool deleted);
  // Binds every input of a day-2 operation, into a new collection.
  void BindInvokeOperationInputFlags(const ::zandrel::solution::InputList& inputs, FlagSet& flags);
  // The option (or options) of one input. An option name that is no valid option, or that is
  // taken already, is not bound; the problem is reported by Parse, so that only the commands
  // that offer these inputs fail.
  void BindInputFlag(FlagSet& flags, const ::zandrel::solution::Input& input);
};

}  // namespace zandrel::cmd::instance
