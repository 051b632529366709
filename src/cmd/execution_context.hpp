// The context of an invocation that the server runs on behalf of a user, handed to the tool in
// the configuration key "context". All empty when a user runs the tool.
#pragma once

#include <string>

#include "json/binding.hpp"

namespace zandrel::cmd {

struct ExecutionContext {
  std::string owner;
  std::string invocation_id;
  std::string task_id;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("owner", &ExecutionContext::owner),
                           json::F("invocationId", &ExecutionContext::invocation_id),
                           json::F("taskId", &ExecutionContext::task_id));
  }

  // Fills the record from the configuration key "context" when it is an object; any other value
  // (absent, or a text from the environment) leaves it unchanged. A member of the wrong type
  // fails with the reader's error.
  void BindExecutionContext();
};

}  // namespace zandrel::cmd
