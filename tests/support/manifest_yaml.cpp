/*
 * Builds manifest YAML by joining strings, so the indents here must fit each other and values go
 * in unescaped.
 */
#include "tests/support/manifest_yaml.hpp"

namespace zandrel::tests::support {

std::string TriggerYaml(const std::string& event, const std::string& action,
                        const std::string& indent) {
  return indent + "- event: " + event + "\n" + indent + "  action: " + action + "\n";
}

std::string RoleElement::Yaml() const {
  std::string out = "  - name: " + element_ + "\n    type: role\n    spec:\n      name: " + name_ +
                    "\n      description: " + description_ +
                    "\n      systemScope: true\n      rights: [" + rights_ + "]\n";
  // An empty list writes no "triggers:" key at all; otherwise items sit at six spaces, two deeper
  // than the key.
  if (!triggers_.empty()) {
    out += "    triggers:\n";
    for (const auto& [event, action] : triggers_) out += TriggerYaml(event, action, "      ");
  }
  return out;
}

}  // namespace zandrel::tests::support
