// The add-on of the tests of several runs on one instance: a role element, a day-2 operation
// "rotate", and one action for each operation (create, upgrade, publish, delete, invoke), named
// by the test; and the arguments of an instance command on it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e.hpp"

namespace zandrel::tests {

// `action(operation)`: the action folder run by that operation.
inline std::string OperatorsManifest(const std::function<std::string(const char*)>& action) {
  return fmt::format(R"(description: Backups.
policies:
  upgradesFrom: "1.0.*"
inputs:
  - name: retention-days
    type: Integer
    default: 30
operations:
  - name: rotate
    description: Rotate the keys.
    action: {}
    timeout: 5
triggers:
  - event: PostCreate
    action: {}
  - event: PostUpgrade
    action: {}
  - event: PostScope
    action: {}
  - event: PreDelete
    action: {}
elements:
  - name: r1
    type: role
    spec:
      name: Acme R1
      description: Role of the add-on
      systemScope: true
      rights: ["Catalog: Publish"]
)",
                     action("invoke"), action("create"), action("upgrade"), action("publish"),
                     action("delete"));
}

// "<operation> instance" ("invoke rotate instance" for "invoke") on instance `name` with the
// test key and JSON logs.
inline std::vector<std::string> OperatorsArgs(const std::string& operation,
                                              const std::string& name = "prod") {
  std::vector<std::string> verb = operation == "invoke"
                                      ? std::vector<std::string>{"invoke", "rotate", "instance"}
                                      : std::vector<std::string>{operation, "instance"};
  verb.insert(verb.end(), {"--name", name, "--encryption-key", kKey, "--log-format", "json"});
  return verb;
}

}  // namespace zandrel::tests
