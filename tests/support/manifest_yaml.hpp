// Test helper: pieces of add-on manifests (the YAML after friendlyName) that several tests
// write alike.
//
//   std::string elements = "elements:\n" + support::RoleElement("r1", "Acme R1").Yaml() +
//                          support::RoleElement("r2", "Acme R2").Trigger("PreCreate",
//                          "hold").Yaml();
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zandrel::tests::support {

// One trigger list item, "<indent>- event: <event>\n<indent>  action: <action>\n".
std::string TriggerYaml(const std::string& event, const std::string& action,
                        const std::string& indent);

// An element of the role kind: a system-scoped role of the add-on, described as "Role of the
// add-on" and holding "Catalog: Publish" unless told otherwise.
class RoleElement {
 public:
  // `element`: the element's name; `name`: the role's name on the server.
  RoleElement(std::string element, std::string name)
      : element_(std::move(element)), name_(std::move(name)) {}

  RoleElement& Description(std::string description) {
    description_ = std::move(description);
    return *this;
  }
  // The YAML list items of its rights, as they go between the brackets.
  RoleElement& Rights(std::string rights) {
    rights_ = std::move(rights);
    return *this;
  }
  // Adds a trigger of the element's own.
  RoleElement& Trigger(std::string event, std::string action) {
    triggers_.emplace_back(std::move(event), std::move(action));
    return *this;
  }

  // The element as an item of the manifest's "elements" list.
  std::string Yaml() const;

 private:
  std::string element_;
  std::string name_;
  std::string description_ = "Role of the add-on";
  std::string rights_ = "\"Catalog: Publish\"";
  std::vector<std::pair<std::string, std::string>> triggers_;
};

}  // namespace zandrel::tests::support
