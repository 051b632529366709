/*
 * Copies the invocation's identifiers from the configuration into the record and rethrows a
 * decoding failure as the program's own error type.
 */
#include "cmd/execution_context.hpp"

#include "config/registry.hpp"
#include "utils/json_utils.hpp"

namespace zandrel::cmd {

void ExecutionContext::BindExecutionContext() {
  auto value = config::Get("context");
  if (!value || !value->is_object()) return;
  try {
    utils::ConvertJsonStructs(*value, *this);
  } catch (const json::DecodeError& e) {
    throw errors::Wrap(e);
  }
}

}  // namespace zandrel::cmd
